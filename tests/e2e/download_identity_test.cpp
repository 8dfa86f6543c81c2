// ctest-label: concurrency
// A download either fails or delivers exactly the server's bytes, through the C interface against
// a scripted range server, with the engine's resume database on: which rows a resume may trust
// (path, URL, validator, the partial's size), what each answer of the server must agree on, what a
// failed run keeps, two writers of one path, and outputs that are no regular files. Each row
// asserts an error or a byte-exact file, and its own condition (the victim file untouched, the
// FIFO still a FIFO, the requests that went out again).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ResumeRows.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
const uint64_t MiB = 1024 * 1024;
// 6 * 1048576 + 4321 = 6295777 bytes, so with 2 MiB chunks a run has four ranges and the last one
// holds just 4321 bytes.
const uint64_t kSize = 6 * MiB + 4321;  // chunks at 0, 2, 4 and 6 MiB
// The chunk with index 2: from 2 * 2097152 = 4194304 to 3 * 2097152 - 1 = 6291455. Hooks compare
// this string with the Range header for equality, so it must change together with
// config.chunkSize.
const std::string kChunk2 = "bytes=4194304-6291455";

// Bytes of a version of the resource: each version its own content.
std::string content(uint64_t length, uint64_t version) {
    std::string out(static_cast<size_t>(length), '\0');
    // The same length and version must give the same bytes on each call, because rows compare a
    // file with a copy made afresh instead of with the one that was served.
    orvitest::fillPattern(version * 7777777, &out[0], out.size());
    return out;
}

