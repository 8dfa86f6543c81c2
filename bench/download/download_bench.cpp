// Downloads one URL through the C interface and reports what the benchmark compares: wall time,
// bytes, and (with a target rate) the rate held over a window. CPU time and peak memory are
// measured from outside by run.sh.
//   bench_download URL FILE [--workers N] [--chunk-size BYTES] [--rate KIB] [--window FROM TO] [--stop-after S]
//                  [--memory] [--many N] [--resume DIR] [--no-keep-alive]
// --resume keeps the resume database (orviDB.sqlite) in DIR.
// --no-keep-alive leaves the configuration's keep-alive off (its default): every request opens a connection.
// With --stop-after the download is cancelled after S seconds (rate runs on a large file).
// --memory downloads to memory: a body callback that only counts the bytes (FILE is ignored).
// --many N queues N whole-body downloads of URL at once (16 active), the i-th to FILE.i, and reports the
// heap in use per queued transfer, and the resident memory before queueing, once it settled after all
// had finished, and after a malloc_trim of what is still kept.
// Rate runs measure two things, both as step functions of time (never interpolated):
//   held_*: bytes delivered into FILE, from the file's allocated size polled every 5 ms. The file is written
//           at chunk offsets and never pre-sized, so its allocated blocks are the bytes written so far. (The
//           progress callback is throttled to one call per interval, so the bytes of a burst of flushes
//           that falls inside one interval are only reported seconds later: it cannot time deliveries.)
//   read_*: bytes moved through the rate-limited reads, from the statistics' INFO sample lines (speed times
//           the time since the previous sample): what the limiter itself holds, before the request's 1 MiB
//           buffer turns reads into file writes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    unsigned remaining = 1;  // transfers not yet ended
    int errorCode = 0;
    std::string errorText;
    bool cancelled = false;
    Clock::time_point start;
    std::vector<std::pair<double, uint64_t>> samples;  // seconds since start, bytes done
};

State *state(void *u) { return static_cast<State *>(u); }

using Samples = std::vector<std::pair<double, uint64_t>>;  // seconds since start, bytes done

// The limiter's samples, taken from its INFO lines; only rate runs turn the log on.
struct ReadLog {
    std::mutex m;
    Clock::time_point start;
    double lastT = -1;
    double bytes = 0;
    Samples samples;
};
ReadLog g_readLog;

void onLog(int, const char *message, const char *, const char *, int, void *) {
    static const char kPrefix[] = "StatsSample Recording speed: ";
    if (message == nullptr || std::strncmp(message, kPrefix, sizeof(kPrefix) - 1) != 0) return;
    const double speed = std::strtod(message + sizeof(kPrefix) - 1, nullptr);
    std::lock_guard<std::mutex> lock(g_readLog.m);
    const double t = std::chrono::duration<double>(Clock::now() - g_readLog.start).count();
    // The first sample covers the time since the engine was built, just before the start.
    g_readLog.bytes += speed * (t - (g_readLog.lastT < 0 ? 0.0 : g_readLog.lastT));
    g_readLog.lastT = t;
    g_readLog.samples.emplace_back(t, static_cast<uint64_t>(g_readLog.bytes));
}

uint64_t allocatedBytes(const char *path) {
    struct stat st;
    if (::stat(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512u;
}

void onError(orvi_handle, int code, const char *message, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    state(u)->errorCode = code;
    state(u)->errorText = message ? message : "";
    state(u)->finished = --state(u)->remaining == 0;
    state(u)->done.notify_all();
}
void onCompletion(orvi_handle, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    state(u)->finished = --state(u)->remaining == 0;
    state(u)->done.notify_all();
}
void onCancellation(orvi_handle, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    state(u)->cancelled = true;
    state(u)->finished = true;
    state(u)->done.notify_all();
}
void onStatus(orvi_handle, const char *, int, const char *, void *) {}
std::atomic<uint64_t> g_bodyBytes{0};
void onBody(orvi_handle, uint64_t, const void *, uint64_t size, void *) {
    g_bodyBytes.fetch_add(size, std::memory_order_relaxed);
}

// Resident memory of this process in KiB (0 if unknown).
unsigned long residentKiB() {
    unsigned long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) / 1024u);
}
void onProgress(orvi_handle, uint64_t bytesDone, uint64_t, void *u) {
    std::lock_guard<std::mutex> lock(state(u)->m);
    const double t = std::chrono::duration<double>(Clock::now() - state(u)->start).count();
    state(u)->samples.emplace_back(t, bytesDone);
}

