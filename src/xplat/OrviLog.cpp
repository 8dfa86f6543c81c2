// The process-wide log: one state for the whole process, guarded by one lock that is always
// the last lock taken. Lines go to the host's logging callback when one is registered (made
// without the lock held), otherwise to a daily file "<prefix>-YYYY-MM-DD.log" in the log folder.
//
// Lock order: OrviLog::_lock is a leaf; nothing under it takes another lock of the library.
#include "OrviLog.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Mutex.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const char *const kLevelNames[] = {"ALWAYS", "CRITICAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "NONE"};
const char *const kOptionsFile = "OrviLogOptions.txt";
const char *const kDefaultPrefix = "orvi";
const unsigned kNoDay = 0xFFFFFFFFu;

class SystemLogClock : public OrviLogClock {
public:
    void now(long long *seconds, unsigned *millis) override {
        const auto t = std::chrono::system_clock::now().time_since_epoch();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
        *seconds = ms / 1000;
        *millis = static_cast<unsigned>(ms % 1000);
    }
};

struct OrviLog {
    Mutex _lock;  // guards every field below (_level is also read without it)
    std::string _folder = ".";
    std::string _prefix = kDefaultPrefix;
    std::string _fileName;
    bool _reopen = true;
    unsigned _fileDay = kNoDay;
    std::FILE *_file = nullptr;
    // Written under _lock; read without it by every log call's level test, which must not make all
    // threads queue on one lock for lines that are not written.
    std::atomic<int> _level{ORVI_LOG_WARN};
    loggingCallback _callback = nullptr;
    void *_callbackContext = nullptr;
    int _retainDays = 3;
    int _users = 0;
    OrviLogClock *_clock = nullptr;  // test seam; NULL means the system clock

    ~OrviLog() { closeFile(); }  // library unload: no lock taken

    // Closing never clears a logging callback that the host registered.
    void closeFile() {
        if (_file != nullptr) {
            std::fflush(_file);
            std::fclose(_file);
            _file = nullptr;
        }
    }

    void nowLocal(std::tm *tm, unsigned *millis) {
        static SystemLogClock systemClock;
        long long seconds = 0;
        (_clock != nullptr ? _clock : &systemClock)->now(&seconds, millis);
        const std::time_t t = static_cast<std::time_t>(seconds);
        localtime_r(&t, tm);
    }

    long long nowSeconds() {
        static SystemLogClock systemClock;
        long long seconds = 0;
        unsigned millis = 0;
        (_clock != nullptr ? _clock : &systemClock)->now(&seconds, &millis);
        return seconds;
    }

    std::string pathOf(const std::string &name) const {
        if (_folder.empty() || name.empty()) return std::string();
        return _folder + "/" + name;
    }

    void deleteOldLogFiles() {
        const long long now = nowSeconds();
        std::error_code ec;
        fs::directory_iterator it(_folder.empty() ? fs::path(".") : fs::u8path(_folder), ec);
        if (ec) return;
        const std::string head = _prefix + "-";
        for (const fs::directory_entry &entry : it) {
            const std::string name = entry.path().filename().string();
            if (!matchesDailyName(name, head)) continue;
            std::error_code tec;
            const auto ftime = fs::last_write_time(entry.path(), tec);
            if (tec) continue;
            // The file clock's epoch is unspecified before C++20: go through its distance from now.
            const auto sinceWrite = fs::file_time_type::clock::now() - ftime;
            const long long created =
                std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() - sinceWrite).time_since_epoch())
                    .count();
            unsigned long long days = 0;
            if (created < now) days = static_cast<unsigned long long>(now - created + 86400 - 1) / 86400;
            if (days > static_cast<unsigned long long>(static_cast<unsigned>(_retainDays))) {
                std::error_code rec;
                fs::remove(entry.path(), rec);  // a failed deletion is tried again at the next rotation
            }
        }
    }

    // The pattern prefix-*-*-*.log.
    static bool matchesDailyName(const std::string &name, const std::string &head) {
        if (name.size() < head.size() + 4 || name.compare(0, head.size(), head) != 0) return false;
        if (name.compare(name.size() - 4, 4, ".log") != 0) return false;
        const std::string middle = name.substr(head.size(), name.size() - head.size() - 4);
        size_t dashes = 0;
        for (char c : middle) dashes += (c == '-');
        return dashes >= 2;
    }

    void rotate(const std::tm &tm) {
        if (!_reopen && static_cast<unsigned>(tm.tm_yday) == _fileDay) return;
        closeFile();
        deleteOldLogFiles();
        char name[300];
        std::snprintf(name, sizeof(name), "%s-%04d-%02d-%02d.log", _prefix.c_str(), tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday);
        _fileName = name;
        _fileDay = static_cast<unsigned>(tm.tm_yday);
        openFile();
        _reopen = false;
    }

    void openFile() {
        _file = nullptr;
        const std::string path = pathOf(_fileName);
        if (path.empty()) return;
#ifdef _WIN32
        // The path is UTF-8; the per-user data folder's access rights keep the file private.
        _file = ::_wfopen(fs::u8path(path).c_str(), L"ab");
#else
        // Private to the user from its creation, like the folder that holds it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        _file = ::fdopen(fd, "a");
        if (_file == nullptr) ::close(fd);
#endif
    }
};

OrviLog &logState() {
    static OrviLog state;
    return state;
}

// Set while this thread writes a line: a line logged from inside that write is dropped.
thread_local bool t_writingLine = false;

}  // namespace