// A path that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a size mismatch in expectExact.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Uses lstat, so a symbolic link that leads to a FIFO does not count, and neither does a missing
// path. A download that replaced the pipe with a regular file is therefore noticed.
bool isFifo(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// What the server serves under one path.
struct Served {
    std::string body;
    std::string eTag;          // empty: none sent
    std::string lastModified;  // empty: none sent
    bool ranges = true;        // false: Range is ignored (200 with the whole body)
};

// Public: the rows of each table run on a fixture of their own.
class DownloadIdentity : public ::testing::Test {
public:
    void SetUp() override {
        handle = makeEngine();
        ASSERT_NE(handle, nullptr);
        // The handler captures this, so the fixture must stay in place and alive until
        // server.stop() in TearDown.
        server.setDefault([this](const RecordedRequest &request) { return answer(request); });
        // The "._ovtmp" ending matters: the row that downloads to "plain.bin" expects no resume
        // rows for a name without it.
        out = dir.path() + "/data.bin._ovtmp";
        serve("/f", Served{content(kSize, 1), "\"v1\"", "", true});
    }
    // Must run before the destructor: m, resources, hook and log are declared after server and so
    // are destroyed before it, while a handler could still be using them. The null test covers a
    // SetUp that stopped because no engine was made.
    void TearDown() override {
        if (handle) orviDestroy(&handle);
        server.stop();
    }

    // Can be called again for a second engine, which then shares dataDir and with it the resume
    // database. The caller destroys what it gets; TearDown takes care of handle alone. Returns
    // null when the engine cannot be created.
    orvi_handle makeEngine() {
        orvi_config config;
        // Fields that are not set below start as zero instead of holding stack garbage.
        std::memset(&config, 0, sizeof(config));
        config.maxWorkerThreads = 4;
        // Four workers for four chunks: leavePartial holds back the answer for one chunk until the
        // other three are recorded, which needs workers free to fetch those three.
        config.initialWorkerThreads = 4;
        // The ranges written out in the rows, such as "bytes=0-2097151", follow from this size.
        config.chunkSize = 2 * MiB;
        config.chunkedDownloadsByDefault = 1;
        config.tryResumableTransfer = 1;
        config.keepAlive = 1;
        config.dataFolder = dataDir.path().c_str();
        orvi_handle engine = orviCreate(&config);
        if (!engine) return nullptr;
        // Callbacks belong to one engine, so they are registered here for each engine made. They
        // are what reports a run's outcome to the Record that download() waits on.
        orviRegisterResponseBodyCallback(engine, &e2e::onBody);
        orviRegisterErrorCallback(engine, &e2e::onError);
        orviRegisterCompletionCallback(engine, &e2e::onCompletion);
        orviRegisterCancellationCallback(engine, &e2e::onCancellation);
        orviRegisterStatusLineCallback(engine, &e2e::onStatusLine);
        orviRegisterChunkErrorRetryCallback(engine, &e2e::onRetry);
        return engine;
    }

    // A hook may replace the answer (true) after the server's log took the request.
    using Hook = std::function<bool(const RecordedRequest &, Response &)>;
    // Takes effect for requests that reach answer() afterwards; one that has already copied its
    // resource keeps the old bytes. A hook may call this, because answer() has released m by the
    // time it runs the hook.
    void serve(const std::string &path, const Served &served) {
        std::lock_guard<std::mutex> lock(m);
        resources[path] = served;
    }
    // A null hook restores the plain answers. A request that copied the previous hook can still be
    // running it after this returns, so what a hook captures has to outlive the call.
    void setHook(Hook next) {
        std::lock_guard<std::mutex> lock(m);
        hook = std::move(next);
    }
    // Empties the log as it reads it. Call it before a run to drop earlier requests, and after the
    // run to see that run's requests alone.
    std::vector<std::string> takeLog() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> taken;
        taken.swap(log);
        return taken;
    }
    // Copies the resource and the hook under the lock, then builds the answer without it. Hooks
    // may sleep for seconds or call serve(), which locks the same non-recursive mutex and would
    // deadlock if it were still held here.
    Response answer(const RecordedRequest &request) {
        Served served;
        Hook current;
        {
            std::lock_guard<std::mutex> lock(m);
            // A request without a Range header leaves a trailing space, which is why the expected
            // logs contain "HEAD " and not "HEAD".
            log.push_back(request.method + " " + request.header("Range"));
            auto it = resources.find(request.path());
            // An unknown path is logged but never reaches the hook.
            if (it == resources.end()) return Response::text(404, "none");
            served = it->second;
            current = hook;
        }
        Response response = Response::text(200, served.body, "application/octet-stream");
        // The body set above is the whole resource even for a range request; this flag decides
        // whether the server cuts it down to the range.
        response.ranges = served.ranges;
        if (!served.eTag.empty()) response.headers.push_back({"ETag", served.eTag});
        if (!served.lastModified.empty()) response.headers.push_back({"Last-Modified", served.lastModified});
        // The hook edits response in place and its result is not read here. A hook that adds a
        // header or a delay and returns false therefore still changes what is sent.
        if (current) current(request, response);
        return response;
    }

    // Downloads url to path and waits for the final callback.
    void download(e2e::Record &r, const std::string &path, const std::string &uri = "/f",
                  int mode = ORVI_CHUNKING_ALWAYS, orvi_handle engine = nullptr) {
        unsigned id = 0;
        // A null engine stands for the fixture's own. The Record is handed over as user data, so
        // it must live until the final callback.
        ASSERT_EQ(orviDownload(engine ? engine : handle, server.url(uri).c_str(), path.c_str(), mode, 0, &r, &id),
                  ORVI_SUCCESS);
        // A failed ASSERT leaves this helper but not the row that called it, so the row's own
        // expectations still run afterwards.
        ASSERT_TRUE(r.waitFinal(60s));
    }
    // A run whose chunk at 4 MiB fails with a 500: the partial keeps chunks 0, 1 and 3 and their rows.
    void leavePartial(const std::string &path, const std::string &uri = "/f") {
        // The failure is answered once the other three chunks are recorded (bounded wait).
        setHook([this, path](const RecordedRequest &request, Response &response) {
            // The other ranges and a HEAD pass through unchanged, so exactly one chunk of the four
            // goes missing.
            if (request.header("Range") != kChunk2) return false;
            // Polls from the server's thread, 1000 times 10 ms or about 10 seconds at most.
            // Answering sooner could end the run with fewer than three rows, and the rows of the
            // tables build on that number.
            for (int i = 0; i < 1000 && rows(path) < 3; ++i) std::this_thread::sleep_for(10ms);
            response = Response::text(500, "broken");
            return true;
        });
        e2e::Record r;
        download(r, path, uri);
        // Has to be cleared before the next run, or the chunk at 4 MiB would be refused again.
        setHook(nullptr);
        EXPECT_EQ(r.errors, 1);
        EXPECT_EQ(rows(path), 3);
        // Drops this run's requests, so the caller's next takeLog() shows just the resuming run.
        takeLog();
    }
    // Sizes are compared on their own for a readable message, and the contents through
    // EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    void expectExact(const e2e::Record &r, const std::string &path, const std::string &expected) {
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        const std::string got = readFile(path);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the file differs from the server's bytes";
    }
    // Demands exactly one error and no completion, so a run that reports its failure twice, or
    // fails and then completes, does not pass.
    void expectError(const e2e::Record &r, int code) {
        EXPECT_EQ(r.completions, 0);
        EXPECT_EQ(r.errors, 1);
        EXPECT_EQ(r.errorCode, code) << r.errorText;
    }
    // Counts by the path as given, so callers that downloaded to a relative path must ask with the
    // absolute one.
    long long rows(const std::string &path) { return orvitest::downloadRows(dataDir.path(), path); }
    std::string servedBody(const std::string &uri = "/f") {
        std::lock_guard<std::mutex> lock(m);
        return resources[uri].body;
    }

    orvitest::TempDir dataDir;
    orvitest::TempDir dir;
    orvi_handle handle = nullptr;
    orvitest::TestServer server;
    std::mutex m;  // guards resources, hook and log
    std::map<std::string, Served> resources;
    Hook hook;
    std::vector<std::string> log;
    std::string out;
};