// Bytes done by time t: the last sample taken at or before t (0 before the first). Samples are sparse and
// bytes arrive in blocks, so interpolating would move bytes to before they were delivered.
double bytesAt(const Samples &samples, double t) {
    double done = 0;
    for (const auto &s : samples) {
        if (s.first > t) break;
        done = static_cast<double>(s.second);
    }
    return done;
}

// The rate over [from, to] against the target, and the largest deviation of a one-second window in it.
void printRate(const char *name, const Samples &samples, double target, double from, double to) {
    const double held = (bytesAt(samples, to) - bytesAt(samples, from)) / (to - from);
    double worst = 0;
    for (double t = from; t + 1.0 <= to + 1e-9; t += 0.5) {
        const double r = bytesAt(samples, t + 1.0) - bytesAt(samples, t);
        const double dev = r > target ? r / target - 1.0 : 1.0 - r / target;
        if (dev > worst) worst = dev;
    }
    std::printf(" %s_Bps=%.0f %s_ratio=%.4f %s_worst_1s_deviation=%.4f", name, held, name, held / target, name, worst);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL FILE [--workers N] [--chunk-size B] [--rate KIB] [--window A B] "
                             "[--stop-after S] [--cache-folder DIR [--cache-max-mib N]]\n", argv[0]);
        return 2;
    }
    const char *url = argv[1];
    const char *file = argv[2];
    unsigned workers = 16;
    uint64_t chunkSize = 2097152, rateKiB = 0;
    double windowFrom = 2, windowTo = 12, stopAfter = 0;
    std::string cacheFolder;  // empty: the response cache is off
    uint64_t cacheMaxMiB = 0;  // 0: the configuration's default limit
    bool toMemory = false;
    std::string resumeFolder;  // empty: resumable transfers are off
    unsigned many = 0;
    bool keepAlive = true;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--workers") workers = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
        else if (a == "--chunk-size") chunkSize = std::strtoull(next(), nullptr, 10);
        else if (a == "--rate") rateKiB = std::strtoull(next(), nullptr, 10);
        else if (a == "--window") { windowFrom = std::strtod(next(), nullptr); windowTo = std::strtod(next(), nullptr); }
        else if (a == "--stop-after") stopAfter = std::strtod(next(), nullptr);
        else if (a == "--cache-folder") cacheFolder = next();
        else if (a == "--cache-max-mib") cacheMaxMiB = std::strtoull(next(), nullptr, 10);
        else if (a == "--memory") toMemory = true;
        else if (a == "--resume") resumeFolder = next();
        else if (a == "--many") many = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
        else if (a == "--no-keep-alive") keepAlive = false;
    }
    orvi_config config;
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = workers;
    config.initialWorkerThreads = workers;
    config.minWorkerThreads = 1;
    config.chunkSize = chunkSize;
    config.chunkedDownloadsByDefault = 1;
    config.keepAlive = keepAlive ? 1 : 0;
    config.progressIntervalMs = 50;
    if (many) config.maxActiveTransfers = 16;
    if (!resumeFolder.empty()) {
        config.tryResumableTransfer = 1;
        config.dataFolder = resumeFolder.c_str();
    }
    if (!cacheFolder.empty()) {
        config.httpGetCacheEnabled = 1;
        config.httpGetCacheMaxBytes = cacheMaxMiB * 1048576;
        config.dataFolder = cacheFolder.c_str();
    }
    if (rateKiB) g_readLog.start = Clock::now();
    orvi_handle engine = orviCreate(&config);
    if (!engine) return 1;
    if (rateKiB) {
        orviRegisterLoggingCallback(&onLog, nullptr);
        orviSetLogLevel(ORVI_LOG_INFO);
    }
    State s;
    orviRegisterErrorCallback(engine, &onError);
    orviRegisterCompletionCallback(engine, &onCompletion);
    orviRegisterCancellationCallback(engine, &onCancellation);
    orviRegisterStatusLineCallback(engine, &onStatus);
    orviRegisterProgressCallback(engine, &onProgress);
    if (toMemory) orviRegisterResponseBodyCallback(engine, &onBody);
    if (rateKiB) orviSetTargetDataRates(engine, 0, rateKiB);
    const unsigned long rssBefore = residentKiB();
    s.start = Clock::now();
    unsigned id = 0;
    orvi_error started = ORVI_SUCCESS;
    size_t heapQueued = 0;  // heap bytes in use per queued transfer, measured right after queueing
    if (many) {
        s.remaining = many;
        std::vector<std::string> paths;
        paths.reserve(many);
        for (unsigned i = 0; i < many; ++i) paths.push_back(std::string(file) + "." + std::to_string(i));
        const size_t heapBefore = ::mallinfo2().uordblks;
        for (unsigned i = 0; i < many && started == ORVI_SUCCESS; ++i)
            started = orviDownload(engine, url, paths[i].c_str(), ORVI_CHUNKING_NEVER, 0, &s, &id);
        const size_t heapAfter = ::mallinfo2().uordblks;
        heapQueued = heapAfter > heapBefore ? (heapAfter - heapBefore) / many : 0;
    } else if (toMemory) {
        started = orviDownloadToMemory(engine, url, ORVI_CHUNKING_ALWAYS, 0, &s, &id);
    } else {
        started = orviDownload(engine, url, file, ORVI_CHUNKING_ALWAYS, 0, &s, &id);
    }
    if (started != ORVI_SUCCESS) {
        std::fprintf(stderr, "start failed: %d %s\n", static_cast<int>(started), orviErrorString(started));
        orviDestroy(&engine);
        return 1;
    }
    Samples written;  // rate runs: (seconds since start, allocated bytes of the file)
    std::thread poller;
    if (rateKiB) {
        poller = std::thread([&] {
            for (;;) {
                const uint64_t bytes = allocatedBytes(file);
                const double t = std::chrono::duration<double>(Clock::now() - s.start).count();
                written.emplace_back(t, bytes);
                {
                    std::unique_lock<std::mutex> lock(s.m);
                    if (s.done.wait_for(lock, std::chrono::milliseconds(5), [&] { return s.finished; })) return;
                }
            }
        });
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
    // The last completion callback comes just before its transfer is released and the engine hands
    // freed memory back: the resident memory "after" is read once it has settled.
    unsigned long rssAfter = residentKiB();
    const Clock::time_point idleFrom = Clock::now();
    if (many) {
        // Read again until it stops falling (at most 5 s).
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const unsigned long now = residentKiB();
            const bool falling = now + 64 < rssAfter;
            rssAfter = now;
            if (!falling && i >= 2) break;
        }
    }
    // What of rssAfter is still in use, and not only kept by malloc after being freed.
    unsigned long rssTrimmed = 0;
    size_t heapAfter = 0;  // heap bytes in use once all finished (before the engine is destroyed)
    if (many) {
        ::malloc_trim(0);
        rssTrimmed = residentKiB();
        heapAfter = ::mallinfo2().uordblks;
    }
    const double idle = std::chrono::duration<double>(Clock::now() - idleFrom).count();  // measuring only
    if (poller.joinable()) poller.join();
    Samples samples;
    {
        std::lock_guard<std::mutex> lock(s.m);
        samples = s.samples;
    }
    orviDestroy(&engine);
    orviRegisterLoggingCallback(nullptr, nullptr);
    Samples reads;
    {
        std::lock_guard<std::mutex> lock(g_readLog.m);
        reads = g_readLog.samples;
    }
    if (s.errorCode != 0) {
        std::fprintf(stderr, "error %d: %s\n", s.errorCode, s.errorText.c_str());
        return 1;
    }
    const uint64_t bytes = samples.empty() ? 0 : samples.back().second;
    std::printf("wall_s=%.3f progress_bytes=%llu", wall, static_cast<unsigned long long>(bytes));
    if (toMemory) std::printf(" body_bytes=%llu", static_cast<unsigned long long>(g_bodyBytes.load()));
    if (many)
        std::printf(" transfers=%u rss_before_kib=%lu rss_after_kib=%lu rss_trimmed_kib=%lu heap_per_queued_b=%zu heap_after_kib=%zu idle_s=%.3f",
                    many, rssBefore, rssAfter, rssTrimmed, heapQueued, heapAfter / 1024, idle);
    if (rateKiB) {
        const double target = static_cast<double>(rateKiB) * 1024.0;
        std::printf(" target_Bps=%.0f", target);
        printRate("held", written, target, windowFrom, windowTo);
        printRate("read", reads, target, windowFrom, windowTo);
    }
    std::printf(" cancelled=%d\n", s.cancelled ? 1 : 0);
    return 0;
}
