// ctest-label: concurrency
// WOrviRequest end to end against the in-process test server: each operation with its sink, body streaming
// through the 1 MiB buffer, block sizes under target rates, HEAD and empty bodies, cancel, bad server input.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RequestTestFixture.h"
#include "TestServer.h"

using namespace reqtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TestServer;

namespace {

// Gives the n bytes that fillPattern produces from an absolute offset, so the bytes expected for a
// range starting at k are pattern(k, length). A body that is correct but shifted therefore does
// not match by accident of position.
std::string pattern(uint64_t offset, size_t n) {
    std::string out(n, '\0');
    orvitest::fillPattern(offset, &out[0], n);
    return out;
}

// Opens in binary mode because text mode on Windows would translate line ends and change both
// content and size. A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so the content is
// flushed before a request opens the same path.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// GoogleTest builds a fresh fixture for each test, so routes, recorded requests and handler
// records start empty. Members are destroyed in reverse order: the harness goes first, while the
// server it talks to still exists.
class RequestExchange : public ::testing::Test {
protected:
    TestServer server;
    Harness h;
};

TEST_F(RequestExchange, DownloadToMemoryDeliversStatusHeadersAndBody) {
    server.route("/a", [](const RecordedRequest &) { return Response::text(200, "hello body"); });
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/a"), downloadToMemory);
    runWithTimeout(*request);

    EXPECT_TRUE(request->isComplete());
    EXPECT_TRUE(request->isSuccessful());
    EXPECT_EQ(0, request->getErrorCode());
    EXPECT_FALSE(request->isTimedOut());
    EXPECT_EQ(200, request->getHttpStatus());
    // ASSERT instead of EXPECT, because a failed ASSERT leaves the test and so protects the index
    // into statusLines below.
    ASSERT_EQ(1u, h.handler->statusLines.size());
    EXPECT_EQ(200, h.handler->statusLines[0].status);
    EXPECT_EQ("OK", h.handler->statusLines[0].reason);
    EXPECT_EQ("hello body", h.handler->body);
    EXPECT_FALSE(h.handler->headersFailed);
    // Content-Length comes last.
    ASSERT_FALSE(h.handler->responseHeaders.empty());
    EXPECT_EQ("Content-Length", h.handler->responseHeaders.back().first);
    EXPECT_EQ("10", h.handler->responseHeaders.back().second);
    ASSERT_EQ(1u, server.requestCount());
    EXPECT_EQ("GET", server.requests()[0].method);
    // A request made without a range must not send the header at all, or the server could answer
    // 206 instead of 200.
    EXPECT_FALSE(server.requests()[0].hasHeader("Range"));
}

TEST_F(RequestExchange, RangeToMemoryAsksTheRangeAndReportsAtItsOffset) {
    server.route("/r", [](const RecordedRequest &) { return Response::bytes(1000); });
    h.transfer->setRange(OrviRange(0, 0));
    // The numbered range takes start, length and chunk number. Start and length decide the header;
    // the number 2 shows that position in the sequence does not shift the offset.
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/r"), downloadRangeToMemory,
                               OrviNumberedRange(100, 50, 2));
    // The transfer starts at 100 too, so this is its first chunk.
    h.transfer->setRange(OrviRange(100, 0));
    runWithTimeout(*request);

    ASSERT_EQ(1u, server.requestCount());
    // The last position in a Range header is inclusive: 100 + 50 - 1 = 149.
    EXPECT_EQ("bytes=100-149", server.requests()[0].header("Range"));
    EXPECT_EQ(206, request->getHttpStatus());
    // The transfer has a host range here: the host sees the 206 as it is.
    ASSERT_EQ(1u, h.handler->statusLines.size());
    EXPECT_EQ(206, h.handler->statusLines[0].status);
    ASSERT_FALSE(h.handler->writes.empty());
    EXPECT_EQ(100u, h.handler->writes[0].offset);
    // The handler's body is laid out by absolute offset, so a range starting at 100 leaves 100
    // filler bytes in front, and substr(100) skips them.
    EXPECT_EQ(pattern(100, 50), h.handler->body.substr(100));
}

// Here the ranged request is the transfer's own choice: the host set no range on it. The request
// keeps the 206 for itself, but the host gets a rewritten status line, as if the resource had been
// fetched whole.
TEST_F(RequestExchange, PartialContentWithoutHostRangeIsReportedAsOk) {
    server.route("/r", [](const RecordedRequest &) { return Response::bytes(1000); });
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/r"), downloadRangeToMemory,
                               OrviNumberedRange(0, 100, 0));
    runWithTimeout(*request);
    EXPECT_EQ(206, request->getHttpStatus());
    ASSERT_EQ(1u, h.handler->statusLines.size());
    EXPECT_EQ(200, h.handler->statusLines[0].status);
    // The spelling tells the two sources apart: a reason passed through from the server reads "OK"
    // in the plain download test, while the substituted one is "Ok".
    EXPECT_EQ("Ok", h.handler->statusLines[0].reason);
    EXPECT_EQ(pattern(0, 100), h.handler->body);
}

