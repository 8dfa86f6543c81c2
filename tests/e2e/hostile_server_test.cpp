// Servers that misbehave, through the C interface: malformed, endless, lying and stalling answers.
// Every one ends in bounded time and memory with one final callback the host can act on, and no
// callback after it. Memory is the process's peak resident size around each exchange.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestServer.h"
#include "orvi.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RawWriter;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TestServer;
using Clock = std::chrono::steady_clock;

// ---- resident memory of this process

uint64_t statusField(const char *name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0) return std::stoull(line.substr(n)) * 1024;
    return 0;
}

// Peak resident size since the last reset (the kernel's high-water mark, reset through clear_refs).
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t peakResident() { return statusField("VmHWM:"); }
uint64_t resident() { return statusField("VmRSS:"); }

// ---- the host

// What one transfer reported; bodies are counted, not kept (a bomb must not grow the test).
struct Outcome {
    std::mutex m;
    std::condition_variable changed;
    int completions = 0, errors = 0, cancellations = 0, lateCallbacks = 0;
    int errorCode = 0, status = 0;
    std::string errorText, bodyHead;
    uint64_t bodyBytes = 0;
    uint64_t firstOffset = UINT64_MAX, endOffset = 0;  // the span the body callbacks covered
    Clock::time_point finishedAt;
    int finals() const { return completions + errors + cancellations; }
    bool waitFinal(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return finals() > 0; });
    }
    std::string describe() {
        std::lock_guard<std::mutex> lock(m);
        return "completions " + std::to_string(completions) + " errors " + std::to_string(errors) + " code " +
               std::to_string(errorCode) + " status " + std::to_string(status) + " body " +
               std::to_string(bodyBytes) + " text '" + errorText + "'";
    }
};

Outcome &out(void *u) { return *static_cast<Outcome *>(u); }

void finalOf(Outcome &o, int &counter) {
    std::lock_guard<std::mutex> lock(o.m);
    if (o.finals() > 0) ++o.lateCallbacks;
    ++counter;
    o.finishedAt = Clock::now();
    o.changed.notify_all();
}

void onBody(orvi_handle, uint64_t offset, const void *data, uint64_t size, void *u) {
    Outcome &o = out(u);
    std::lock_guard<std::mutex> lock(o.m);
    o.firstOffset = std::min(o.firstOffset, offset);
    o.endOffset = std::max(o.endOffset, offset + size);
    if (o.finals() > 0) ++o.lateCallbacks;
    if (o.bodyHead.size() < 4096) o.bodyHead.append(static_cast<const char *>(data), std::min<uint64_t>(size, 4096));
    o.bodyBytes += size;
}
void onError(orvi_handle, int code, const char *message, void *u) {
    Outcome &o = out(u);
    {
        std::lock_guard<std::mutex> lock(o.m);
        o.errorCode = code;
        o.errorText = message ? message : "";
    }
    finalOf(o, o.errors);
}
void onCompletion(orvi_handle, void *u) { finalOf(out(u), out(u).completions); }
void onCancellation(orvi_handle, void *u) { finalOf(out(u), out(u).cancellations); }
void onStatus(orvi_handle, const char *, int status, const char *, void *u) {
    Outcome &o = out(u);
    std::lock_guard<std::mutex> lock(o.m);
    o.status = status;
}
void onBodyLength(orvi_handle, uint64_t *length, void *) { *length = 1000; }
void onRequestBody(orvi_handle, uint64_t, void *buffer, uint64_t *provided, uint64_t capacity, void *) {
    const uint64_t n = std::min<uint64_t>(capacity, 1000);
    std::memset(buffer, 'b', static_cast<size_t>(n));
    *provided = n;
}

// The host's own headers: credentials a redirect to another origin must not carry.
void addCredentials(orvi_handle, orvi_header *headers, unsigned capacity, unsigned *count, void *) {
    const char *pairs[][2] = {{"Authorization", "Bearer secret-token"},
                              {"Cookie", "session=secret-cookie"},
                              {"Proxy-Authorization", "Basic c2VjcmV0"},
                              {"X-Trace", "kept"}};
    unsigned n = 0;
    for (const auto &p : pairs) {
        if (n == capacity) break;
        std::snprintf(headers[n].name, sizeof(headers[n].name), "%s", p[0]);
        std::snprintf(headers[n].value, sizeof(headers[n].value), "%s", p[1]);
        ++n;
    }
    *count = n;
}