const char *logLevelName(int level) {
    if (level >= 0 && level <= ORVI_LOG_NONE) return kLevelNames[level];
    return "UNDEFINED";
}

std::string formatLogMessage(const char *format, va_list args) {
    char buffer[2048];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (n < 0) {
        throw std::runtime_error(std::string("Invalid format string; snprintf returned negative with format string: ") +
                                 format + "\r\n");
    }
    return std::string(buffer);
}

bool orviLogEnabled(int level) {
    const int current = logState()._level.load(std::memory_order_relaxed);
    return current < ORVI_LOG_NONE && level <= current;
}

void orviLogV(const char *function, const char *file, int line, int level, const char *format, va_list args) {
    if (t_writingLine) return;
    t_writingLine = true;
    OrviLog &log = logState();
    loggingCallback callback = nullptr;
    void *context = nullptr;
    {
        ScopedLock lock(log._lock);
        callback = log._callback;
        context = log._callbackContext;
    }
    if (callback != nullptr) {
        std::string message;
        try {
            message = formatLogMessage(format, args);
        } catch (const std::exception &e) {
            message = e.what();
        }
        try {
            callback(level, message.c_str(), function, file, line, context);
        } catch (...) {
            // A host callback that throws loses its line; the exception must not reach the caller.
        }
        t_writingLine = false;
        return;
    }
    {
        ScopedLock lock(log._lock);
        std::tm tm{};
        unsigned millis = 0;
        log.nowLocal(&tm, &millis);
        log.rotate(tm);
        if (log._file != nullptr) {
            std::fprintf(log._file, "%02u:%02u:%02u:%03u ", static_cast<unsigned>(tm.tm_hour),
                         static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec), millis);
            std::fprintf(log._file, "[%s]\t", logLevelName(level));
            va_list copy;
            va_copy(copy, args);
            std::vfprintf(log._file, format, copy);
            va_end(copy);
            std::fputs("\n", log._file);
            std::fflush(log._file);
        }
    }
    t_writingLine = false;
}

void orviLog(const char *function, const char *file, int line, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    orviLogV(function, file, line, level, format, args);
    va_end(args);
}

bool parseLogOptionLine(const std::string &line, const char *key, int *out) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq + 1 >= line.size()) return false;
    const size_t k = line.find(key);
    if (k == std::string::npos || k >= eq) return false;
    std::istringstream in(line.substr(eq + 1));
    int value = 0;
    if (in >> value) *out = value;  // a value that is not a number leaves the setting as it was
    return true;
}

void readLogOptions(const std::string &folder, int *level, int *retain) {
    std::ifstream in(fs::u8path(folder + "/" + kOptionsFile));
    if (!in.is_open()) return;
    char buffer[1025];
    while (in.good()) {
        in.getline(buffer, sizeof(buffer));
        if (in.gcount() == 0) break;
        const std::string line(buffer);
        if (parseLogOptionLine(line, "level", level)) continue;
        if (parseLogOptionLine(line, "retain", retain)) continue;
        break;
    }
}

void orviInitLog(const char *folder) {
    OrviLog &log = logState();
    const std::string dir = folder != nullptr ? folder : "";
    bool first = false;
    {
        ScopedLock lock(log._lock);
        first = ++log._users == 1;
        if (first) {
            int level = 8;
            int retain = 3;
            readLogOptions(dir, &level, &retain);
            log._level = static_cast<unsigned>(level) < 8u ? level : ORVI_LOG_WARN;
            log._folder = dir;
            log._prefix = kDefaultPrefix;
            log._reopen = true;
            log._retainDays = retain;
        }
    }
    if (!first) {
        if (orviLogEnabled(ORVI_LOG_WARN)) {
            orviLog("orviInitLog", __FILE__, __LINE__, ORVI_LOG_WARN,
                    "Ignoring attempt to reinit logging to %s%s%s at level %d retaining %d days of logs",
                    dir.c_str(), "/", kDefaultPrefix, 3, 3);
        }
        return;
    }
    orviLog("orviInitLog", __FILE__, __LINE__, ORVI_LOG_ALWAYS, "ORVI Logging Started");
}

bool orviReleaseLog() {
    OrviLog &log = logState();
    ScopedLock lock(log._lock);
    if (--log._users <= 0) {
        log._users = 0;
        log.closeFile();
        return true;
    }
    return false;
}

void orviSetLogClockForTest(OrviLogClock *clock) {
    OrviLog &log = logState();
    ScopedLock lock(log._lock);
    log._clock = clock;
    log._reopen = true;
}

void orviResetLogForTest() {
    OrviLog &log = logState();
    ScopedLock lock(log._lock);
    log.closeFile();
    log._folder = ".";
    log._prefix = kDefaultPrefix;
    log._fileName.clear();
    log._reopen = true;
    log._fileDay = kNoDay;
    log._level = ORVI_LOG_WARN;
    log._callback = nullptr;
    log._callbackContext = nullptr;
    log._retainDays = 3;
    log._users = 0;
}

// Process-wide exports of the log.
extern "C" ORVI_API orvi_error orviRegisterLoggingCallback(loggingCallback callback, void *context) {
    OrviLog &log = logState();
    ScopedLock lock(log._lock);
    log._callback = callback;
    log._callbackContext = context;
    return ORVI_SUCCESS;
}

extern "C" ORVI_API void orviSetLogLevel(unsigned level) {
    OrviLog &log = logState();
    ScopedLock lock(log._lock);
    log._level = static_cast<int>(level < 7u ? level : 7u);
}