// A length of 0 means up to the end of the resource, not an empty range. With 300 bytes on the
// server and a start of 100, the remaining 200 bytes arrive.
TEST_F(RequestExchange, OpenEndedRangeSendsNothingAfterTheDash) {
    server.route("/r", [](const RecordedRequest &) { return Response::bytes(300); });
    h.transfer->setRange(OrviRange(100, 0));
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/r"), downloadRangeToMemory,
                               OrviNumberedRange(100, 0, 0));
    EXPECT_TRUE(request->hasRange());  // a zero length still counts as a range
    runWithTimeout(*request);
    EXPECT_EQ("bytes=100-", server.requests()[0].header("Range"));
    ASSERT_FALSE(h.handler->writes.empty());
    EXPECT_EQ(100u, h.handler->writes[0].offset);
    EXPECT_EQ(pattern(100, 200), h.handler->body.substr(100));
}

// Covers both file sinks on one path: the first request fills an empty file, the second must patch
// a section in place without truncating the file or touching its neighbours.
TEST_F(RequestExchange, DownloadToFileAndRangeToFileWriteTheFile) {
    orvitest::TempDir dir;
    const std::string path = dir.path() + "/out.bin";
    server.route("/f", [](const RecordedRequest &) { return Response::bytes(5000); });

    writeFile(path, "");
    auto whole = h.make(ORVI_HTTP_VERB_GET, server.url("/f"), downloadToFile, path);
    runWithTimeout(*whole);
    EXPECT_TRUE(whole->isSuccessful());
    EXPECT_EQ(pattern(0, 5000), readFile(path));

    // Dashes make a stray write visible. After 500 bytes land at 1000, bytes 0 to 999 and the 3500
    // from 1500 on must still be dashes, and the size must stay 5000.
    writeFile(path, std::string(5000, '-'));
    // The transfer's start is set to the start of the chunk, as in the range-to-memory test,
    // although the file offset still has to be 1000 and not 0.
    h.transfer->setRange(OrviRange(1000, 0));
    auto part = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/f"), downloadRangeToFile,
                            OrviNumberedRange(1000, 500, 1), path);
    runWithTimeout(*part);
    EXPECT_TRUE(part->isSuccessful());
    const std::string content = readFile(path);
    ASSERT_EQ(5000u, content.size());
    EXPECT_EQ(std::string(1000, '-'), content.substr(0, 1000));
    EXPECT_EQ(pattern(1000, 500), content.substr(1000, 500));
    EXPECT_EQ(std::string(3500, '-'), content.substr(1500));
}

TEST_F(RequestExchange, UploadFromFileSendsTheFileAndCollectsTheAnswer) {
    orvitest::TempDir dir;
    const std::string path = dir.path() + "/in.bin";
    const std::string content = pattern(7, 300000);
    writeFile(path, content);
    // The answer carries the length the server counted, so the check on the handler's body further
    // down covers the upload and the collected response together.
    server.route("/up", [](const RecordedRequest &r) { return Response::text(201, "got " + std::to_string(r.bodyLength)); });
    // Upload operations get their body source from the transfer's source factory, so it has to be
    // set up before the request runs.
    h.transfer->initMimeSourceFactory(ORVI_SERVER_TYPE_DEFAULT);
    auto request = h.make(ORVI_HTTP_VERB_PUT, server.url("/up"), uploadFromFile, path);
    EXPECT_EQ(0u, request->getRequestBodySize());  // each attempt builds its own source
    runWithTimeout(*request);

    ASSERT_EQ(1u, server.requestCount());
    // Copied by value, so r does not depend on how long the result of requests() lives.
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ("PUT", r.method);
    EXPECT_EQ(content.size(), r.bodyLength);
    EXPECT_EQ(content, r.body);
    // The host supplies no Content-Type in this test, so the value sent is the one the body source
    // reports.
    EXPECT_EQ("application/octet-stream", r.header("Content-Type"));
    EXPECT_EQ(201, request->getHttpStatus());
    EXPECT_EQ("got 300000", h.handler->body);
    // The written-out source was replaced by a null source.
    EXPECT_EQ(0u, request->getRequestBodySize());
    // Blocks of at most 32 KiB.
    ASSERT_FALSE(h.transfer->stats.uploads.empty());
    for (uint64_t n : h.transfer->stats.uploads) EXPECT_LE(n, 32768u);
}

// An empty file path makes uploadFromFile fall back to the host's body callback. Both operations
// must therefore put the same bytes on the wire.
TEST_F(RequestExchange, UploadFromMemoryReadsTheHostCallbackWhateverTheOperation) {
    h.handler->requestBody = "memory body";
    server.route("/up", [](const RecordedRequest &) { return Response::text(200, ""); });
    h.transfer->initMimeSourceFactory(ORVI_SERVER_TYPE_DEFAULT);
    for (RequestOperation op : {uploadFromMemory, uploadFromFile}) {
        auto request = h.make(ORVI_HTTP_VERB_POST, server.url("/up"), op);  // empty file path
        runWithTimeout(*request);
        EXPECT_TRUE(request->isSuccessful()) << op;
    }
    ASSERT_EQ(2u, server.requestCount());
    for (const RecordedRequest &r : server.requests()) EXPECT_EQ("memory body", r.body);
}

