// orvi_cli: an example host. Downloads URLs to files, uploads files and sends single requests
// through the C interface of liborvi.so only, with a progress bar on a terminal.
//
//   orvi_cli get [options] URL FILE        download URL to FILE
//   orvi_cli put [options] URL FILE        upload FILE (PUT; --post for POST)
//   orvi_cli request [options] URL         send one request and print the status and body
//
//   orvi_cli --help | --version
//
// Options: --chunked / --no-chunked, --workers N, --priority N, --rate KIB (KiB/s),
//          --chunk-size BYTES, --s3 (multipart upload), --sync (sync-service upload), --post,
//          --verb NAME, --gzip, --retries N (chunk retries allowed), --quiet, --data-folder DIR,
//          --cache (see --help)
//
// Exit codes: 0 done; 1 the transfer failed or could not start; 2 a bad command line; 3 the server
// answered with an HTTP error status (of the request, or of a chunk that was not retried);
// 130 interrupted (a partial download is kept for the next run).
//
// Downloads resume: "get" writes to FILE._ovtmp and renames it to FILE when done. Interrupted by
// Ctrl-C, a kill or a crash, the same command run again continues where it stopped (the chunks
// already in the partial file are kept in the engine's resume database in the data folder).
// A failed download leaves no FILE, and no partial file when nothing arrived. FILE "-" is standard
// output; a FILE that exists and is not a regular file (a device, a FIFO) is written as it is, in
// order, without a partial file, a rename or resuming, and is never removed. A folder is refused.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvi.h"

#ifdef _WIN32
#include <io.h>
// No links to keep apart and no terminals to avoid: plain stat and open, binary.
#define lstat stat
#define ORVI_CLI_OPEN_FLAGS (O_WRONLY | O_BINARY)
#else
#define ORVI_CLI_OPEN_FLAGS (O_WRONLY | O_NOCTTY | O_CLOEXEC)
#endif

#ifndef ORVI_CLI_VERSION
#define ORVI_CLI_VERSION "0"
#endif

namespace {

// Exit codes (documented in --help).
enum ExitCode { kExitDone = 0, kExitFailed = 1, kExitUsage = 2, kExitHttpError = 3, kExitInterrupted = 130 };

// Set by SIGINT and SIGTERM; the main loop then cancels the transfer, which keeps a partial
// download for the next run.
volatile sig_atomic_t g_interrupted = 0;
void onSignal(int) { g_interrupted = 1; }

struct Job {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    std::string message;
    int status = 0;
    std::string reason;
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<uint64_t> bytesTotal{0};
    bool printBody = false;
    int outFd = -1;             // the body goes here, in order (standard output, a device, a FIFO)
    std::atomic<int> writeErrno{0};  // the first failed write to outFd
    bool quiet = false;
    bool tty = false;
    int serverType = ORVI_SERVER_TYPE_DEFAULT;
    std::atomic<int> retriesLeft{0};
    std::atomic<int> chunkHttpStatus{0};  // the last HTTP error status of a failed chunk
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Main thread only: recent (time, bytes done) samples for the rate, and whether a bar was drawn.
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
    bool drawn = false;
};

void finish(Job *job, int error, const std::string &message) {
    std::lock_guard<std::mutex> guard(job->lock);
    job->finished = true;
    job->error = error;
    job->message = message;
    job->done.notify_all();
}

void onComplete(orvi_handle, void *userData) { finish(static_cast<Job *>(userData), 0, ""); }
void onError(orvi_handle, int code, const char *message, void *userData) {
    finish(static_cast<Job *>(userData), code, message != nullptr ? message : "");
}
void onCancel(orvi_handle, void *userData) { finish(static_cast<Job *>(userData), ORVI_CANCELLED, "cancelled"); }
void onStatus(orvi_handle, const char *, int status, const char *reason, void *userData) {
    Job *job = static_cast<Job *>(userData);
    std::lock_guard<std::mutex> guard(job->lock);
    job->status = status;
    job->reason = reason != nullptr ? reason : "";
}
void onBody(orvi_handle, uint64_t, const void *data, uint64_t size, void *userData) {
    Job *job = static_cast<Job *>(userData);
    if (job->printBody) fwrite(data, 1, static_cast<size_t>(size), stdout);
    if (job->outFd < 0 || job->writeErrno != 0) return;
    {
        // Only a successful answer's body is the download; an error page is not written out.
        std::lock_guard<std::mutex> guard(job->lock);
        if (job->status < 200 || job->status > 299) return;
    }
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(job->outFd, p, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            job->writeErrno = n < 0 ? errno : EIO;
            return;  // the main loop cancels the transfer
        }
        p += n;
        size -= static_cast<uint64_t>(n);
    }
}
void onProgress(orvi_handle, uint64_t done, uint64_t total, void *userData) {
    Job *job = static_cast<Job *>(userData);
    job->bytesDone = done;
    job->bytesTotal = total;
}
void onServerType(orvi_handle, int *serverType, void *userData) {
    *serverType = static_cast<Job *>(userData)->serverType;
}