// The fixture is a parameter because a row must work on the fresh one made for it, not on the
// fixture of the surrounding TEST_F.
struct Row {
    const char *name;
    std::function<void(DownloadIdentity &)> run;
};

// A fixture for one row of a table.
class DownloadIdentityTable : public DownloadIdentity {
public:
    // TestBody is pure virtual in testing::Test; this empty override lets the loops below create a
    // fixture as a plain object.
    void TestBody() override {}
};

// Two kinds of evidence tell a resume from a fresh start: a resume logs a HEAD and then the
// missing range, while a wrongly trusted row leaves stale bytes or holes that the comparison with
// the served content finds.
TEST_F(DownloadIdentity, ResumeTrustsOnlyRowsThatDescribeThisPartialOfThisUrl) {
    const std::string v1 = content(kSize, 1);
    const std::vector<Row> table = {
        {"a relative path resolves in its own folder",
         [&](DownloadIdentity &t) {
             orvitest::TempDir a, b;
             // The working directory belongs to the whole process, so it is saved here and
             // restored before the checks.
             const std::string before = std::filesystem::current_path().string();
             ASSERT_EQ(::chdir(a.path().c_str()), 0);
             t.leavePartial("rel.bin._ovtmp");
             // From here the same relative name means another file. If the first folder's rows
             // were trusted for it, chunks 0, 1 and 3 would be skipped and this new file would
             // have holes.
             ASSERT_EQ(::chdir(b.path().c_str()), 0);
             e2e::Record r;
             t.download(r, "rel.bin._ovtmp");
             ASSERT_EQ(::chdir(before.c_str()), 0);
             t.expectExact(r, b.path() + "/rel.bin._ovtmp", v1);
             EXPECT_EQ(t.rows(a.path() + "/rel.bin._ovtmp"), 3) << "the other folder's rows stay its own";
         }},
        {"the same file by another spelling of its folder resumes",
         [&](DownloadIdentity &t) {
             std::filesystem::create_directory(t.dir.path() + "/real");
             // Both spellings lead to one file, so rows recorded through "real" must be found
             // through "link".
             std::filesystem::create_directory_symlink(t.dir.path() + "/real", t.dir.path() + "/link");
             t.leavePartial(t.dir.path() + "/real/s.bin._ovtmp");
             e2e::Record r;
             t.download(r, t.dir.path() + "/link/s.bin._ovtmp");
             t.expectExact(r, t.dir.path() + "/real/s.bin._ovtmp", v1);
             EXPECT_EQ(t.takeLog(), (std::vector<std::string>{"HEAD ", "GET " + kChunk2}));
         }},
        {"another URL with the same size and ETag starts over",
         [&](DownloadIdentity &t) {
             // Length and ETag equal those of "/f", which leaves the URL as the difference.
             // Trusting the old rows would mix chunks 0, 1 and 3 of version 1 with chunk 2 of
             // version 2.
             t.serve("/g", Served{content(kSize, 2), "\"v1\"", "", true});
             t.leavePartial(t.out);
             e2e::Record r;
             t.download(r, t.out, "/g");
             t.expectExact(r, t.out, content(kSize, 2));
         }},
        {"a partial cut to 4 MiB starts over",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             // Chunks 0 and 1 are still whole at this size, but the row for the chunk at 6 MiB now
             // describes bytes beyond the end of the file.
             std::filesystem::resize_file(t.out, 4 * MiB);
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
         }},
        {"a partial cut to one byte starts over",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             std::filesystem::resize_file(t.out, 1);
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
         }},
        {"a weak ETag records nothing and validates nothing",
         [&](DownloadIdentity &t) {
             // W/ marks a weak validator, which does not promise identical bytes and so cannot
             // vouch for joining ranges. No Last-Modified is sent either, so nothing else could
             // take its place.
             t.serve("/f", Served{v1, "W/\"w1\"", "", true});
             // leavePartial does not fit here: it waits for three rows and expects them, while
             // this row expects none to be recorded.
             t.setHook([](const RecordedRequest &request, Response &response) {
                 if (request.header("Range") != kChunk2) return false;
                 response = Response::text(500, "broken");
                 return true;
             });
             e2e::Record first;
             t.download(first, t.out);
             t.setHook(nullptr);
             t.expectError(first, ORVI_CHUNK_RETRY_FAILED);
             EXPECT_EQ(t.rows(t.out), 0);
             t.takeLog();
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
             const std::vector<std::string> seen = t.takeLog();
             ASSERT_FALSE(seen.empty());
             // A resume would open with a HEAD; a first request for chunk 0 shows that the run
             // began afresh.
             EXPECT_EQ(seen.front(), "GET bytes=0-2097151") << "no resume";
         }},
        {"a server that drops its ETag while the file shrinks: no stale tail",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             // The new file ends at 5242880 bytes, while the partial reaches to 6295777. The old
             // chunk at 6 MiB must go, or the result would be too long.
             t.serve("/f", Served{content(5 * MiB, 3), "", "Sat, 01 Jan 2022 00:00:00 GMT", true});
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, content(5 * MiB, 3));
         }},
        {"Last-Modified and the length validate a resume without an ETag",
         [&](DownloadIdentity &t) {
             // Must come before leavePartial, so that the rows are recorded with Last-Modified as
             // their validator and not with the ETag from SetUp.
             t.serve("/f", Served{v1, "", "Sat, 01 Jan 2022 00:00:00 GMT", true});
             t.leavePartial(t.out);
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
             EXPECT_EQ(t.takeLog(), (std::vector<std::string>{"HEAD ", "GET " + kChunk2}));
         }},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // Each row on a fresh engine, database, folder and resource.
        DownloadIdentityTable t;
        // GoogleTest does not drive this object, so SetUp and TearDown are called by hand. An
        // ASSERT inside a row returns from its lambda alone, so TearDown still runs after it.
        t.SetUp();
        row.run(t);
        t.TearDown();
        // A fatal failure ends the table, while a failed EXPECT lets the remaining rows run.
        if (HasFatalFailure()) return;
    }
}