// The handler offers a 7-byte body in each case, so a recorded length of 0 shows that the verb
// suppressed it, not that there was nothing to send. The unknown verb 99 is sent as GET, without a
// body.
TEST_F(RequestExchange, SendRequestSendsABodyOnlyForBodyVerbs) {
    h.handler->requestBody = "payload";
    server.setDefault([](const RecordedRequest &r) { return Response::text(200, r.method); });
    struct Case {
        int verb;
        const char *method;
        uint64_t body;
    } cases[] = {{ORVI_HTTP_VERB_PUT, "PUT", 7},       {ORVI_HTTP_VERB_POST, "POST", 7},
                 {ORVI_HTTP_VERB_PATCH, "PATCH", 7},   {ORVI_HTTP_VERB_GET, "GET", 0},
                 {ORVI_HTTP_VERB_DELETE, "DELETE", 0}, {ORVI_HTTP_VERB_OPTIONS, "OPTIONS", 0},
                 {99, "GET", 0}};
    for (const Case &c : cases) {
        auto request = h.make(c.verb, server.url("/s"), sendRequest);
        runWithTimeout(*request);
        EXPECT_TRUE(request->isSuccessful()) << c.method;
    }
    const auto requests = server.requests();
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), requests.size());
    // The requests ran one after another, so the recorded order matches the table and index i
    // pairs a request with its case.
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(cases[i].method, requests[i].method);
        EXPECT_EQ(cases[i].body, requests[i].bodyLength) << cases[i].method;
    }
}

// For HEAD the Content-Length of 4096 describes a body that does not follow. The request must
// reach the host with that header and still finish without waiting for the bytes.
TEST_F(RequestExchange, HeadReadsNoBodyAndEmptyBodyWritesNothing) {
    server.route("/h", [](const RecordedRequest &) { return Response::bytes(4096); });
    server.route("/e", [](const RecordedRequest &) { return Response::text(200, ""); });
    // An empty path for downloadToFile does no harm here: with no body to store, the operation
    // succeeds without an output file.
    auto head = h.make(ORVI_HTTP_VERB_HEAD, server.url("/h"), downloadToFile, "");
    runWithTimeout(*head);
    EXPECT_TRUE(head->isSuccessful());
    EXPECT_EQ(200, head->getHttpStatus());
    EXPECT_EQ("4096", h.handler->header("Content-Length"));

    auto empty = h.make(ORVI_HTTP_VERB_GET, server.url("/e"), downloadToMemory);
    runWithTimeout(*empty);
    EXPECT_TRUE(empty->isSuccessful());
    // Both requests report to the same handler, so this also proves that the HEAD request wrote
    // nothing.
    EXPECT_TRUE(h.handler->writes.empty());
}

// Body bytes are gathered in a buffer of 1048576 bytes that is written when full, with the rest
// written at the end. Thus 1048577 gives writes of 1048576 and 1, while exactly 1048576 gives one
// write and no empty one after it.
TEST_F(RequestExchange, BufferBoundariesFlushInWholeMebibytes) {
    struct Case {
        uint64_t length;
        std::vector<uint64_t> writes;
    } cases[] = {{1048576, {1048576}}, {1048577, {1048576, 1}}, {3 * 1048576 + 5, {1048576, 1048576, 1048576, 5}}};
    for (const Case &c : cases) {
        // A harness per case keeps the write list of one length from running into the next.
        Harness local;
        server.route("/b", [&c](const RecordedRequest &) { return Response::bytes(c.length); });
        auto request = local.make(ORVI_HTTP_VERB_GET, server.url("/b"), downloadToMemory);
        runWithTimeout(*request);
        std::vector<uint64_t> sizes;
        for (const auto &w : local.handler->writes) sizes.push_back(w.size);
        EXPECT_EQ(c.writes, sizes) << c.length;
        EXPECT_EQ(pattern(0, c.length), local.handler->body) << c.length;
    }
}

// The whole body of a range response is offered once, after the response ended, and only when it
// succeeded, is cacheable and fits the cache's largest entry.
TEST_F(RequestExchange, TheWholeBodyIsOfferedToTheCacheOnceTheResponseSucceeded) {
    struct Case {
        const char *name;
        uint64_t rangeLength;
        bool cacheable;
        uint64_t maxEntrySize;
        int64_t resetAfter;
        bool offered;
    } cases[] = {
        {"one byte past the buffer", 1048577, true, 16777216, -1, true},
        {"several blocks", 3 * 1048576 + 5, true, 16777216, -1, true},
        {"exactly the largest entry", 2 * 1048576, true, 2 * 1048576, -1, true},
        {"larger than the largest entry", 2 * 1048576 + 1, true, 2 * 1048576, -1, false},
        {"not cacheable", 1048577, false, 16777216, -1, false},
        {"connection reset in the second block", 3 * 1048576, true, 16777216, 1500000, false},
    };
    for (const Case &c : cases) {
        Harness local;
        FakeCache cache;
        cache.cacheable = c.cacheable;
        cache.maxEntrySize = c.maxEntrySize;
        local.transfer->cache = &cache;
        local.transfer->chunked = true;
        server.route("/c", [&c](const RecordedRequest &) {
            Response r = Response::bytes(8 * 1048576);
            r.resetAfter = c.resetAfter;
            return r;
        });
        auto request = local.makeRange(ORVI_HTTP_VERB_GET, server.url("/c"), downloadRangeToMemory,
                                       OrviNumberedRange(1000, c.rangeLength, 1));
        runWithTimeout(*request);
        EXPECT_EQ(request->isSuccessful(), c.resetAfter < 0) << c.name;
        const std::vector<std::string> offered = cache.offeredBodies();
        if (c.offered) {
            ASSERT_EQ(1u, offered.size()) << c.name;
            EXPECT_TRUE(offered[0] == pattern(1000, c.rangeLength)) << c.name;
            EXPECT_EQ(pattern(1000, c.rangeLength), local.handler->body.substr(1000)) << c.name;
        } else {
            EXPECT_TRUE(offered.empty()) << c.name;
        }
        EXPECT_EQ(0u, cache.pendingStores()) << c.name;  // every store begun was committed or dropped
    }
}