int onChunkError(orvi_handle, int, unsigned chunkNumber, int errorCode, int httpStatus, const char *,
                 void *userData) {
    Job *job = static_cast<Job *>(userData);
    if (httpStatus >= 400) job->chunkHttpStatus = httpStatus;
    if (job->retriesLeft.fetch_sub(1) <= 0) return 0;
    if (!job->quiet) fprintf(stderr, "\norvi_cli: retrying chunk %u (error %d, HTTP %d)\n", chunkNumber, errorCode, httpStatus);
    return 1;
}

// "1:02:03" or "2:03".
std::string clockText(double seconds) {
    if (seconds < 0 || seconds > 99 * 3600.0) return "--:--";
    const unsigned total = static_cast<unsigned>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        snprintf(text, sizeof(text), "%u:%02u:%02u", total / 3600, total / 60 % 60, total % 60);
    else
        snprintf(text, sizeof(text), "%u:%02u", total / 60, total % 60);
    return text;
}

// The progress line on a terminal: a bar and the total once the first answer gave it, the rate over the
// last few seconds and the time left at that rate.
void drawProgress(Job *job, bool last) {
    if (job->quiet || !job->tty) return;
    if (last && !job->drawn) return;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t done = job->bytesDone, total = job->bytesTotal;
    job->samples.emplace_back(now, done);
    while (job->samples.size() > 2 && now - job->samples.front().first > std::chrono::seconds(5))
        job->samples.pop_front();
    double rate = 0;  // bytes per second
    const double span = std::chrono::duration<double>(now - job->samples.front().first).count();
    if (span > 0.2 && done >= job->samples.front().second)
        rate = static_cast<double>(done - job->samples.front().second) / span;
    const double mib = 1024.0 * 1024.0;
    std::string line;
    char text[128];
    if (total > 0) {
        const int width = 30;
        int filled = static_cast<int>(static_cast<double>(done) * width / static_cast<double>(total));
        if (filled > width) filled = width;
        line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') + "]";
        snprintf(text, sizeof(text), " %3d%% %.1f/%.1f MiB", static_cast<int>(done * 100 / total),
                 static_cast<double>(done) / mib, static_cast<double>(total) / mib);
    } else {
        snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(done) / mib);
    }
    line += text;
    snprintf(text, sizeof(text), "  %.1f MiB/s", rate / mib);
    line += text;
    if (last) {
        line += "  " + clockText(std::chrono::duration<double>(now - job->start).count());
    } else if (total > done) {
        line += "  ETA " + (rate > 0 ? clockText(static_cast<double>(total - done) / rate) : std::string("--:--"));
    }
    // \033[K clears what a longer earlier line left.
    fprintf(stderr, "\r%s\033[K", line.c_str());
    if (last) fputc('\n', stderr);
    fflush(stderr);
    job->drawn = true;
}

