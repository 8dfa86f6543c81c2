// Scripted stand-ins for the clock, the sleeper and the process information, and a capture of
// log lines, shared by the suites of the scheduler, strategies and statistics. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "OrviClock.h"
#include "OrviLog.h"
#include "OrviProcessInfo.h"
#include "orvi.h"

// A wall clock that moves only when told. Starts at a realistic time so differences never wrap.
class ManualClock : public OrviClock {
public:
    static const uint64_t kStart = 1700000000000ULL;
    explicit ManualClock(uint64_t startMs = kStart) : _now(startMs) {}
    uint64_t currentTimeMillis() override { return _now.load(); }
    void set(uint64_t ms) { _now.store(ms); }
    void advance(int64_t ms) { _now.fetch_add(static_cast<uint64_t>(ms)); }

private:
    std::atomic<uint64_t> _now;
};

// Records each requested sleep instead of sleeping; optionally advances a ManualClock by it.
class RecordingSleeper : public OrviSleeper {
public:
    explicit RecordingSleeper(ManualClock *clock = nullptr) : _clock(clock) {}
    void sleepMillis(uint32_t ms) override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _sleeps.push_back(ms);
        }
        if (_clock != nullptr) _clock->advance(ms);
    }
    std::vector<uint32_t> sleeps() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sleeps;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _sleeps.clear();
    }

private:
    ManualClock *_clock;
    std::mutex _mutex;
    std::vector<uint32_t> _sleeps;
};

// Process figures set by the test (times in 100 ns units).
class FakeProcessInfo : public OrviProcessInfo {
public:
    std::atomic<uint32_t> processors{4};
    std::atomic<uint64_t> systemTime{0};
    std::atomic<uint64_t> kernelTime{0};
    std::atomic<uint64_t> userTime{0};
    std::atomic<uint64_t> privateUsage{0};
    std::atomic<int> privateBytesCalls{0};

    uint32_t processorCount() override { return processors.load(); }
    uint64_t systemTime100ns() override { return systemTime.load(); }
    bool processTimes(uint64_t *kernel, uint64_t *user) override {
        *kernel = kernelTime.load();
        *user = userTime.load();
        return true;
    }
    uint64_t privateBytes() override {
        ++privateBytesCalls;
        return privateUsage.load();
    }
};

// Collects log lines through the host logging callback while it lives; raises the level to TRACE.
class LogCapture {
public:
    struct Line {
        int level;
        std::string function;
        std::string message;
    };
    LogCapture() {
        orviSetLogLevel(ORVI_LOG_TRACE);
        orviRegisterLoggingCallback(&LogCapture::callback, this);
    }
    ~LogCapture() {
        orviRegisterLoggingCallback(nullptr, nullptr);
        orviSetLogLevel(ORVI_LOG_WARN);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    // Lines whose message contains the text.
    size_t count(const std::string &text) {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<size_t>(std::count_if(_lines.begin(), _lines.end(), [&](const Line &l) {
            return l.message.find(text) != std::string::npos;
        }));
    }

private:
    static void callback(int level, const char *message, const char *function, const char *file, int line,
                         void *context) {
        LogCapture *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> lock(self->_mutex);
        self->_lines.push_back(Line{level, function ? function : "", message ? message : ""});
    }
    std::mutex _mutex;
    std::vector<Line> _lines;
};