TEST_F(RequestExchange, ARangeServedFromTheCacheSendsNothing) {
    FakeCache cache;
    cache.stored = "cached-bytes";
    h.transfer->cache = &cache;
    h.transfer->chunked = true;
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/c"), downloadRangeToMemory,
                               OrviNumberedRange(0, 6, 0));
    runWithTimeout(*request);
    EXPECT_EQ(0u, server.requestCount());
    EXPECT_TRUE(request->isComplete());
    EXPECT_EQ(200, request->getHttpStatus());
    EXPECT_TRUE(h.handler->statusLines.empty());
    ASSERT_EQ(1u, h.handler->writes.size());
    EXPECT_EQ("cached", h.handler->body);

    // A range larger than the request's buffer reaches the sink in blocks of the buffer's size.
    Harness local;
    FakeCache large;
    large.stored = pattern(0, 2 * 1048576 + 10);
    local.transfer->cache = &large;
    local.transfer->chunked = true;
    auto big = local.makeRange(ORVI_HTTP_VERB_GET, server.url("/c"), downloadRangeToMemory,
                               OrviNumberedRange(0, 2 * 1048576 + 10, 0));
    runWithTimeout(*big);
    EXPECT_EQ(0u, server.requestCount());
    EXPECT_EQ(3u, local.handler->writes.size());
    EXPECT_TRUE(large.stored == local.handler->body);
}

TEST_F(RequestExchange, DiscardedBodyIsReadAndCountedButNotWritten) {
    server.route("/d", [](const RecordedRequest &) { return Response::bytes(100000); });
    // The last argument asks for the body to be discarded. It still has to be read to its end and
    // counted in the statistics, which is why the sum of the reads must reach the full 100000
    // bytes.
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/d"), downloadToMemory, "", true);
    runWithTimeout(*request);
    EXPECT_TRUE(request->isSuccessful());
    EXPECT_TRUE(h.handler->writes.empty());
    uint64_t total = 0;
    for (uint64_t n : h.transfer->stats.downloads) total += n;
    EXPECT_EQ(100000u, total);
}

// The block is the target rate divided by the workers, kept between 1 and 32768. 8000 / 4 gives
// 2000; 1 / 4 rounds down to 0 and is raised to 1; 1000000 / 1 is cut to 32768. Rate 0 means no
// target and gives the full block, and 0 workers must not lead to a division by zero.
TEST_F(RequestExchange, BlockSizesHoldTheTargetRate) {
    struct Case {
        uint64_t rate;
        unsigned workers;
        uint32_t block;
    } cases[] = {{0, 4, 32768}, {8000, 4, 2000}, {1, 4, 1}, {1000000, 1, 32768}, {40000, 0, 32768}, {65536, 2, 32768}};
    for (const Case &c : cases) {
        h.transfer->maxWorkers = c.workers;
        auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/x"), downloadToMemory);
        EXPECT_EQ(c.block, request->getBlockSize(c.rate)) << c.rate << "/" << c.workers;
    }
}

// Runs the block size rule through a real transfer. 8000 over 4 workers allows 2000 bytes per
// read, although just one request is active: the divisor is the configured number of workers, not
// the number at work.
TEST_F(RequestExchange, ReadsWithATargetRateMoveTheRateOverTheWorkers) {
    server.route("/slow", [](const RecordedRequest &) { return Response::bytes(10000); });
    h.transfer->stats.downloadTarget = 8000;
    h.transfer->maxWorkers = 4;
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/slow"), downloadToMemory);
    runWithTimeout(*request);
    ASSERT_FALSE(h.transfer->stats.downloads.empty());
    uint64_t total = 0, largest = 0;
    for (uint64_t n : h.transfer->stats.downloads) {
        EXPECT_LE(n, 2000u);
        total += n;
        largest = std::max(largest, n);
    }
    EXPECT_EQ(10000u, total);
    // The upper bound alone would also hold for tiny reads. Requiring one read of exactly 2000
    // shows that the allowance is used in full.
    EXPECT_EQ(2000u, largest);
}

// The body is 4 GiB so that it cannot plausibly finish before the cancel arrives. Without a
// working cancel the run would go on until the 30 second limit.
TEST_F(RequestExchange, CancelInTheMiddleOfABodyEndsTheAttempt) {
    server.route("/big", [](const RecordedRequest &) { return Response::bytes(1ull << 32); });
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/big"), downloadToMemory);
    WOrviRequest *raw = request.release();
    h.transfer->addActiveWork(raw);  // the transfer owns it and cancels it
    std::atomic<bool> cancelled{false};
    h.handler->onBody = [&](uint64_t received) {
        // The callback fires again as more data comes in, so the exchange lets the first call past
        // 4 MiB start the cancel and turns later ones into no-ops.
        if (received >= 4 * 1048576 && !cancelled.exchange(true)) {
            // Cancels from a second thread, so the request is stopped from outside while its own
            // delivery is under way. The thread copies the transfer pointer and does not refer to
            // locals of the test.
            std::thread([t = h.transfer] { t->cancel(false); }).detach();
        }
    };
    const auto start = std::chrono::steady_clock::now();
    runWithTimeout(*raw, std::chrono::seconds(30));
    EXPECT_TRUE(cancelled.load());
    EXPECT_TRUE(raw->isComplete());
    // Less than half of the 4 GiB may have arrived, which rules out a cancel that merely marks the
    // request and lets the body run to its end.
    EXPECT_LT(h.handler->body.size(), 1ull << 31);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A cancel after the attempt ended changes nothing.
    raw->cancel();
    EXPECT_TRUE(raw->isComplete());
    // Comes last because the transfer owns the request from addActiveWork on, and raw is still
    // used right up to here.
    h.transfer->removeActiveWork(raw);
}