// The orvi_http_verb of a method name (upper case, as HTTP spells it), or -1.
int verbFromName(const std::string &name) {
    const char *names[] = {"PUT", "POST", "GET", "DELETE", "HEAD", "OPTIONS", "PATCH"};
    for (int i = 0; i < 7; ++i)
        if (name == names[i]) return i;
    return -1;
}

// A whole decimal number within [low, high]; nothing else (no sign, no suffix, no blank).
bool parseNumber(const char *text, uint64_t low, uint64_t high, uint64_t &out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

// The platform code of a failure: in the result code (100000 + code) or at the end of its text.
unsigned long platformCode(int code, const std::string &message) {
    if (code >= ORVI_PLATFORM_STATUS_BASE) return static_cast<unsigned long>(code - ORVI_PLATFORM_STATUS_BASE);
    const std::string mark = "last error code = ";
    const size_t at = message.rfind(mark);
    if (at == std::string::npos) return 0;
    return strtoul(message.c_str() + at + mark.size(), nullptr, 10);
}

// The common failures as a person would name them; "" for the others.
std::string plainFailure(int code, const std::string &message) {
    if (code == ORVI_TIMEOUT) return "timed out";
    if (code == ORVI_UNTRUSTED_SERVER_CERTIFICATE) return "certificate not trusted";
    switch (platformCode(code, message)) {
        case 12029: return "connection refused";                    // cannot connect
        case 12007: return "host not found";                        // name not resolved
        case 12002: return "timed out";
        case 12030: return "connection closed by the server";
        case 12152: return "not an HTTP server";                    // invalid server response
        case 12037: case 12038: case 12045: case 12057: case 12169: case 12170: case 12175:
            return "certificate not trusted";                       // date, name, authority, chain
        case 12157: return "secure connection failed";
        default: return std::string();
    }
}

// Removes a partial file this host made; anything but a regular file is left alone.
void removePartial(const std::string &path, bool onlyWhenEmpty) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (onlyWhenEmpty && st.st_size != 0) return;
    ::unlink(path.c_str());
}

const char kHelp[] =
    "usage: orvi_cli get [options] URL FILE      download URL to FILE (resumable)\n"
    "       orvi_cli put [options] URL FILE      upload FILE (PUT, or POST with --post)\n"
    "       orvi_cli request [options] URL       send one request; print the body to stdout\n"
    "       orvi_cli --help | --version\n"
    "options:\n"
    "  --chunked | --no-chunked   split into byte-range chunks or not (default: chunked downloads)\n"
    "  --workers N                maximum worker threads (1-64, default 16)\n"
    "  --priority N               transfer priority (higher first, default 0)\n"
    "  --rate KIB                 target data rate in KiB/s (default 0: none)\n"
    "  --chunk-size BYTES         chunk length (1-52428800, default 2097152)\n"
    "  --s3                       upload as an S3 multipart upload\n"
    "  --sync                     upload through the sync-service protocol\n"
    "  --post                     upload with POST instead of PUT\n"
    "  --verb NAME                method of a single request, in upper case: GET (default), HEAD,\n"
    "                             DELETE, OPTIONS, PUT, POST or PATCH\n"
    "  --gzip                     accept a gzip-encoded answer to a single request\n"
    "  --retries N                let up to N failed chunks be retried (default 0)\n"
    "  --quiet                    no progress bar and no summary\n"
    "  --data-folder DIR          folder of the log and the resume database\n"
    "                             (default: the per-user folder)\n"
    "  --cache                    keep chunk ranges in the data folder's response cache and read\n"
    "                             them from there while the server's file is unchanged\n"
    "  --help                     this text\n"
    "  --version                  the versions of orvi_cli and of liborvi\n"
    "FILE \"-\" of get is standard output; a FILE that is a device or a FIFO is written as it is.\n"
    "The progress bar is drawn on a terminal only (standard error).\n"
    "exit codes: 0 done; 1 the transfer failed or could not start; 2 a bad command line;\n"
    "            3 the server answered with an HTTP error status; 130 interrupted\n";