// A value with a line break in it: sent as one block of lines, it would add a header of its own.
void addSplittingHeader(orvi_handle, orvi_header *headers, unsigned capacity, unsigned *count, void *) {
    if (capacity == 0) return;
    std::snprintf(headers[0].name, sizeof(headers[0].name), "%s", "X-Token");
    std::snprintf(headers[0].value, sizeof(headers[0].value), "%s", "abc\r\nX-Injected: yes");
    *count = 1;
}

unsigned g_timeoutSeconds = 0;
void setTimeout(orvi_handle, unsigned *seconds, void *) { *seconds = g_timeoutSeconds; }

struct HostOptions {
    unsigned timeoutSeconds = 0;  // 0: no set-time-out callback
    unsigned timeoutBase = 30;
    bool credentials = false;
};

class Host {
public:
    explicit Host(const HostOptions &o = HostOptions()) {
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.minWorkerThreads = 1;
        config.maxWorkerThreads = 2;
        config.initialWorkerThreads = 2;
        config.keepAlive = 1;
        config.timeoutBaseSeconds = o.timeoutBase;
        config.dataFolder = dir_.path().c_str();
        handle = orviCreate(&config);
        orviRegisterResponseBodyCallback(handle, &onBody);
        orviRegisterErrorCallback(handle, &onError);
        orviRegisterCompletionCallback(handle, &onCompletion);
        orviRegisterCancellationCallback(handle, &onCancellation);
        orviRegisterStatusLineCallback(handle, &onStatus);
        orviRegisterRequestBodyCallback(handle, &onRequestBody, &onBodyLength);
        if (o.credentials) orviRegisterAddHeaderCallback(handle, &addCredentials);
        if (o.timeoutSeconds != 0) {
            g_timeoutSeconds = o.timeoutSeconds;
            orviRegisterSetTimeoutCallback(handle, &setTimeout);
        }
    }
    ~Host() {
        if (handle) orviDestroy(&handle);
    }
    orvi_handle handle = nullptr;

private:
    orvitest::TempDir dir_;
};

// One exchange: the request, its final callback within `limit`, then a quiet period in which no
// further callback may come. Fills elapsed and the peak resident growth.
struct Attempt {
    Outcome o;
    std::chrono::milliseconds elapsed{0};
    uint64_t peakGrowth = 0;
};

void exchange(Attempt &run, orvi_handle engine, const std::function<orvi_error(unsigned *)> &start,
              std::chrono::seconds limit) {
    const uint64_t before = resident();
    resetPeakResident();
    const Clock::time_point t0 = Clock::now();
    unsigned id = 0;
    ASSERT_EQ(ORVI_SUCCESS, start(&id));
    const bool ended = run.o.waitFinal(limit);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    const uint64_t peak = peakResident();
    run.peakGrowth = peak > before ? peak - before : 0;
    if (!ended) orviCancel(engine, id);  // so the engine can be destroyed; the test fails below
    ASSERT_TRUE(ended) << "no final callback within " << limit.count() << " s: " << run.o.describe();
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(run.o.m);
    EXPECT_EQ(1, run.o.finals());
    EXPECT_EQ(0, run.o.lateCallbacks) << "a callback came after the final one";
}

void get(Attempt &run, Host &host, const std::string &url, std::chrono::seconds limit, int acceptGzip = 0) {
    exchange(run, host.handle, [&](unsigned *id) {
        return orviSendRequest(host.handle, ORVI_HTTP_VERB_GET, url.c_str(), 0, acceptGzip, &run.o, id);
    }, limit);
}

const uint64_t kMiB = 1 << 20;

// Sends `head` and then filler until the peer goes away; after 256 MiB (more than any bound the
// client may keep, and little enough not to hurt the machine when that bound is missing) it stalls.
const uint64_t kEndless = 256ull << 20;
std::function<bool(RawWriter &)> endless(std::string head, char filler = 'x') {
    return [head, filler](RawWriter &w) {
        if (!w.send(head)) return false;
        const std::string block(64 * 1024, filler);
        for (uint64_t sent = 0; sent < kEndless; sent += block.size())
            if (!w.send(block)) return false;
        w.pause(120s);
        return false;
    };
}

Response scripted(std::function<bool(RawWriter &)> script) {
    Response r;
    r.script = std::move(script);
    return r;
}