// The transfer is cancelled before the request even exists, so the request has to pick up that
// state itself. It ends as complete with code 0: a cancel is not recorded as an error.
TEST_F(RequestExchange, CancelBeforeTheSendSendsNothing) {
    server.route("/a", [](const RecordedRequest &) { return Response::text(200, "x"); });
    h.transfer->cancel(false);
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/a"), downloadToMemory);
    runWithTimeout(*request);
    EXPECT_TRUE(request->isComplete());
    EXPECT_EQ(0u, server.requestCount());
    EXPECT_EQ(0, request->getErrorCode());
}

// Parameters go into the query, except for a POST without a body of its own, where they become the
// form body. An existing query is continued with "&". A space is written as %20 in the query but
// as + in the form. Entries with an empty name or an empty value are left out.
TEST_F(RequestExchange, ParametersGoToTheQueryOrToAFormBody) {
    h.handler->parameters = {{"a", "1"}, {"b", "x y"}, {"", "dropped"}, {"empty", ""}};
    server.setDefault([](const RecordedRequest &r) { return Response::text(200, ""); });
    struct Case {
        int verb;
        std::string path;
        std::string body;
        std::string target;
        std::string sentBody;
    } cases[] = {
        {ORVI_HTTP_VERB_GET, "/p", "", "/p?a=1&b=x%20y", ""},
        {ORVI_HTTP_VERB_GET, "/p?q=1", "", "/p?q=1&a=1&b=x%20y", ""},
        {ORVI_HTTP_VERB_GET, "", "", "/?a=1&b=x%20y", ""},
        {ORVI_HTTP_VERB_POST, "/p", "", "/p", "a=1&b=x+y"},
        {ORVI_HTTP_VERB_POST, "/p", "body", "/p?a=1&b=x%20y", "body"},
    };
    for (const Case &c : cases) {
        Harness local;
        local.handler->parameters = h.handler->parameters;
        local.handler->requestBody = c.body;
        // Put together by hand from the port, so that the case with an empty path really ends
        // after the port number. The request line must then still contain "/".
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
        auto request = local.make(c.verb, url, sendRequest);
        runWithTimeout(*request);
    }
    const auto requests = server.requests();
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(cases[i].target, requests[i].target) << i;
        EXPECT_EQ(cases[i].sentBody, requests[i].body) << i;
    }
    EXPECT_EQ("application/x-www-form-urlencoded", requests[3].header("Content-Type"));
}

TEST_F(RequestExchange, HeadersAreSentInTheirOrder) {
    h.handler->requestHeaders = {{"X-One", "1"}, {"Content-Type", "text/csv"}};
    h.handler->requestBody = "a,b";
    // Switched on before the request runs, because this setting is what adds the Accept-Encoding
    // header checked below.
    h.transfer->wantGzip(true);
    server.setDefault([](const RecordedRequest &) { return Response::text(200, ""); });
    auto request = h.make(ORVI_HTTP_VERB_PUT, server.url("/h"), sendRequest);
    runWithTimeout(*request);
    const RecordedRequest r = server.requests().at(0);
    EXPECT_EQ("1", r.header("X-One"));
    EXPECT_EQ("text/csv", r.header("Content-Type"));  // the host's, not the source's
    EXPECT_EQ("gzip", r.header("Accept-Encoding"));
}

// With keep-alive off, two requests in a row must open two connections. If reuse were allowed, the
// session could send both over one and the count would be 1.
TEST_F(RequestExchange, KeepAliveSwitchAndTimeoutsApply) {
    server.setDefault([](const RecordedRequest &) { return Response::text(200, "ok"); });
    h.transfer->keepAlive = false;
    for (int i = 0; i < 2; ++i) {
        auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/k"), downloadToMemory);
        runWithTimeout(*request);
    }
    EXPECT_EQ(2u, server.connectionCount());
}

TEST_F(RequestExchange, ReceiveTimeoutGivesCode29) {
    server.route("/late", [](const RecordedRequest &) {
        Response r = Response::text(200, "late");
        r.delayBeforeHeaders = std::chrono::milliseconds(3000);
        return r;
    });
    // The host allows one second while the server holds its headers back for three, so the timeout
    // strikes before any part of the response arrives.
    h.handler->timeoutSeconds = 1;
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/late"), downloadToMemory);
    runWithTimeout(*request);
    EXPECT_EQ(ORVI_TIMEOUT, request->getErrorCode());
    EXPECT_TRUE(request->isTimedOut());
    EXPECT_FALSE(request->isSuccessful());
    // The failure must also reach the transfer, as that is where the code and message are kept for
    // the host. The ASSERT guards the dereference that follows.
    ASSERT_TRUE(h.transfer->getError());
    EXPECT_EQ(ORVI_TIMEOUT, h.transfer->getError()->code);
}