int usage() {
    fputs(kHelp, stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kHelp, stdout);
            return kExitDone;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("orvi_cli %s (liborvi %s)\n", ORVI_CLI_VERSION, orviVersion());
            return kExitDone;
        }
    }
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode != "get" && mode != "put" && mode != "request") {
        fprintf(stderr, "orvi_cli: unknown command '%s' (get, put or request)\n", mode.c_str());
        return usage();
    }
    int chunking = ORVI_CHUNKING_DEFAULT, priority = 0, verb = -1, retries = 0;
    unsigned workers = 0;
    uint64_t rate = 0, chunkSize = 0;
    bool s3 = false, sync = false, post = false, gzip = false, quiet = false, cache = false;
    std::vector<std::string> positional;
    std::string dataFolder;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const char *value = nullptr;
        // The value of an option that takes one; false (after saying why) when it is missing.
        auto take = [&]() {
            if (i + 1 >= argc) {
                fprintf(stderr, "orvi_cli: %s needs a value\n", a.c_str());
                return false;
            }
            value = argv[++i];
            return true;
        };
        // A number option: false (after saying why) when the value is missing or out of range.
        auto number = [&](uint64_t low, uint64_t high, uint64_t &out) {
            if (!take()) return false;
            if (parseNumber(value, low, high, out)) return true;
            fprintf(stderr, "orvi_cli: %s takes a whole number from %llu to %llu, not '%s'\n", a.c_str(),
                    static_cast<unsigned long long>(low), static_cast<unsigned long long>(high), value);
            return false;
        };
        uint64_t n = 0;
        if (a == "--chunked") chunking = ORVI_CHUNKING_ALWAYS;
        else if (a == "--no-chunked") chunking = ORVI_CHUNKING_NEVER;
        else if (a == "--workers") {
            if (!number(1, 64, n)) return kExitUsage;
            workers = static_cast<unsigned>(n);
        } else if (a == "--priority") {
            if (!take()) return kExitUsage;
            const bool negative = value[0] == '-';
            if (!parseNumber(value + (negative ? 1 : 0), 0, 2147483647u, n)) {
                fprintf(stderr, "orvi_cli: --priority takes a whole number, not '%s'\n", value);
                return kExitUsage;
            }
            priority = negative ? -static_cast<int>(n) : static_cast<int>(n);
        } else if (a == "--rate") {
            if (!number(0, 4294967295u, rate)) return kExitUsage;
        } else if (a == "--chunk-size") {
            if (!number(1, 52428800, chunkSize)) return kExitUsage;
        } else if (a == "--s3") s3 = true;
        else if (a == "--sync") sync = true;
        else if (a == "--post") post = true;
        else if (a == "--verb") {
            if (!take()) return kExitUsage;
            verb = verbFromName(value);
            if (verb < 0) {
                fprintf(stderr, "orvi_cli: unknown --verb '%s' (the names, in upper case: GET, HEAD, DELETE, "
                                "OPTIONS, PUT, POST, PATCH)\n", value);
                return kExitUsage;
            }
        } else if (a == "--gzip") gzip = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "--retries") {
            if (!number(0, 1000000, n)) return kExitUsage;
            retries = static_cast<int>(n);
        } else if (a == "--data-folder") {
            if (!take()) return kExitUsage;
            dataFolder = value;
        } else if (a == "--cache") cache = true;
        else if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "orvi_cli: unknown option %s\n", a.c_str());
            return usage();
        }
        else positional.push_back(a);
    }
    const bool needsFile = mode == "get" || mode == "put";
    if (positional.empty() || (needsFile && positional.size() < 2)) return usage();
    if (s3 && sync) {
        fprintf(stderr, "orvi_cli: --s3 and --sync name two different upload protocols\n");
        return kExitUsage;
    }
    if (s3 && post) {
        fprintf(stderr, "orvi_cli: S3 multipart parts are sent with PUT; --post cannot be used with --s3\n");
        return kExitUsage;
    }

    // Where a download goes: a partial file renamed when complete, or (standard output, a device, a
    // FIFO) the output itself, written in order through the response-body callback.
    const bool download = mode == "get";
    std::string output, partial;
    int directFd = -1;
    if (download) {
        output = positional[1];
        struct stat st;
        if (output == "-") {
            directFd = STDOUT_FILENO;
#ifdef _WIN32
            _setmode(STDOUT_FILENO, _O_BINARY);
#endif
        } else if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fprintf(stderr, "orvi_cli: %s is a folder; name the file to download to\n", output.c_str());
            return kExitFailed;
        } else if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            directFd = ::open(output.c_str(), ORVI_CLI_OPEN_FLAGS);
            if (directFd < 0) {
                fprintf(stderr, "orvi_cli: cannot open %s: %s\n", output.c_str(), strerror(errno));
                return kExitFailed;
            }
        } else {
            partial = output + "._ovtmp";
        }
    }

    orvi_config config;
    memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = workers;
    config.minWorkerThreads = workers > 0 && workers < 2 ? workers : 0;
    config.chunkSize = chunkSize;
    config.progressIntervalMs = 200;
    config.chunkedDownloadsByDefault = 1;
    config.chunkedUploadsByDefault = s3 || sync ? 1 : 0;
    config.adaptiveStrategy = 0;
    config.keepAlive = 1;
    config.timeoutBaseSeconds = 30;
    config.dataFolder = dataFolder.empty() ? nullptr : dataFolder.c_str();
    config.tryResumableTransfer = 1;
    config.httpGetCacheEnabled = cache ? 1 : 0;
    orvi_handle engine = orviCreate(&config);
    if (engine == nullptr) {
        if (!dataFolder.empty())
            fprintf(stderr, "orvi_cli: cannot create an engine: the data folder %s cannot be created\n",
                    dataFolder.c_str());
        else
            fprintf(stderr, "orvi_cli: cannot create an engine\n");
        return kExitFailed;
    }
    Job job;
    job.quiet = quiet;
    job.tty = isatty(STDERR_FILENO) != 0;
    job.printBody = mode == "request";
    job.outFd = directFd;
    job.serverType = s3 ? ORVI_SERVER_TYPE_S3_MULTIPART : sync ? ORVI_SERVER_TYPE_SYNC_SERVICE : ORVI_SERVER_TYPE_DEFAULT;
    job.retriesLeft = retries;
    orviRegisterCompletionCallback(engine, onComplete);
    orviRegisterErrorCallback(engine, onError);
    orviRegisterCancellationCallback(engine, onCancel);
    orviRegisterStatusLineCallback(engine, onStatus);
    orviRegisterResponseBodyCallback(engine, onBody);
    orviRegisterProgressCallback(engine, onProgress);
    orviRegisterSetServerTypeCallback(engine, onServerType);
    orviRegisterChunkErrorRetryCallback(engine, onChunkError);
    if (rate > 0) orviSetTargetDataRates(engine, rate, rate);

    unsigned id = 0;
    orvi_error started;
    const char *url = positional[0].c_str();
    if (download && directFd >= 0) {
        // One request, so that the body arrives in order.
        started = orviDownloadToMemory(engine, url, ORVI_CHUNKING_NEVER, priority, &job, &id);
    } else if (download) {
        // The partial file becomes FILE only once complete.
        started = orviDownload(engine, url, partial.c_str(), chunking, priority, &job, &id);
    } else if (mode == "put") {
        started = orviUpload(engine, post ? ORVI_HTTP_VERB_POST : ORVI_HTTP_VERB_PUT, url, positional[1].c_str(),
                             (s3 || sync) && chunking == ORVI_CHUNKING_DEFAULT ? ORVI_CHUNKING_ALWAYS : chunking,
                             priority,
                             &job, &id);
    } else {
        started = orviSendRequest(engine, verb < 0 ? ORVI_HTTP_VERB_GET : verb, url, priority, gzip ? 1 : 0, &job, &id);
    }
    if (started != ORVI_SUCCESS) {
        fprintf(stderr, "orvi_cli: cannot start: error %d: %s\n", static_cast<int>(started), orviErrorString(started));
        orviDestroy(&engine);
        return kExitFailed;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as a failed write
#endif
    bool cancelAsked = false;
    {
        std::unique_lock<std::mutex> guard(job.lock);
        while (!job.finished) {
            guard.unlock();
            if ((g_interrupted || job.writeErrno != 0) && !cancelAsked) {
                cancelAsked = true;
                orviCancel(engine, id);
            }
            drawProgress(&job, false);
            guard.lock();
            job.done.wait_for(guard, std::chrono::milliseconds(200));
        }
    }
    // The last progress report may be older than the end: a completed transfer moved its whole total.
    if (job.error == 0 && job.bytesTotal > 0) job.bytesDone = job.bytesTotal.load();
    drawProgress(&job, true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - job.start).count();
    orviDestroy(&engine);
    if (directFd > STDERR_FILENO) ::close(directFd);
    if (job.writeErrno != 0) {
        fprintf(stderr, "orvi_cli: cannot write to %s: %s\n", output.c_str(), strerror(job.writeErrno));
        return kExitFailed;
    }
    if (job.error == ORVI_CANCELLED && cancelAsked) {
        if (!partial.empty())
            fprintf(stderr, "orvi_cli: interrupted; run the same command again to continue the download\n");
        else
            fprintf(stderr, "orvi_cli: interrupted\n");
        return kExitInterrupted;
    }
    if (job.error != 0) {
        // Nothing arrived: no empty partial file is left behind.
        removePartial(partial, true);
        // A chunk that failed with an HTTP error: its status line (or the status the retry callback saw)
        // says more than the result code.
        if (job.error == ORVI_CHUNK_HTTP_ERROR || job.error == ORVI_CHUNK_RETRY_FAILED) {
            if (job.status >= 400) {
                fprintf(stderr, "orvi_cli: HTTP %d %s (error %d: %s)\n", job.status, job.reason.c_str(), job.error,
                        job.message.c_str());
                return kExitHttpError;
            }
            if (job.chunkHttpStatus >= 400) {
                fprintf(stderr, "orvi_cli: HTTP %d, %s (error %d: %s)\n", job.chunkHttpStatus.load(),
                        orviHTTPStatusString(job.chunkHttpStatus), job.error, job.message.c_str());
                return kExitHttpError;
            }
        }
        const std::string plain = plainFailure(job.error, job.message);
        if (!plain.empty())
            fprintf(stderr, "orvi_cli: %s: %s (error %d: %s)\n", plain.c_str(), url, job.error, job.message.c_str());
        else
            fprintf(stderr, "orvi_cli: error %d: %s\n", job.error, job.message.c_str());
        return kExitFailed;
    }
    // A transfer that is not chunked (and a single request) ends in the completion callback after an HTTP
    // error status; a download also fails on a redirect that was not followed. Neither leaves FILE.
    const bool httpFailure = job.status >= 400 || (download && job.status >= 300 && job.status < 400);
    if (httpFailure) {
        removePartial(partial, false);
        if (job.status < 400)
            fprintf(stderr, "orvi_cli: HTTP %d %s: the redirect was not followed (%s)\n", job.status,
                    job.reason.c_str(), url);
        else
            fprintf(stderr, "orvi_cli: HTTP %d %s\n", job.status, job.reason.c_str());
        return kExitHttpError;
    }
    if (!partial.empty() && rename(partial.c_str(), output.c_str()) != 0) {
        fprintf(stderr, "orvi_cli: cannot rename %s to %s: %s\n", partial.c_str(), output.c_str(), strerror(errno));
        return kExitFailed;
    }
    if (!quiet) fprintf(stderr, "orvi_cli: done, HTTP %d %s, %.2f s\n", job.status, job.reason.c_str(), seconds);
    return kExitDone;
}