Response rawAnswer(const std::string &bytes) {
    return scripted([bytes](RawWriter &w) {
        w.send(bytes);
        return false;
    });
}

std::string gzipOf(const std::string &in) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string result(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&result[0]);
    z.avail_out = static_cast<uInt>(result.size());
    deflate(&z, Z_FINISH);
    result.resize(z.total_out);
    deflateEnd(&z);
    return result;
}

// ---- endless and malformed framing

struct FramingCase {
    const char *name;
    std::function<Response()> answer;
};

// A chunk-size line, chunk extensions or trailers that never end: the exchange fails at once, with
// bounded memory, whatever the time-out.
TEST(HostileServer, EndlessChunkLinesAndTrailersFailPromptlyInBoundedMemory) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    FramingCase cases[] = {
        {"chunk extension", [&] { return scripted(endless(head + "5;x=")); }},
        {"chunk-size digits", [&] { return scripted(endless(head + "5", '0')); }},
        {"trailer", [&] { return scripted(endless(head + "3\r\nabc\r\n0\r\nX-Trailer: ")); }},
        {"many trailers", [&] {
             return scripted([head](RawWriter &w) {
                 if (!w.send(head + "0\r\n")) return false;
                 const std::string lines = [] {
                     std::string s;
                     for (int i = 0; i < 2000; ++i) s += "X-T: v\r\n";
                     return s;
                 }();
                 for (uint64_t sent = 0; sent < kEndless; sent += lines.size())
                     if (!w.send(lines)) return false;
                 w.pause(120s);
                 return false;
             });
         }},
    };
    TestServer server;
    Host host(HostOptions{600, 30, false});  // a long time-out: only the bound may end these
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/x", [&](const RecordedRequest &) { return c.answer(); });
        Attempt run;
        get(run, host, server.url("/x"), 20s);
        EXPECT_EQ(1, run.o.errors) << run.o.describe();
        EXPECT_LT(run.elapsed, 10s);
        EXPECT_LT(run.peakGrowth, 64 * kMiB);
    }
}

// Answers whose framing lies or is malformed: each ends in an error (or, where the bytes are a
// well-formed answer, in the body the framing announces), never in a hang.
TEST(HostileServer, LyingAndMalformedFramingEndsInOneFinalCallback) {
    struct Case {
        const char *name;
        std::string bytes;
        bool completes;        // a well-formed answer; otherwise an error
        uint64_t bodyBytes;    // when it completes
    } cases[] = {
        {"content-length longer than the body, then close", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false, 0},
        {"body longer than content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA BYTES", true, 5},
        {"content-length 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc", false, 0},
        {"content-length 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc", false, 0},
        {"negative content-length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", false, 0},
        {"conflicting content-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", false, 0},
        {"content-length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 0},
        {"header line without a colon", "HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 2\r\n\r\nok", false, 0},
        {"NUL in a header value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 48), false, 0},
        {"NUL in a header name", std::string("HTTP/1.1 200 OK\r\nX\0A: ab\r\nContent-Length: 2\r\n\r\nok", 47), false, 0},
        {"close after the status line", "HTTP/1.1 200 OK\r\n", false, 0},
        {"close before anything", "", false, 0},
        {"garbage instead of a status line", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0},
        {"chunk size that overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nabc", false, 0},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false, 0},
    };
    TestServer server;
    Host host(HostOptions{10, 30, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/x", [&](const RecordedRequest &) {
            return c.bytes.empty() ? scripted([](RawWriter &) { return false; }) : rawAnswer(c.bytes);
        });
        Attempt run;
        get(run, host, server.url("/x"), 20s);
        if (c.completes) {
            EXPECT_EQ(1, run.o.completions) << run.o.describe();
            EXPECT_EQ(c.bodyBytes, run.o.bodyBytes);
        } else {
            EXPECT_EQ(1, run.o.errors) << run.o.describe();
            EXPECT_NE(0, run.o.errorCode);
        }
        EXPECT_LT(run.elapsed, 8s) << "ended by the time-out instead of the fault";
    }
}