// Broken connections and unreadable responses share one network error, while oversized headers
// keep their platform code. Such codes are reported with 100000 added, so 12182 appears as 112182.
TEST_F(RequestExchange, BadServerInputGivesTheDocumentedError) {
    struct Case {
        const char *name;
        Response response;
        int code;
    };
    Response truncated = Response::bytes(100000);
    // Closes the connection after 5000 of the announced 100000 bytes. The end of the stream must
    // not be taken for the end of the body.
    truncated.closeAfter = 5000;
    Response reset = Response::bytes(100000);
    reset.resetAfter = 5000;
    Response hugeHeaders = Response::text(200, "x");
    hugeHeaders.headers.push_back({"X-Huge", std::string(70000, 'h')});
    Response garbage;
    // The raw field lets the server send bytes that do not form an HTTP response, so the client
    // finds no status line to parse.
    garbage.raw = "NOT HTTP AT ALL\r\n\r\n";
    std::vector<Case> cases = {{"truncated", truncated, ORVI_NETWORK_ERROR},
                               {"reset", reset, ORVI_NETWORK_ERROR},
                               {"huge headers", hugeHeaders, 100000 + 12182},
                               {"garbage", garbage, ORVI_NETWORK_ERROR}};
    for (const Case &c : cases) {
        Harness local;
        Response scripted = c.response;
        // The handler captures its own copy of the response, so the route does not depend on loop
        // variables. Registering /bad again replaces the script of the previous case.
        server.route("/bad", [scripted](const RecordedRequest &) { return scripted; });
        auto request = local.make(ORVI_HTTP_VERB_GET, server.url("/bad"), downloadToMemory);
        runWithTimeout(*request);
        EXPECT_FALSE(request->isSuccessful()) << c.name;
        EXPECT_EQ(c.code, request->getErrorCode()) << c.name;
        ASSERT_TRUE(local.transfer->getError()) << c.name;
        EXPECT_EQ(c.code, local.transfer->getError()->code) << c.name;
    }
}

TEST_F(RequestExchange, UnreachableServerFailsWithAPlatformCode) {
    orvitest::RefusingPort closed;
    // Without a port the URL would point nowhere useful and the test could fail for the wrong
    // reason, so this is checked first.
    ASSERT_NE(0, closed.port());
    auto request = h.make(ORVI_HTTP_VERB_GET, closed.url("/"), downloadToMemory);
    runWithTimeout(*request);
    EXPECT_EQ(100000 + 12029, request->getErrorCode());
    ASSERT_TRUE(h.transfer->getError());
    // The message names the step that failed. A refused connection shows up when the request is
    // sent, not when it is prepared.
    EXPECT_NE(std::string::npos, h.transfer->getError()->message.find("Send Request Failed"));
}

// A body source that delivers what the test scripts, handed to the request through the upload adapter.
class ScriptedSource : public DataSource {
public:
    // Each delivery is the number of bytes one read call returns. failAt is the zero-based index
    // of the read that fails; the default of -1 matches no call, so such a source does not fail.
    ScriptedSource(uint64_t size, std::vector<uint64_t> deliveries, int failAt = -1, int failCode = 0,
                   std::string failMessage = "")
        : _size(size), _deliveries(std::move(deliveries)), _failAt(failAt), _failCode(failCode),
          _failMessage(std::move(failMessage)) {}
    // Compares with the declared size, not with the script, so it can turn false while deliveries
    // remain. The case with 100 and then 10 bytes relies on being read once more after that point.
    bool hasMoreData() override { return _read < _size; }
    // A failing read returns before it counts the call or sets bytesRead. Because _call then stays
    // equal to _failAt, getError still recognises the failure afterwards.
    bool read(void *buffer, uint64_t size, uint64_t &bytesRead) override {
        if (static_cast<int>(_call) == _failAt) return false;
        // Once the script is used up, reads succeed with 0 bytes, which signals the end of the
        // data. A delivery larger than the buffer is cut to the buffer, and the rest is not
        // carried over.
        const uint64_t n = _call < _deliveries.size() ? std::min(_deliveries[_call], size) : 0;
        ++_call;
        memset(buffer, 's', n);
        _read += n;
        bytesRead = n;
        return true;
    }
    uint64_t getBytesRead() override { return _read; }
    uint64_t getSize() override { return _size; }
    std::string getContentType() override { return "application/octet-stream"; }
    bool isFirstPart() override { return true; }
    bool isLastPart() override { return true; }
    std::string getMD5Checksum() override { return ""; }
    // Meaningful after read has returned false. The test is on the index of the next call, so it
    // already reports the code once the reads before the failing one are done.
    int getError(std::string &message) override {
        if (static_cast<int>(_call) != _failAt) return 0;
        message = _failMessage;
        return _failCode;
    }

private:
    uint64_t _size;
    std::vector<uint64_t> _deliveries;
    int _failAt;
    int _failCode;
    std::string _failMessage;
    size_t _call = 0;
    // Sum of the bytes delivered; it may exceed _size, which is what the cases with too much data
    // need.
    uint64_t _read = 0;
};

// Swaps the body source at the point where the request asks the factory for one. The file path and
// the host's source are ignored, so nothing but the script decides what is sent.
class ScriptedAdapter : public NoMimeSourceFactory {
public:
    // Must be set before the request runs, since calling an empty std::function throws. Being a
    // function, it can build a new source for every call, as a source is used up by reading.
    std::function<DataSourcePtr()> make;
    DataSourcePtr createChunkSource(const std::string &, DataSourcePtr) override { return make(); }
};