TEST_F(DownloadIdentity, EveryAnswerMustDescribeTheSameFileAndItsRange) {
    const std::string v1 = content(kSize, 1);
    const std::vector<Row> table = {
        {"the file changes on the server after some chunks: 31, and a rerun starts over",
         [&](DownloadIdentity &t) {
             // Shared with the hook: a late request may still run it after the row.
             auto chunks = std::make_shared<std::atomic<int>>(0);
             t.setHook([&t, chunks](const RecordedRequest &request, Response &response) {
                 // From the third range request on, other bytes under a new ETag.
                 if (request.header("Range").empty() || ++*chunks < 3) return false;
                 // Switches the resource for later requests and for the rerun. The answer in hand
                 // was built from the old copy, so it is replaced separately below.
                 t.serve("/f", Served{content(kSize, 4), "\"v2\"", "", true});
                 response = Response::text(200, content(kSize, 4), "application/octet-stream");
                 response.ranges = true;
                 response.headers.push_back({"ETag", "\"v2\""});
                 return true;
             });
             e2e::Record first;
             t.download(first, t.out);
             t.setHook(nullptr);
             t.expectError(first, ORVI_FILE_CHANGED);
             // Rows and partial must both be gone: chunks of version 1 may already have been
             // written, and a rerun must not join them to version 2.
             EXPECT_EQ(t.rows(t.out), 0);
             EXPECT_FALSE(e2e::fileExists(t.out));
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, content(kSize, 4));
         }},
        {"without an ETag a changed Last-Modified is a change",
         [&](DownloadIdentity &t) {
             t.serve("/f", Served{v1, "", "Sat, 01 Jan 2022 00:00:00 GMT", true});
             // Shared with the hook: a late request may still run it after the row.
             auto chunks = std::make_shared<std::atomic<int>>(0);
             t.setHook([&t, chunks](const RecordedRequest &request, Response &response) {
                 // A HEAD is not counted, because the empty Range ends the test first. Range
                 // request 1 gets the old file, and requests from number 2 on get the changed one.
                 if (request.header("Range").empty() || ++*chunks < 2) return false;
                 // Version 5 has the same length as the original, so the date is the one header
                 // that gives the change away.
                 response = Response::text(200, content(kSize, 5), "application/octet-stream");
                 response.ranges = true;
                 response.headers.push_back({"Last-Modified", "Sun, 02 Jan 2022 00:00:00 GMT"});
                 return true;
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_FILE_CHANGED);
         }},
        {"a chunk answer with a content encoding that was not asked for",
         [&](DownloadIdentity &t) {
             t.setHook([](const RecordedRequest &request, Response &response) {
                 // Adds a header to an otherwise correct answer, so the encoding is the sole
                 // reason to refuse it.
                 if (request.header("Range") == kChunk2) response.headers.push_back({"Content-Encoding", "gzip"});
                 return false;
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_DOWNLOAD_FAILED);
             // Accepts a missing file as well as an incomplete one; what must not happen is a
             // full, correct file next to a reported error.
             EXPECT_FALSE(e2e::fileExists(t.out) && readFile(t.out) == v1);
         }},
        {"a chunk answer that covers less than its range",
         [&](DownloadIdentity &t) {
             t.setHook([&](const RecordedRequest &request, Response &response) {
                 if (request.header("Range") != kChunk2) return false;
                 response = Response();
                 response.status = 206;
                 // 1 MiB from 4194304 ends at 5242879, so the body agrees with its own
                 // Content-Range but covers half of the 2 MiB asked for. The error must come from
                 // comparing the answer with the request.
                 response.body = v1.substr(4 * MiB, MiB);
                 response.headers = {{"ETag", "\"v1\""},
                                     {"Content-Range", "bytes 4194304-5242879/" + std::to_string(kSize)}};
                 return true;
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_INVALID_BYTE_RANGE);
         }},
        {"a chunk whose body ends before its range does",
         [&](DownloadIdentity &t) {
             t.setHook([&](const RecordedRequest &request, Response &response) {
                 if (request.header("Range") != kChunk2) return false;
                 response = Response();
                 // Sent as raw text because the headers contradict each other: Content-Range
                 // promises 2097152 bytes and Content-Length 1000. The range matches the request,
                 // so the shortfall shows in the number of bytes received.
                 response.raw = "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 4194304-6291455/" +
                                std::to_string(kSize) + "\r\nContent-Length: 1000\r\n\r\n" + v1.substr(4 * MiB, 1000);
                 return true;
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_NOT_ENOUGH_DATA);
         }},
        {"a total that cannot be stored fails at once",
         [&](DownloadIdentity &t) {
             t.setHook([&](const RecordedRequest &request, Response &response) {
                 response = Response();
                 response.status = 206;
                 response.body = v1.substr(0, 2 * MiB);
                 // This total still fits an unsigned 64-bit number but exceeds the signed maximum
                 // of 9223372036854775807. The range and the body are correct, so the total alone
                 // must cause the error.
                 response.headers = {{"ETag", "\"v1\""}, {"Content-Range", "bytes 0-2097151/18446744073709551000"}};
                 return !request.header("Range").empty();
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_TOO_MUCH_DATA);
         }},
        {"a huge total makes no list of its chunks",
         [&](DownloadIdentity &t) {
             // 2^62 bytes in 2 MiB chunks: the ranges are made as they are handed out.
             t.setHook([&](const RecordedRequest &request, Response &response) {
                 const std::string range = request.header("Range");
                 response = Response();
                 if (range == "bytes=0-2097151") {
                     response.status = 206;
                     response.body = v1.substr(0, 2 * MiB);
                     // 2^62 divided by 2^21 is 2^41, about 2.2 million million chunks; a list of
                     // them would not fit in memory. The total is still a valid signed 64-bit
                     // number, so the run gets past the first answer.
                     response.headers = {{"ETag", "\"v1\""}, {"Content-Range", "bytes 0-2097151/4611686018427387904"}};
                 } else {
                     // Refuses the ranges after the first, which lets the run end with a chunk
                     // error instead of going on through the huge total.
                     response = Response::text(500, "no");
                 }
                 return true;
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_CHUNK_RETRY_FAILED);
         }},
        {"a server that ignores Range: the whole body completes",
         [&](DownloadIdentity &t) {
             t.serve("/f", Served{v1, "\"v1\"", "", false});
             e2e::Record r;
             // The default mode still asks for a range first, because makeEngine sets
             // chunkedDownloadsByDefault.
             t.download(r, t.out, "/f", ORVI_CHUNKING_DEFAULT);
             t.expectExact(r, t.out, v1);
             // A single request: the 200 answer to the range request already carries the whole
             // file, so nothing more is fetched.
             EXPECT_EQ(t.takeLog(), (std::vector<std::string>{"GET bytes=0-2097151"}));
         }},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        DownloadIdentityTable t;
        t.SetUp();
        row.run(t);
        t.TearDown();
        if (HasFatalFailure()) return;
    }
}

TEST_F(DownloadIdentity, AFailedRunKeepsWhatItHadAndWritersDoNotMeet) {
    const std::string v1 = content(kSize, 1);
    const std::vector<Row> table = {
        {"a HEAD answered 503 keeps the partial; the next run fetches only the missing chunk",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             t.setHook([](const RecordedRequest &request, Response &response) {
                 if (request.method != "HEAD") return false;
                 response = Response::text(503, "busy");
                 return true;
             });
             e2e::Record failed;
             t.download(failed, t.out);
             t.setHook(nullptr);
             EXPECT_EQ(failed.errors, 1);
             // A 503 says nothing about whether the file changed, so it is no reason to discard
             // the three recorded chunks.
             EXPECT_EQ(t.rows(t.out), 3);
             t.takeLog();
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
             EXPECT_EQ(t.takeLog(), (std::vector<std::string>{"HEAD ", "GET " + kChunk2}));
         }},
        {"a HEAD answered 405 resumes through the first range GET",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             t.setHook([](const RecordedRequest &request, Response &response) {
                 if (request.method != "HEAD") return false;
                 // With HEAD refused, the validator has to come from a range GET instead.
                 response = Response::text(405, "no HEAD here");
                 return true;
             });
             e2e::Record r;
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
             // Chunk 0 is fetched again although its row exists, because its answer also serves to
             // check the validator. Chunks 1 and 3 are kept.
             EXPECT_EQ(t.takeLog(), (std::vector<std::string>{"HEAD ", "GET bytes=0-2097151", "GET " + kChunk2}));
         }},
        {"a retried range GET after a refused HEAD keeps the partial",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             auto firstGets = std::make_shared<std::atomic<int>>(0);
             t.setHook([&v1, firstGets](const RecordedRequest &request, Response &response) {
                 if (request.method == "HEAD") {
                     response = Response::text(405, "no HEAD here");
                     return true;
                 }
                 // Lets the retry through: the counter rises just for chunk 0, and from its second
                 // request on the normal answer is sent.
                 if (request.header("Range") != "bytes=0-2097151" || ++*firstGets > 1) return false;
                 // The first answer checks out, then its body is cut short.
                 response = Response();
                 response.status = 206;
                 response.body = v1.substr(0, 2 * MiB);
                 response.headers = {{"ETag", "\"v1\""},
                                     {"Content-Range", "bytes 0-2097151/" + std::to_string(kSize)}};
                 // Cuts the body after 1000 of 2097152 bytes. The headers have validated the
                 // partial by then, so the failure falls between validation and the end of the
                 // chunk.
                 response.closeAfter = 1000;
                 return true;
             });
             e2e::Record r;
             // Set before the download starts, because the retry callback may need it while the
             // run is under way.
             r.retryAnswer = 1;
             t.download(r, t.out);
             t.setHook(nullptr);
             t.expectExact(r, t.out, v1);
             // The second request for chunk 0 is the retry. Chunks 1 and 3 are absent, so the
             // failed attempt did not cost the partial its rows.
             EXPECT_EQ(t.takeLog(), (std::vector<std::string>{"HEAD ", "GET bytes=0-2097151", "GET bytes=0-2097151",
                                                              "GET " + kChunk2}));
         }},
        {"rows that cannot be removed are never trusted: the run fails and touches nothing",
         [&](DownloadIdentity &t) {
             t.leavePartial(t.out);
             // The three rows now describe a file that no longer exists, so a new run has to
             // remove them before it writes.
             ASSERT_EQ(std::remove(t.out.c_str()), 0);
             // Another connection holds the write lock for the whole run: no row can be removed.
             sqlite3 *db = nullptr;
             ASSERT_EQ(sqlite3_open(orvitest::resumeDbPath(t.dataDir.path()).c_str(), &db), SQLITE_OK);
             // An exclusive transaction keeps other connections from writing to the database until
             // the COMMIT below, after the run has ended.
             ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
             e2e::Record failed;
             t.download(failed, t.out);
             sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             t.expectError(failed, ORVI_RESUME_FAILED);
             // Bytes written while the old rows stand would be dangerous: a later run could take
             // chunks 0, 1 and 3 as present when they are not.
             EXPECT_EQ(e2e::fileSize(t.out), 0u) << "nothing written under the old rows";
             e2e::Record r;
             // With the lock released the stale rows can be removed, and the same download
             // succeeds.
             t.download(r, t.out);
             t.expectExact(r, t.out, v1);
         }},
        {"a second download of the same path fails with 34 and leaves the first alone",
         [&](DownloadIdentity &t) {
             t.setHook([](const RecordedRequest &, Response &response) {
                 // Slows down each body so that the first download is still running when the
                 // second and third try its path.
                 response.delayBeforeBody = 300ms;
                 return false;
             });
             e2e::Record first, second, third;
             unsigned id = 0;
             // Calls the interface directly because download() would wait for the end, and the
             // first run must stay open.
             ASSERT_EQ(orviDownload(t.handle, t.server.url("/f").c_str(), t.out.c_str(), ORVI_CHUNKING_ALWAYS, 0,
                                    &first, &id),
                       ORVI_SUCCESS);
             // Once a request has reached the server the first run is under way, so the second one
             // cannot win the path by starting earlier.
             ASSERT_TRUE(t.server.waitForHeads(1, 10s));
             t.download(second, t.out);
             t.expectError(second, ORVI_FILE_LOCKED);
             // An engine of its own, as another process would have.
             orvi_handle other = t.makeEngine();
             ASSERT_NE(other, nullptr);
             // Shares the data folder and the path but not the engine, so a check inside one
             // engine's memory would not be enough to refuse it.
             t.download(third, t.out, "/f", ORVI_CHUNKING_ALWAYS, other);
             orviDestroy(&other);
             t.expectError(third, ORVI_FILE_LOCKED);
             ASSERT_TRUE(first.waitFinal(60s));
             // The refused writers must not have truncated, removed or overwritten the file while
             // the first was writing.
             t.expectExact(first, t.out, v1);
         }},
        {"a path that cannot resume records no rows and removes its file on failure",
         [&](DownloadIdentity &t) {
             // Without the "._ovtmp" ending a partial has no use for a later run, so a failure
             // must leave neither rows nor a file.
             const std::string plain = t.dir.path() + "/plain.bin";
             t.setHook([](const RecordedRequest &request, Response &response) {
                 if (request.header("Range") != kChunk2) return false;
                 response = Response::text(500, "broken");
                 return true;
             });
             e2e::Record r;
             t.download(r, plain);
             EXPECT_EQ(r.errors, 1);
             EXPECT_EQ(t.rows(plain), 0);
             EXPECT_FALSE(e2e::fileExists(plain));
         }},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        DownloadIdentityTable t;
        t.SetUp();
        row.run(t);
        t.TearDown();
        if (HasFatalFailure()) return;
    }
}

TEST_F(DownloadIdentity, OutputsThatAreNoRegularFiles) {
    const std::string v1 = content(kSize, 1);
    const std::vector<Row> table = {
        {"a symbolic link at the partial's path is not followed",
         [&](DownloadIdentity &t) {
             const std::string victim = t.dir.path() + "/victim.txt";
             { std::ofstream(victim) << "keep me"; }
             // A writer that followed the link would overwrite victim.txt, a file the caller never
             // named.
             std::filesystem::create_symlink(victim, t.out);
             e2e::Record r;
             t.download(r, t.out);
             t.expectError(r, ORVI_INVALID_OUTPUT_FILE);
             EXPECT_NE(r.errorText.find("symbolic link"), std::string::npos) << r.errorText;
             EXPECT_EQ(readFile(victim), "keep me");
             // The link itself must survive too: the download may not remove it and put a file of
             // its own there.
             EXPECT_TRUE(std::filesystem::is_symlink(t.out));
         }},
        {"a FIFO takes the bytes in order and stays",
         [&](DownloadIdentity &t) {
             const std::string fifo = t.dir.path() + "/pipe._ovtmp";
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             std::string received;
             // Opening a FIFO normally blocks until the other end is open as well, so reading and
             // downloading need separate threads.
             std::thread reader([&] {
                 std::ifstream in(fifo, std::ios::binary);
                 std::ostringstream all;
                 all << in.rdbuf();
                 received = all.str();
             });
             e2e::Record r;
             t.download(r, fifo);
             // The reader ends when the writing side closes. Joining before received is read also
             // keeps the two threads from using the string at once.
             reader.join();
             EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
             // A pipe cannot seek, so four chunks written in order of arrival would come out
             // shuffled here.
             EXPECT_TRUE(received == v1) << received.size();
             EXPECT_TRUE(isFifo(fifo));
             // Bytes that went into a pipe cannot be found again, so no rows may be recorded even
             // though the name ends in "._ovtmp".
             EXPECT_EQ(t.rows(fifo), 0);
         }},
        {"a failed download to a FIFO leaves it in place",
         [&](DownloadIdentity &t) {
             const std::string fifo = t.dir.path() + "/failing._ovtmp";
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             t.setHook([](const RecordedRequest &, Response &response) {
                 response.resetAfter = 100000;  // the connection is cut in the middle of the body
                 return false;
             });
             // Drains the pipe, whose buffer is limited, so that the writer does not block; what
             // was read is thrown away.
             std::thread reader([&] {
                 std::ifstream in(fifo, std::ios::binary);
                 std::ostringstream all;
                 all << in.rdbuf();
             });
             e2e::Record r;
             t.download(r, fifo);
             reader.join();
             EXPECT_EQ(r.errors, 1);
             // Cleaning up after a failure may delete a regular file, but not a pipe that existed
             // before the download.
             EXPECT_TRUE(isFifo(fifo));
         }},
        {"/dev/null is written and stays a device",
         [&](DownloadIdentity &t) {
             struct stat st;
             // Some environments have no such device, and the row then passes without checking
             // anything.
             if (::stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) {
                 std::printf("no /dev/null character device: row skipped\n");
                 return;
             }
             e2e::Record r;
             t.download(r, "/dev/null");
             EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
             ASSERT_EQ(::stat("/dev/null", &st), 0);
             // A download that removed the path or renamed a file over it would leave no character
             // device here. The bytes themselves are discarded, so there is no content to compare.
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        DownloadIdentityTable t;
        t.SetUp();
        row.run(t);
        t.TearDown();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