// A gzip body that expands a thousand-fold is decoded in bounded memory.
TEST(HostileServer, GzipBombIsDecodedInBoundedMemory) {
    const std::string bomb = gzipOf(std::string(256 * kMiB, '\0'));
    ASSERT_LT(bomb.size(), 256 * kMiB / 1000);
    TestServer server;
    server.route("/bomb", [&](const RecordedRequest &) {
        Response r = Response::text(200, bomb, "application/octet-stream");
        r.headers.push_back({"Content-Encoding", "gzip"});
        return r;
    });
    Host host;
    Attempt run;
    get(run, host, server.url("/bomb"), 60s, 1);
    EXPECT_EQ(1, run.o.completions) << run.o.describe();
    EXPECT_EQ(256 * kMiB, run.o.bodyBytes);
    EXPECT_LT(run.peakGrowth, 64 * kMiB);
}

// ---- statuses, interim answers, time-outs

// A status from 600 to 999 ends the attempt as the HTTP error it is, exactly as a 5xx does: the host
// sees the status, and one final callback.
TEST(HostileServer, StatusesAbove599EndLikeAnyHttpError) {
    TestServer server;
    Host host(HostOptions{10, 30, false});
    int status = 500;
    server.route("/x", [&](const RecordedRequest &) {
        return rawAnswer("HTTP/1.1 " + std::to_string(status) + " Odd\r\nContent-Length: 2\r\n\r\nok");
    });
    Attempt reference;
    get(reference, host, server.url("/x"), 20s);
    for (int odd : {600, 700, 999}) {
        SCOPED_TRACE(odd);
        status = odd;
        Attempt run;
        get(run, host, server.url("/x"), 20s);
        EXPECT_EQ(odd, run.o.status);
        EXPECT_EQ(reference.o.completions, run.o.completions) << run.o.describe();
        EXPECT_EQ(reference.o.errors, run.o.errors) << run.o.describe();
        EXPECT_EQ(reference.o.errorCode, run.o.errorCode) << run.o.describe();
        EXPECT_LT(run.elapsed, 8s);
        // A chunked download reports the chunk's HTTP error.
        Attempt chunked;
        exchange(chunked, host.handle, [&](unsigned *id) {
            return orviDownloadToMemory(host.handle, server.url("/x").c_str(), ORVI_CHUNKING_ALWAYS, 0, &chunked.o, id);
        }, 20s);
        EXPECT_EQ(1, chunked.o.errors) << chunked.o.describe();
        EXPECT_EQ(ORVI_CHUNK_RETRY_FAILED, chunked.o.errorCode) << chunked.o.describe();
    }
}

