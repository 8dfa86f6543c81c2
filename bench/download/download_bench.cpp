// Downloads one URL through the C interface and reports what the benchmark compares: wall time,
// bytes, and (with a target rate) the rate held over a window. CPU time and peak memory are
// measured from outside by run.sh.
//   bench_download URL FILE [--workers N] [--chunk-size BYTES] [--rate KIB] [--window FROM TO] [--stop-after S]
// With --stop-after the download is cancelled after S seconds (rate runs on a large file).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    int errorCode = 0;
    std::string errorText;
    bool cancelled = false;
    Clock::time_point start;
    std::vector<std::pair<double, uint64_t>> samples;  // seconds since start, bytes done
};

State *state(void *u) { return static_cast<State *>(u); }

void onError(orvi_handle, int code, const char *message, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    state(u)->errorCode = code;
    state(u)->errorText = message ? message : "";
    state(u)->finished = true;
    state(u)->done.notify_all();
}
void onCompletion(orvi_handle, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    state(u)->finished = true;
    state(u)->done.notify_all();
}
void onCancellation(orvi_handle, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    state(u)->cancelled = true;
    state(u)->finished = true;
    state(u)->done.notify_all();
}
void onStatus(orvi_handle, const char *, int, const char *, void *) {}
void onProgress(orvi_handle, uint64_t bytesDone, uint64_t, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    const double t = std::chrono::duration<double>(Clock::now() - state(u)->start).count();
    state(u)->samples.emplace_back(t, bytesDone);
}

// Bytes done at time t, interpolated between samples.
double bytesAt(const std::vector<std::pair<double, uint64_t>> &samples, double t) {
    if (samples.empty()) return 0;
    if (t <= samples.front().first) return static_cast<double>(samples.front().second);
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].first >= t) {
            const auto &a = samples[i - 1];
            const auto &b = samples[i];
            const double f = b.first > a.first ? (t - a.first) / (b.first - a.first) : 1.0;
            return static_cast<double>(a.second) + f * (static_cast<double>(b.second) - static_cast<double>(a.second));
        }
    }
    return static_cast<double>(samples.back().second);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL FILE [--workers N] [--chunk-size B] [--rate KIB] [--window A B] "
                             "[--stop-after S]\n", argv[0]);
        return 2;
    }
    const char *url = argv[1];
    const char *file = argv[2];
    unsigned workers = 16;
    uint64_t chunkSize = 2097152, rateKiB = 0;
    double windowFrom = 2, windowTo = 12, stopAfter = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--workers") workers = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
        else if (a == "--chunk-size") chunkSize = std::strtoull(next(), nullptr, 10);
        else if (a == "--rate") rateKiB = std::strtoull(next(), nullptr, 10);
        else if (a == "--window") { windowFrom = std::strtod(next(), nullptr); windowTo = std::strtod(next(), nullptr); }
        else if (a == "--stop-after") stopAfter = std::strtod(next(), nullptr);
    }
    orvi_config config;
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = workers;
    config.initialWorkerThreads = workers;
    config.minWorkerThreads = 1;
    config.chunkSize = chunkSize;
    config.chunkedDownloadsByDefault = 1;
    config.keepAlive = 1;
    config.progressIntervalMs = 50;
    orvi_handle engine = orviCreate(&config);
    if (!engine) return 1;
    State s;
    orviRegisterErrorCallback(engine, &onError);
    orviRegisterCompletionCallback(engine, &onCompletion);
    orviRegisterCancellationCallback(engine, &onCancellation);
    orviRegisterStatusLineCallback(engine, &onStatus);
    orviRegisterProgressCallback(engine, &onProgress);
    if (rateKiB) orviSetTargetDataRates(engine, 0, rateKiB);
    s.start = Clock::now();
    unsigned id = 0;
    const orvi_error started = orviDownload(engine, url, file, ORVI_CHUNKING_ALWAYS, 0, &s, &id);
    if (started != ORVI_SUCCESS) {
        std::fprintf(stderr, "start failed: %d %s\n", static_cast<int>(started), orviErrorString(started));
        orviDestroy(&engine);
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(s.m);
        if (stopAfter > 0) {
            s.done.wait_for(lock, std::chrono::duration<double>(stopAfter), [&] { return s.finished; });
            if (!s.finished) {
                lock.unlock();
                orviCancel(engine, id);
                lock.lock();
            }
        }
        s.done.wait(lock, [&] { return s.finished; });
    }
    const double wall = std::chrono::duration<double>(Clock::now() - s.start).count();
    std::vector<std::pair<double, uint64_t>> samples;
    {
        std::lock_guard<std::mutex> lock(s.m);
        samples = s.samples;
    }
    orviDestroy(&engine);
    if (s.errorCode != 0) {
        std::fprintf(stderr, "error %d: %s\n", s.errorCode, s.errorText.c_str());
        return 1;
    }
    const uint64_t bytes = samples.empty() ? 0 : samples.back().second;
    std::printf("wall_s=%.3f progress_bytes=%llu", wall, static_cast<unsigned long long>(bytes));
    if (rateKiB) {
        const double target = static_cast<double>(rateKiB) * 1024.0;
        const double held = (bytesAt(samples, windowTo) - bytesAt(samples, windowFrom)) / (windowTo - windowFrom);
        double worst = 0;  // largest deviation of a one-second window inside the window
        for (double t = windowFrom; t + 1.0 <= windowTo + 1e-9; t += 0.5) {
            const double r = bytesAt(samples, t + 1.0) - bytesAt(samples, t);
            const double dev = r > target ? r / target - 1.0 : 1.0 - r / target;
            if (dev > worst) worst = dev;
        }
        std::printf(" target_Bps=%.0f held_Bps=%.0f held_ratio=%.4f worst_1s_deviation=%.4f", target, held,
                    held / target, worst);
    }
    std::printf(" cancelled=%d\n", s.cancelled ? 1 : 0);
    return 0;
}