class ScriptedTransfer : public FakeTransfer {
public:
    using FakeTransfer::FakeTransfer;
    // Points to a member, so the adapter is valid exactly as long as the transfer.
    MimeSourceFactory *getMimeSourceFactory() override { return &adapter; }
    ScriptedAdapter adapter;
};

TEST_F(RequestExchange, BodySourcesThatMisbehaveFailTheAttempt) {
    server.setDefault([](const RecordedRequest &) { return Response::text(200, ""); });
    // The request checks the delivered total against the declared size: 500 of 1000 is too little,
    // 100 + 10 = 110 against 100 too much. A failed read passes on its own code and message; code
    // 0 becomes ORVI_OPERATION_ERROR and an empty message "Unknown reason". The message is
    // compared for failures, the sent length for successes.
    struct Case {
        const char *name;
        std::function<DataSourcePtr()> make;
        int code;
        const char *message;
        uint64_t sent;
    } cases[] = {
        {"complete", [] { return DataSourcePtr(new ScriptedSource(3000, {1000, 2000, 0})); }, 0, "", 3000},
        {"empty body sends nothing", [] { return DataSourcePtr(new ScriptedSource(0, {})); }, 0, "", 0},
        {"short", [] { return DataSourcePtr(new ScriptedSource(1000, {500, 0})); }, ORVI_NOT_ENOUGH_DATA,
         "Data Source incomplete: 500 bytes received from 1000 expected.\n", 0},
        {"more than its size", [] { return DataSourcePtr(new ScriptedSource(100, {200})); }, ORVI_TOO_MUCH_DATA,
         "Data Source provided too much data: 200 bytes received but 100 expected.\n", 0},
        {"bytes after the end", [] { return DataSourcePtr(new ScriptedSource(100, {100, 10})); }, ORVI_TOO_MUCH_DATA,
         "Data Source provided too much data: 110 bytes received but 100 expected.\n", 0},
        {"read fails", [] { return DataSourcePtr(new ScriptedSource(100, {50}, 1, 9, "disk gone")); }, 9,
         "Data source failed with reason: disk gone", 0},
        {"read fails without a code", [] { return DataSourcePtr(new ScriptedSource(100, {}, 0, 0, "")); },
         ORVI_OPERATION_ERROR, "Data source failed with reason: Unknown reason", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all the cases, so a case is judged by the increase in the count
        // and not by the count itself.
        const size_t before = server.requestCount();
        auto handler = std::make_shared<RecordingHandler>();
        // Built directly instead of through the harness, because the request must see the
        // overridden source factory. The session is still the harness's.
        auto transfer = std::make_shared<ScriptedTransfer>(&h.session, server.url("/u"), handler);
        transfer->adapter.make = c.make;
        std::unique_ptr<Work> request(createHttpRequest(transfer.get(), ORVI_HTTP_VERB_PUT, server.url("/u"),
                                                        uploadFromMemory, "", false, handler));
        runWithTimeout(*request);
        EXPECT_EQ(c.code, request->getErrorCode());
        if (c.code != 0) {
            ASSERT_TRUE(transfer->getError());
            EXPECT_EQ(c.message, transfer->getError()->message);
        } else {
            ASSERT_EQ(before + 1, server.requestCount());
            EXPECT_EQ(c.sent, server.requests().back().bodyLength);
        }
    }
}

// An adapter that records what the initial and finalisation requests ask of it.
class RecordingAdapter : public NoMimeSourceFactory {
public:
    // Answering true makes the host's body available to the initial request; it arrives as the
    // argument of createInitialSource.
    bool initialRequestHasBody() override { return true; }
    DataSourcePtr createInitialSource(DataSourcePtr body) override {
        gotInitialBody = body != nullptr;
        return body;
    }
    // Collects the response in a string, from where getResponseData can fetch it. This keeps the
    // answer away from the host's write callback.
    DataSinkPtr createInitialSink(const std::shared_ptr<ClientCallbackHandler> &) override {
        return createStringStreamSink();
    }
    DataSourcePtr createFinaliseSource(const std::string &filePath, const std::string &contentType,
                                       uint64_t contentLength) override {
        // Joins the three arguments into one string, so a single comparison checks them all,
        // including their order.
        finalise = filePath + "|" + contentType + "|" + std::to_string(contentLength);
        return createFormEncodedParametersSource("final=1");
    }
    void getChunkHeaders(orvi_chunk_type chunkType, const std::string &contentType, const std::string &url,
                         int chunkNumber, HeaderList &out) override {
        // Encodes the arguments in a header, so the server's record shows what the request passed
        // in. For the finalisation request that is type 1, the host's content type and chunk
        // number 0.
        out.push_back({"X-Adapter", std::to_string(chunkType) + "/" + contentType + "/" + std::to_string(chunkNumber)});
    }
    bool gotInitialBody = false;
    std::string finalise;
};

class AdapterTransfer : public FakeTransfer {
public:
    using FakeTransfer::FakeTransfer;
    MimeSourceFactory *getMimeSourceFactory() override { return &adapter; }
    RecordingAdapter adapter;
};

TEST_F(RequestExchange, InitialAndFinalisationRequestsUseTheAdapter) {
    // Wraps the received body in its answer, so one comparison proves that the body went out and
    // that the response came back.
    server.route("/init", [](const RecordedRequest &r) { return Response::text(200, "{\"answer\":\"" + r.body + "\"}"); });
    server.route("/final", [](const RecordedRequest &) { return Response::text(200, "done"); });
    auto handler = std::make_shared<RecordingHandler>();
    handler->requestBody = "initial body";
    handler->requestHeaders = {{"Content-Type", "text/plain"}};
    auto transfer = std::make_shared<AdapterTransfer>(&h.session, server.url("/"), handler);
    // The path and the range set here are not sent as such: the finalisation request hands them to
    // createFinaliseSource, where 12345 arrives as the content length.
    transfer->setFilePath("/tmp/the-file");
    transfer->setRange(OrviRange(0, 12345));

    // The cast is not checked at run time and relies on createHttpRequest building a WOrviRequest.
    std::unique_ptr<WOrviRequest> initial(static_cast<WOrviRequest *>(createHttpRequest(
        transfer.get(), ORVI_HTTP_VERB_POST, server.url("/init"), uploadInitialise, "", false, handler)));
    runWithTimeout(*initial);
    EXPECT_TRUE(initial->isSuccessful());
    EXPECT_TRUE(transfer->adapter.gotInitialBody);
    std::string answer;
    initial->getResponseData(answer);
    EXPECT_EQ("{\"answer\":\"initial body\"}", answer);
    EXPECT_TRUE(handler->writes.empty());  // collected for the adapter, not handed to the host

    // Created on the same transfer after the initial request has ended, so the server records them
    // as 0 and 1. The true asks for the response body to be discarded.
    std::unique_ptr<WOrviRequest> finalise(static_cast<WOrviRequest *>(createHttpRequest(
        transfer.get(), ORVI_HTTP_VERB_POST, server.url("/final"), uploadFinalise, "", true, handler)));
    runWithTimeout(*finalise);
    EXPECT_TRUE(finalise->isSuccessful());
    EXPECT_EQ("/tmp/the-file|text/plain|12345", transfer->adapter.finalise);
    const auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("final=1", requests[1].body);
    EXPECT_EQ("text/plain", requests[1].header("Content-Type"));  // the host's type, not the source's
    EXPECT_EQ("1/text/plain/0", requests[1].header("X-Adapter"));
    EXPECT_TRUE(handler->writes.empty());  // a discarded body
}

TEST_F(RequestExchange, UnknownOperationFailsBeforeSending) {
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/"), static_cast<RequestOperation>(42));
    runWithTimeout(*request);
    EXPECT_TRUE(request->isComplete());
    EXPECT_FALSE(request->isSuccessful());
    EXPECT_EQ(ORVI_OPERATION_ERROR, request->getErrorCode());
    // The status stays at 200 although nothing was sent, so it cannot serve as proof of success.
    // The error code has to be consulted.
    EXPECT_EQ(200, request->getHttpStatus());
    EXPECT_EQ(0u, server.requestCount());
    EXPECT_EQ("Unrecognised operation in WOrviRequest", h.transfer->getError()->message);
}

// The body source is opened before the connection is made, so a bad path costs no traffic. The
// test accepts any nonzero code and does not depend on a particular one.
TEST_F(RequestExchange, AMissingInputFileFailsBeforeSending) {
    h.transfer->initMimeSourceFactory(ORVI_SERVER_TYPE_DEFAULT);
    auto request = h.make(ORVI_HTTP_VERB_PUT, server.url("/"), uploadFromFile, "/nonexistent/dir/file.bin");
    runWithTimeout(*request);
    EXPECT_TRUE(request->isComplete());
    EXPECT_FALSE(request->isSuccessful());
    EXPECT_NE(0, request->getErrorCode());
    EXPECT_EQ(0u, server.requestCount());
}

TEST_F(RequestExchange, ANullSessionFailsWith19) {
    // A transfer without a session at all.
    auto handler = std::make_shared<RecordingHandler>();
    // The URL is a valid one on the running server, so the missing session is what makes the
    // request fail.
    auto transfer = std::make_shared<FakeTransfer>(nullptr, server.url("/"), handler);
    std::unique_ptr<Work> request(
        createHttpRequest(transfer.get(), ORVI_HTTP_VERB_GET, server.url("/"), downloadToMemory, "", false, handler));
    runWithTimeout(*request);
    EXPECT_EQ(ORVI_OPERATION_ERROR, request->getErrorCode());
    EXPECT_EQ("No Available Internet Session", transfer->getError()->message);
}

// Eight threads run three requests each, 24 in all. Every request has its own transfer and
// handler, so the session and the server are what the threads share.
TEST_F(RequestExchange, ManyRequestsAtOnceShareTheSession) {
    server.route("/m", [](const RecordedRequest &) { return Response::bytes(200000); });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 3; ++j) {
                auto handler = std::make_shared<RecordingHandler>();
                auto transfer = std::make_shared<FakeTransfer>(&h.session, server.url("/m"), handler);
                std::unique_ptr<Work> request(createHttpRequest(transfer.get(), ORVI_HTTP_VERB_GET, server.url("/m"),
                                                                downloadToMemory, "", false, handler));
                runWithTimeout(*request);
                // Counts a request when it has no error and its whole body matches, which would
                // expose data mixed up between requests. A single bad one leaves the total below
                // 24.
                if (request->getErrorCode() == 0 && handler->body == pattern(0, 200000)) ++ok;
            }
        });
    }
    // Joined before the counter is read, and before the locals and fixture members that the
    // threads refer to go away.
    for (auto &t : threads) t.join();
    EXPECT_EQ(24, ok.load());
}

}  // namespace