// Interim answers neither extend the time-out nor go on for ever.
TEST(HostileServer, EndlessInterimAnswersKeepTheOriginalDeadline) {
    TestServer server;
    server.route("/x", [](const RecordedRequest &) {
        return scripted([](RawWriter &w) {
            while (w.send("HTTP/1.1 100 Continue\r\n\r\n") && w.pause(500ms)) {
            }
            return false;
        });
    });
    server.route("/burst", [](const RecordedRequest &) {
        return scripted([](RawWriter &w) {
            std::string many;
            for (int i = 0; i < 5000; ++i) many += "HTTP/1.1 102 Processing\r\n\r\n";
            w.send(many + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            w.pause(60s);
            return false;
        });
    });
    Host host(HostOptions{2, 30, false});
    {
        Attempt run;
        get(run, host, server.url("/x"), 20s);
        EXPECT_EQ(1, run.o.errors) << run.o.describe();
        EXPECT_EQ(ORVI_TIMEOUT, run.o.errorCode) << run.o.describe();
        EXPECT_LT(run.elapsed, 6s);
    }
    {
        Attempt run;
        get(run, host, server.url("/burst"), 20s);
        EXPECT_EQ(1, run.o.errors) << "thousands of interim answers are refused: " << run.o.describe();
        EXPECT_LT(run.elapsed, 6s);
    }
}

// With no set-time-out callback, the engine's default time-out still bounds a stalled server.
TEST(HostileServer, StalledServerTimesOutWithoutATimeoutCallback) {
    TestServer server;
    server.route("/x", [](const RecordedRequest &) {
        Response r;
        r.silent = true;
        return r;
    });
    server.route("/body", [](const RecordedRequest &) {
        return scripted([](RawWriter &w) {
            w.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
            w.pause(60s);
            return false;
        });
    });
    Host host(HostOptions{0, 1, false});  // default time-out: 1 s + 30 s for each worker below the maximum
    for (const char *path : {"/x", "/body"}) {
        SCOPED_TRACE(path);
        Attempt run;
        get(run, host, server.url(path), 90s);
        EXPECT_EQ(1, run.o.errors) << run.o.describe();
        EXPECT_EQ(ORVI_TIMEOUT, run.o.errorCode) << run.o.describe();
    }
}

// A TLS server that stops in the middle of the handshake: the connect time-out (60 s, which covers the
// handshake) ends the attempt. Both kinds of stall run at once.
TEST(HostileServer, TlsHandshakeThatStallsTimesOut) {
    orvitest::StallingListener silent("");
    orvitest::StallingListener halfHello(std::string("\x16\x03\x03\x00\x40\x02\x00\x00", 8));
    Host host(HostOptions{2, 30, false});
    Attempt a, b;
    unsigned ida = 0, idb = 0;
    const std::string ua = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    const std::string ub = "https://127.0.0.1:" + std::to_string(halfHello.port()) + "/x";
    ASSERT_EQ(ORVI_SUCCESS, orviSendRequest(host.handle, ORVI_HTTP_VERB_GET, ua.c_str(), 0, 0, &a.o, &ida));
    ASSERT_EQ(ORVI_SUCCESS, orviSendRequest(host.handle, ORVI_HTTP_VERB_GET, ub.c_str(), 0, 0, &b.o, &idb));
    for (Attempt *run : {&a, &b}) {
        const bool ended = run->o.waitFinal(100s);
        if (!ended) orviCancel(host.handle, run == &a ? ida : idb);
        ASSERT_TRUE(ended) << run->o.describe();
        EXPECT_EQ(1, run->o.errors) << run->o.describe();
        EXPECT_NE(0, run->o.errorCode);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1, a.o.finals());
    EXPECT_EQ(1, b.o.finals());
}

// ---- redirects

// A 307/308 to itself for a streamed body ends after the redirect limit, re-sends included.
TEST(HostileServer, RedirectLoopOfAStreamedBodyEnds) {
    orvitest::TempDir dir;
    const std::string file = dir.path() + "/body.bin";
    std::ofstream(file) << std::string(100000, 'f');
    for (int status : {307, 308}) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::to_string(status) + " form " + std::to_string(form));
            TestServer server;
            const std::string self = server.url("/loop");
            server.route("/loop", [&](const RecordedRequest &) { return Response::redirect(status, self); });
            Host host(HostOptions{10, 30, false});
            Attempt run;
            exchange(run, host.handle, [&](unsigned *id) {
                if (form == 0) return orviUploadFromMemory(host.handle, ORVI_HTTP_VERB_PUT, self.c_str(), 0, &run.o, id);
                if (form == 1) return orviSendRequest(host.handle, ORVI_HTTP_VERB_PUT, self.c_str(), 0, 0, &run.o, id);
                return orviUpload(host.handle, ORVI_HTTP_VERB_PUT, self.c_str(), file.c_str(), ORVI_CHUNKING_NEVER, 0,
                                  &run.o, id);
            }, 30s);
            EXPECT_EQ(1, run.o.errors) << run.o.describe();
            EXPECT_LE(server.requestCount(), 12u) << "the first request and at most ten redirects followed";
        }
    }
}

// A redirect to another origin drops the host's credentials and cookies; the same origin keeps them.
TEST(HostileServer, RedirectToAnotherOriginDropsCredentials) {
    TestServer other;
    other.route("/landing", [](const RecordedRequest &) { return Response::text(200, "ok"); });
    TestServer server;
    server.route("/away", [&](const RecordedRequest &) { return Response::redirect(302, other.url("/landing")); });
    server.route("/here", [&](const RecordedRequest &) { return Response::redirect(302, server.url("/landing")); });
    server.route("/landing", [](const RecordedRequest &) { return Response::text(200, "ok"); });
    Host host(HostOptions{10, 30, true});

    Attempt away;
    get(away, host, server.url("/away"), 20s);
    EXPECT_EQ(1, away.o.completions) << away.o.describe();
    ASSERT_EQ(1u, other.requestCount());
    const RecordedRequest landed = other.requests()[0];
    for (const char *name : {"Authorization", "Cookie", "Proxy-Authorization"})
        EXPECT_FALSE(landed.hasHeader(name)) << name << ": " << landed.header(name);
    EXPECT_EQ("kept", landed.header("X-Trace"));
    EXPECT_EQ("Bearer secret-token", server.requests()[0].header("Authorization"));

    Attempt here;
    get(here, host, server.url("/here"), 20s);
    EXPECT_EQ(1, here.o.completions) << here.o.describe();
    const RecordedRequest same = server.requests().back();
    EXPECT_EQ("/landing", same.path());
    EXPECT_EQ("Bearer secret-token", same.header("Authorization"));
    EXPECT_EQ("session=secret-cookie", same.header("Cookie"));
}

// Header values with line breaks (a host's, or credentials from a service's answer) never split the
// request head: the request fails before anything is sent.
TEST(HostileServer, HeaderValueWithALineBreakIsRefused) {
    TestServer server;
    server.route("/x", [](const RecordedRequest &) { return Response::text(200, "ok"); });
    Host host(HostOptions{10, 30, false});
    orviRegisterAddHeaderCallback(host.handle, &addSplittingHeader);
    Attempt run;
    get(run, host, server.url("/x"), 20s);
    EXPECT_EQ(1, run.o.errors) << run.o.describe();
    for (const RecordedRequest &r : server.heads()) EXPECT_FALSE(r.hasHeader("X-Injected"));
}

// ---- gzip answers and entity headers

// A gzip answer whose only header lines are entity headers is a valid answer.
TEST(HostileServer, GzipAnswerWithOnlyEntityHeadersIsDecoded) {
    const std::string body = gzipOf("hello, entity headers");
    TestServer server;
    server.route("/x", [&](const RecordedRequest &) {
        return rawAnswer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    });
    Host host(HostOptions{10, 30, false});
    Attempt run;
    get(run, host, server.url("/x"), 20s, 1);
    EXPECT_EQ(1, run.o.completions) << run.o.describe();
    EXPECT_EQ("hello, entity headers", run.o.bodyHead);
}

// ---- ranges

// Range answers that do not match the request fail; what completes delivers bytes of the requested
// range only, or the whole resource under a 200 status the host sees.
TEST(HostileServer, RangeAnswersThatLieFail) {
    struct Case {
        const char *name;
        int status;
        std::string contentRange;
        std::string body;
        bool fails;
    } cases[] = {
        {"another range", 206, "bytes 0-9/1000", std::string(10, 'a'), true},
        {"total below the range", 206, "bytes 100-109/50", std::string(10, 'a'), true},
        {"end before start", 206, "bytes 109-100/1000", std::string(10, 'a'), true},
        {"longer range", 206, "bytes 100-199/1000", std::string(100, 'a'), true},
        {"unparsable", 206, "bytes x-y/z", std::string(10, 'a'), true},
        {"huge total", 206, "bytes 100-109/99999999999999999999999", std::string(10, 'a'), true},
        {"a shorter range inside the resource", 206, "bytes 100-104/1000", std::string(5, 'a'), true},
        {"cut where the resource ends", 206, "bytes 100-104/105", std::string(5, 'a'), false},
        {"missing", 206, "", std::string(10, 'a'), true},
        {"200 with the whole body", 200, "", std::string(1000, 'a'), false},
    };
    TestServer server;
    Host host(HostOptions{10, 30, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/r", [&](const RecordedRequest &) {
            Response r = Response::text(c.status, c.body, "application/octet-stream");
            if (!c.contentRange.empty()) r.headers.push_back({"Content-Range", c.contentRange});
            return r;
        });
        Attempt run;
        exchange(run, host.handle, [&](unsigned *id) {
            return orviDownloadRangeToMemory(host.handle, server.url("/r").c_str(), 100, 10, 0, 0, &run.o, id);
        }, 20s);
        std::lock_guard<std::mutex> lock(run.o.m);
        if (c.fails) {
            EXPECT_EQ(1, run.o.errors);
            // A valid Content-Range that does not cover the requested bytes is a wrong range.
            if (run.o.errorCode != ORVI_INVALID_BYTE_RANGE) {
                EXPECT_EQ(ORVI_OPERATION_ERROR, run.o.errorCode) << run.o.errorText;
                EXPECT_NE(std::string::npos, run.o.errorText.find("Invalid content-range header")) << run.o.errorText;
            }
        } else if (run.o.status == 200) {
            EXPECT_EQ(1, run.o.completions);
            EXPECT_EQ(0u, run.o.firstOffset);
            EXPECT_EQ(1000u, run.o.endOffset);
        } else {
            EXPECT_EQ(1, run.o.completions) << run.o.describe();
            EXPECT_LE(100u, run.o.firstOffset);
            EXPECT_GE(110u, run.o.endOffset);
        }
    }
}

}  // namespace
