// ctest-label: concurrency
// Response validation, retries and error reporting of WOrviRequest: statuses and Content-Range, 416 on the
// first chunk, HTTP errors of chunked and single requests, proxy authentication (407), redirects, gzip,
// response-header parsing, bodies of 4 GiB and more, and untrusted certificates.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include "RequestTestFixture.h"
#include "TestServer.h"

using namespace reqtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TestServer;

namespace {

// Returns n bytes of the generated test content, starting at the given offset of the resource.
// Tests compare received bodies with the same generator, so no expected data has to be stored. A
// size of 0 gives an empty string, which the bodiless 416 case uses.
std::string pattern(uint64_t offset, size_t n) {
    std::string out(n, '\0');
    orvitest::fillPattern(offset, &out[0], n);
    return out;
}

// Sets environment variables for the scope of a test and puts the old values back.
class EnvGuard {
public:
    // Clears eight proxy variables, in both letter cases, so that proxy settings of the machine
    // running the tests cannot reroute requests meant for the local server.
    EnvGuard() {
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"}) {
            const char *value = getenv(name);
            // The bool records whether the variable existed at all. Without it, a variable set to
            // an empty string could not be told from an unset one when the values are put back.
            _saved.push_back({name, value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string())});
            unsetenv(name);
        }
    }
    // Also removes a variable that a test added through set() if it did not exist before.
    ~EnvGuard() {
        for (const auto &s : _saved) {
            if (s.second.first)
                setenv(s.first.c_str(), s.second.second.c_str(), 1);
            else
                unsetenv(s.first.c_str());
        }
    }
    // Meant for the names listed in the constructor: any other name would keep its new value after
    // the test, because the destructor walks the saved list alone.
    void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> _saved;
};

// A response with a fixed Content-Range header and a body of the given size.
Response withContentRange(int status, const std::string &contentRange, size_t size) {
    // The body is generated from offset 0 whatever range the header names, so tests using this
    // check sizes and statuses, not whether the bytes belong to the range. An empty contentRange
    // leaves the header out, as a plain 200 needs.
    Response r;
    r.status = status;
    r.body = pattern(0, size);
    if (!contentRange.empty()) r.headers.push_back({"Content-Range", contentRange});
    return r;
}

// Takes the response by value, so the caller's object stays as it was and calls can be nested
// inside the case table.
Response withHeader(Response r, const std::string &name, const std::string &value) {
    r.headers.push_back({name, value});
    return r;
}

// A 206 whose head announces the range and the given Content-Length, then sends size bytes and closes.
Response rawPartial(const std::string &contentRange, size_t announced, size_t size) {
    Response r;
    // The head is written by hand so that Content-Length can disagree with the span in
    // Content-Range. For example, "bytes 100-149/1000" covers 50 bytes while 30 or 80 are
    // announced and sent.
    r.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange +
            "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + pattern(0, size);
    // Has to agree with the "Connection: close" in the handwritten head.
    r.keepAlive = false;
    return r;
}

// A response whose head is the status line alone.
Response noHeaders() {
    Response r;
    r.raw = "HTTP/1.0 200 OK\r\n\r\nbody without headers";
    return r;
}

// Member order matters: env is built before the server and destroyed after it, so the proxy
// variables stay cleared for the server's whole life. GoogleTest builds a new fixture for each
// test, so routes and request counts start fresh.
class RequestValidation : public ::testing::Test {
protected:
    EnvGuard env;
    TestServer server;
};

TEST_F(RequestValidation, StatusAndContentRangeTable) {
    // The request asks bytes=100-149 as the transfer's first chunk unless said otherwise.
    struct Case {
        const char *name;
        Response response;
        // Start of the whole transfer. With 100 it equals the offset of the requested chunk, which
        // makes that chunk the first one; with 0 the chunk lies further inside the transfer.
        uint64_t transferOffset;
        bool successful;
        // Expected error code of the request, 0 when no error is recorded.
        int code;
        // How many status lines the host's handler must see. It is 0 where the answer is turned
        // down as an invalid byte range before being shown to the host.
        size_t statusLines;
        // Total bytes that must reach the host. A body that is too short is noticed after its 30
        // bytes were passed on, while one announced as 80 bytes for a span of 50 is refused before
        // anything is written.
        size_t bodyBytes;
    };
    // The same 200 with 300 bytes succeeds at transfer offset 100 and fails at 0, because a whole
    // body can replace only the first chunk. A short span passes if it reaches the end of the
    // resource: 100-119 of 120 ends at the last byte, whereas 100-139 of 1000 leaves bytes 140-149
    // unanswered.
    std::vector<Case> cases = {
        {"matching 206", withContentRange(206, "bytes 100-149/1000", 50), 100, true, 0, 1, 50},
        {"matching 206 unknown total", withContentRange(206, "bytes 100-149/*", 50), 100, true, 0, 1, 50},
        {"wrong first byte", withContentRange(206, "bytes 0-49/1000", 50), 100, false, ORVI_OPERATION_ERROR, 1, 0},
        {"wrong last byte", withContentRange(206, "bytes 100-199/1000", 100), 100, false, ORVI_OPERATION_ERROR, 1, 0},
        {"not a range", withContentRange(206, "garbage", 50), 100, false, ORVI_OPERATION_ERROR, 1, 0},
        {"200 at the transfer start: whole body", withContentRange(200, "", 300), 100, true, 0, 1, 300},
        {"200 elsewhere: range ignored", withContentRange(200, "", 300), 0, false, ORVI_INVALID_BYTE_RANGE, 0, 0},
        {"416 elsewhere: range refused", withContentRange(416, "bytes */1000", 0), 0, false, ORVI_INVALID_BYTE_RANGE, 0, 0},
        {"no header lines: failed", noHeaders(), 100, false, ORVI_NETWORK_ERROR, 1, 0},
        // The answer must hold exactly the requested bytes: fewer only where the resource ends.
        {"cut where the resource ends", withContentRange(206, "bytes 100-119/120", 20), 100, true, 0, 1, 20},
        {"shorter span inside the resource", withContentRange(206, "bytes 100-139/1000", 40), 100, false,
         ORVI_INVALID_BYTE_RANGE, 1, 0},
        {"body shorter than its span", rawPartial("bytes 100-149/1000", 30, 30), 100, false, ORVI_NOT_ENOUGH_DATA, 1, 30},
        {"body longer than its span", rawPartial("bytes 100-149/1000", 80, 80), 100, false, ORVI_TOO_MUCH_DATA, 1, 0},
        {"content encoding not asked for",
         withHeader(withContentRange(206, "bytes 100-149/1000", 50), "Content-Encoding", "gzip"), 100, false,
         ORVI_DOWNLOAD_FAILED, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case keeps status lines, writes and the transfer's error from leaking
        // into the next case.
        Harness h;
        Response scripted = c.response;
        // The path is registered anew in each pass, so this case's answer has to replace the
        // previous one. The lambda holds its own copy of the response.
        server.route("/cr", [scripted](const RecordedRequest &) { return scripted; });
        h.transfer->setRange(OrviRange(c.transferOffset, 0));
        // Offset 100, length 50, chunk number 3: the last requested byte is 100 + 50 - 1 = 149.
        // The number is 3 even where the chunk counts as the first one, so it is the offset that
        // decides.
        auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/cr"), downloadRangeToMemory,
                                   OrviNumberedRange(100, 50, 3));
        runWithTimeout(*request);
        EXPECT_TRUE(request->isComplete());
        EXPECT_EQ(c.successful, request->isSuccessful());
        EXPECT_EQ(c.code, request->getErrorCode());
        EXPECT_EQ(c.statusLines, h.handler->statusLines.size());
        uint64_t written = 0;
        // A body may arrive in several pieces, so the sizes are added up instead of looking at a
        // single write.
        for (const auto &w : h.handler->writes) written += w.size;
        EXPECT_EQ(c.bodyBytes, written);
        // A Content-Range that does not fit must also leave a message on the transfer that names
        // both the header and the range asked for.
        if (c.code == ORVI_OPERATION_ERROR) {
            ASSERT_TRUE(h.transfer->getError());
            EXPECT_NE(std::string::npos, h.transfer->getError()->message.find("Invalid content-range header: "));
            EXPECT_NE(std::string::npos,
                      h.transfer->getError()->message.find(" received for requested range: bytes=100-149"));
        }
    }
}

TEST_F(RequestValidation, FullBodyAtTheTransferStartIsWrittenFromItsStart) {
    Harness h;
    server.route("/w", [](const RecordedRequest &) { return withContentRange(200, "", 300); });
    // The transfer starts where the chunk starts, at 100, which is the condition for accepting a
    // 200 in place of the range.
    h.transfer->setRange(OrviRange(100, 0));
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/w"), downloadRangeToMemory,
                               OrviNumberedRange(100, 50, 0));
    runWithTimeout(*request);
    // The sink was rewound to the resource's start and took the whole resource.
    ASSERT_FALSE(h.handler->writes.empty());
    // Offset 0, not 100: writing the whole resource at the chunk's offset would shift every byte
    // by 100.
    EXPECT_EQ(0u, h.handler->writes[0].offset);
    EXPECT_EQ(pattern(0, 300), h.handler->body);
    EXPECT_TRUE(request->isSuccessful());
}

TEST_F(RequestValidation, RangeNotSatisfiableOnTheFirstChunkFetchesTheWholeResource) {
    Harness h;
    // Refuses any request that carries a Range header and serves the same path without one, so the
    // test can pass only if the second request drops the header.
    server.route("/416", [](const RecordedRequest &r) {
        if (r.hasHeader("Range")) return Response::text(416, "no");
        return Response::text(200, "whole thing");
    });
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/416"), downloadRangeToMemory,
                               OrviNumberedRange(0, 1048576, 0));
    runWithTimeout(*request);
    // An assertion that stops the test, because the lines below index both recorded requests.
    ASSERT_EQ(2u, server.requestCount());
    EXPECT_TRUE(server.requests()[0].hasHeader("Range"));
    EXPECT_FALSE(server.requests()[1].hasHeader("Range"));
    EXPECT_TRUE(request->isSuccessful());
    EXPECT_EQ(200, request->getHttpStatus());
    // The fallback changes the request itself: the operation is no longer the range download it
    // was created with, and the range is gone.
    EXPECT_EQ(downloadToMemory, request->getOperation());
    EXPECT_FALSE(request->hasRange());
    EXPECT_EQ("whole thing", h.handler->body);
    EXPECT_EQ(0, request->getRetryParams()._attempts);  // that retry did not count
}

TEST_F(RequestValidation, RangeNotSatisfiableEverywhereEndsAsAnHttpError) {
    Harness h;
    // Answers 416 with or without a Range header, so the fallback to the whole resource fails as
    // well.
    server.setDefault([](const RecordedRequest &) { return Response::text(416, "never"); });
    auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/x"), downloadRangeToMemory,
                               OrviNumberedRange(0, 100, 0));
    runWithTimeout(*request);
    EXPECT_EQ(2u, server.requestCount());  // the whole-resource retry, then no more
    EXPECT_FALSE(request->isSuccessful());
    // The second request has no range left to drop, so its 416 is reported like other HTTP errors
    // instead of starting another round.
    EXPECT_EQ(416, request->getHttpStatus());
}

TEST_F(RequestValidation, HttpErrorOfAChunkIsOfferedOnceWithItsBody) {
    for (bool retried : {false, true}) {
        SCOPED_TRACE(retried ? "host retries" : "host refuses");
        Harness h;
        h.transfer->chunked = true;
        // Stands for the host's answer when a failed chunk is offered to it: true takes the chunk
        // over for a retry, false refuses.
        h.transfer->retryChunks = retried;
        server.route("/404", [](const RecordedRequest &) { return Response::text(404, "missing thing"); });
        auto request = h.makeRange(ORVI_HTTP_VERB_GET, server.url("/404"), downloadRangeToMemory,
                                   OrviNumberedRange(0, 100, 7));
        runWithTimeout(*request);
        EXPECT_EQ(404, request->getHttpStatus());
        ASSERT_EQ(1u, h.handler->statusLines.size());
        EXPECT_EQ(404, h.handler->statusLines[0].status);
        EXPECT_TRUE(h.handler->headersFailed);
        EXPECT_TRUE(h.handler->writes.empty());  // collected, not delivered
        // The failure is offered exactly once, with two errors: a general one for the chunk and
        // one holding the HTTP status and the collected body.
        ASSERT_EQ(1u, h.transfer->chunkFailures.size());
        const auto &failure = h.transfer->chunkFailures[0];
        // The chunk number comes from the third argument of the range above, so the host can tell
        // which part to fetch again.
        EXPECT_EQ(7u, failure.chunk);
        EXPECT_EQ(ORVI_CHUNK_HTTP_ERROR, failure.error->code);
        EXPECT_EQ("Orvi Error Chunk failed with HTTP Error", failure.error->message);
        EXPECT_EQ(404, failure.httpError->status);
        EXPECT_EQ("404 Not Found. Initial Request Failed (No Retry Attempted)", failure.httpError->message);
        EXPECT_EQ("missing thing", failure.httpError->detail);
        // Once the host takes the chunk over, the request counts as successful and the transfer
        // stays free of errors, although the HTTP status is still 404.
        if (retried) {
            EXPECT_TRUE(request->isSuccessful());
            EXPECT_FALSE(h.transfer->getError());
        } else {
            // A refusal ends the transfer, with a code that says the retry failed, not the HTTP
            // status.
            ASSERT_TRUE(h.transfer->getError());
            EXPECT_EQ(ORVI_CHUNK_RETRY_FAILED, h.transfer->getError()->code);
        }
    }
}

TEST_F(RequestValidation, HttpErrorOfASingleRequestReachesTheHostAsItIs) {
    Harness h;
    server.route("/500", [](const RecordedRequest &) { return Response::text(500, "server broke"); });
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/500"), sendRequest);
    runWithTimeout(*request);
    EXPECT_EQ(500, request->getHttpStatus());
    EXPECT_FALSE(request->isSuccessful());
    // An HTTP error status is not a request error: the exchange itself worked, so the code stays 0
    // while isSuccessful() is false.
    EXPECT_EQ(0, request->getErrorCode());
    EXPECT_TRUE(h.transfer->chunkFailures.empty());
    EXPECT_FALSE(h.transfer->getError());
    ASSERT_EQ(1u, h.handler->statusLines.size());
    EXPECT_EQ(500, h.handler->statusLines[0].status);
    EXPECT_TRUE(h.handler->headersFailed);
    // Unlike the error body of a chunk, which is collected into the failure report, this one is
    // written to the host's handler.
    EXPECT_EQ("server broke", h.handler->body);
}

TEST_F(RequestValidation, UnauthorizedIsNeverRetried) {
    Harness h;
    server.setDefault([](const RecordedRequest &) { return Response::challenge(401); });
    // Credentials for the proxy are present and enabled, which shows that a 401 from the origin
    // server does not trigger the retry that a 407 does.
    h.transfer->proxyConfig.setCredentials("user", "pw");
    h.transfer->proxyConfig.setUseCredentials(true);
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/auth"), sendRequest);
    runWithTimeout(*request);
    EXPECT_EQ(1u, server.requestCount());
    EXPECT_EQ(401, request->getHttpStatus());
}

TEST_F(RequestValidation, ProxyAuthenticationRetriesWithCredentialsUpToTheLimit) {
    // The test server plays a proxy that always asks for credentials.
    TestServer proxy;
    proxy.setDefault([](const RecordedRequest &) { return Response::challenge(407); });
    // Has to be set before the request runs. The variable makes the request go to this server even
    // though the URL names another host.
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    {
        Harness h;
        h.transfer->proxyConfig.setCredentials("alice", "secret");
        h.transfer->proxyConfig.setUseCredentials(true);
        // The .invalid domain is reserved and never resolves, so an answer can come only through
        // the proxy.
        auto request = h.make(ORVI_HTTP_VERB_GET, "http://origin.invalid/x", sendRequest);
        runWithTimeout(*request);
        const auto requests = proxy.requests();
        // One attempt without credentials plus two with them. The credentials are held back until
        // the proxy has asked for them.
        ASSERT_EQ(3u, requests.size());
        EXPECT_FALSE(requests[0].hasHeader("Proxy-Authorization"));
        EXPECT_EQ("Basic YWxpY2U6c2VjcmV0", requests[1].header("Proxy-Authorization"));
        EXPECT_EQ("Basic YWxpY2U6c2VjcmV0", requests[2].header("Proxy-Authorization"));
        // A proxy receives the absolute URL as the request target, not just the path, which
        // confirms that the request was sent in proxy form.
        EXPECT_EQ("http://origin.invalid/x", requests[0].target);
        EXPECT_EQ(407, request->getHttpStatus());
        EXPECT_FALSE(request->isSuccessful());
        ASSERT_EQ(1u, h.handler->statusLines.size());  // only the last answer reaches the host
    }
    {
        // Without credentials the first 407 is the answer.
        Harness h;
        // Marks the transfer as chunked so that the failure arrives in chunkFailures, where its
        // message can be read.
        h.transfer->chunked = true;
        auto request = h.makeRange(ORVI_HTTP_VERB_GET, "http://origin.invalid/x", downloadRangeToMemory,
                                   OrviNumberedRange(0, 10, 0));
        runWithTimeout(*request);
        // The proxy is shared with the block above: its 3 requests plus a single one here. A retry
        // without credentials would make it 5 or more.
        EXPECT_EQ(4u, proxy.requestCount());
        ASSERT_EQ(1u, h.transfer->chunkFailures.size());
        EXPECT_NE(std::string::npos,
                  h.transfer->chunkFailures[0].httpError->message.find("Initial Request Failed (No Retry Attempted)"));
    }
}

TEST_F(RequestValidation, ProxyAuthenticationThroughTinyproxyThenSucceeds) {
    orvitest::Tinyproxy tinyproxy("proxyuser", "proxypass");
    // Skips instead of failing where the proxy program cannot be started.
    if (!tinyproxy.start()) GTEST_SKIP() << "tinyproxy is not available";
    server.route("/via", [](const RecordedRequest &) { return Response::text(200, "through the proxy"); });
    env.set("http_proxy", "http://" + tinyproxy.address());
    Harness h;
    h.transfer->proxyConfig.setCredentials("proxyuser", "proxypass");
    h.transfer->proxyConfig.setUseCredentials(true);
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/via"), sendRequest);
    runWithTimeout(*request);
    EXPECT_EQ(200, request->getHttpStatus());
    EXPECT_TRUE(request->isSuccessful());
    EXPECT_EQ("through the proxy", h.handler->body);
    // The proxy answers the first attempt with 407 itself, so the origin server sees just the
    // attempt that carried credentials.
    EXPECT_EQ(1u, server.requestCount());
    // The 407 in between is not shown to the host; the handler sees the final 200 alone.
    ASSERT_EQ(1u, h.handler->statusLines.size());
    EXPECT_EQ(200, h.handler->statusLines[0].status);

    // The same proxy without the host's credentials answers 407, which is then the answer.
    Harness without;
    auto refused = without.make(ORVI_HTTP_VERB_GET, server.url("/via"), sendRequest);
    runWithTimeout(*refused);
    EXPECT_EQ(407, refused->getHttpStatus());
    // Still 1 from the earlier request: the refused one stopped at the proxy.
    EXPECT_EQ(1u, server.requestCount());
}

TEST_F(RequestValidation, RedirectSetsTheRetryUrl) {
    Harness h;
    server.route("/from", [this](const RecordedRequest &) { return Response::redirect(302, server.url("/to")); });
    server.route("/to", [](const RecordedRequest &) { return Response::text(200, "landed"); });
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/from"), downloadToMemory);
    runWithTimeout(*request);
    EXPECT_EQ(200, request->getHttpStatus());
    EXPECT_EQ("landed", h.handler->body);
    // The address that finally answered is kept, so a later retry can go there directly instead of
    // through the redirect.
    EXPECT_EQ(server.url("/to"), request->getRetryUrl());
}

TEST_F(RequestValidation, RetryAfterARedirectUsesTheRetryUrlWithoutParametersAgain) {
    TestServer proxy;
    int seen = 0;
    std::mutex m;
    // The first request is redirected and the later ones get 407. The count is kept under a lock
    // because the handler may run outside the test's thread.
    proxy.setDefault([&](const RecordedRequest &r) {
        std::lock_guard<std::mutex> guard(m);
        if (++seen == 1) return Response::redirect(302, "http://origin.invalid/moved?a=1");
        return Response::challenge(407);
    });
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    Harness h;
    // The host's parameters are appended to the start URL. The redirect target already contains
    // "a=1", so appending them again on a retry would give "a=1" twice.
    h.handler->parameters = {{"a", "1"}};
    h.transfer->proxyConfig.setCredentials("u", "p");
    h.transfer->proxyConfig.setUseCredentials(true);
    auto request = h.make(ORVI_HTTP_VERB_GET, "http://origin.invalid/start", sendRequest);
    runWithTimeout(*request);
    // The redirect and its 407, then two retries with credentials (the limit is 1 once no redirect happens).
    const auto requests = proxy.requests();
    // The four are: start, moved without credentials, and moved twice with them.
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("http://origin.invalid/start?a=1", requests[0].target);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ("http://origin.invalid/moved?a=1", requests[i].target) << i;  // no second "a=1"
    EXPECT_FALSE(requests[1].hasHeader("Proxy-Authorization"));
    EXPECT_TRUE(requests[2].hasHeader("Proxy-Authorization"));
    EXPECT_EQ(407, request->getHttpStatus());
}

TEST_F(RequestValidation, RedirectFromHttpsToHttpDoesNotBecomeTheRetryUrl) {
    Harness h;
    // This request is never run; the test calls setRetryURL() directly and looks at what it keeps.
    auto request = h.make(ORVI_HTTP_VERB_GET, "https://secure.example/a", downloadToMemory);
    request->setRetryURL("http://plain.example/b");
    // The address without TLS is dropped and the retry URL stays empty, so a retry cannot move
    // from an encrypted to a plain connection.
    EXPECT_EQ("", request->getRetryUrl());
    // The scheme is recognized in capitals too, and the URL is stored exactly as given.
    request->setRetryURL("HTTPS://other.example/c");
    EXPECT_EQ("HTTPS://other.example/c", request->getRetryUrl());
}

// Decodes a gzip body independently of the request code, so the test can check bytes that were
// passed on still encoded.
std::string gunzip(const std::string &data) {
    z_stream s{};
    // In zlib, 31 is 15 + 16: the largest window size, plus 16 to expect a gzip header and trailer
    // instead of the zlib format.
    inflateInit2(&s, 31);
    std::string out;
    char buffer[65536];
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Runs until inflate() reports the end of the stream or an error, and damaged or cut input
    // yields what was decoded so far. A text of 200000 bytes needs at least four passes, since
    // three buffers hold only 196608.
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef *>(buffer);
        s.avail_out = sizeof(buffer);
        rc = inflate(&s, Z_NO_FLUSH);
        // avail_out is what inflate() left unused, so the difference is the number of bytes
        // produced in this pass.
        out.append(buffer, sizeof(buffer) - s.avail_out);
    }
    inflateEnd(&s);
    return out;
}

TEST_F(RequestValidation, GzipBodiesAreDecodedWithTheEntityHeadersWithheld) {
    const std::string text = pattern(0, 200000);
    server.route("/gz", [text](const RecordedRequest &) {
        Response r = Response::text(200, text);
        r.gzip = true;
        r.headers.push_back({"ETag", "\"abc\""});
        return r;
    });
    {
        SCOPED_TRACE("library asked for gzip");
        Harness h;
        h.transfer->wantGzip(true);
        auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/gz"), sendRequest);
        runWithTimeout(*request);
        EXPECT_TRUE(request->isSuccessful());
        EXPECT_EQ("gzip", server.requests().back().header("Accept-Encoding"));
        EXPECT_EQ(text, h.handler->body);
        // These headers describe the encoded bytes. The host receives decoded ones, so an encoded
        // length or tag would not match what it is given.
        for (const char *name : {"Content-Encoding", "Content-Length", "ETag"})
            EXPECT_FALSE(h.handler->hasHeader(name)) << name;
    }
    {
        SCOPED_TRACE("host asked for gzip itself");
        Harness h;
        h.transfer->wantGzip(true);
        // The header name is in capitals to show that the host's own request for gzip is noticed
        // in any letter case. The body and its headers then go through unchanged.
        h.handler->requestHeaders = {{"ACCEPT-ENCODING", "gzip"}};
        auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/gz"), sendRequest);
        runWithTimeout(*request);
        EXPECT_TRUE(h.handler->hasHeader("Content-Encoding"));
        EXPECT_TRUE(h.handler->hasHeader("ETag"));
        EXPECT_EQ(text, gunzip(h.handler->body));  // passed on encoded
        // Here the length must match the encoded body the host received, not the 200000 bytes of
        // text.
        EXPECT_EQ(std::to_string(h.handler->body.size()), h.handler->header("Content-Length"));
    }
}

TEST_F(RequestValidation, ACorruptGzipBodyFailsTheAttempt) {
    server.route("/bad-gz", [](const RecordedRequest &) {
        // Plain text labelled as gzip, so decoding fails although the HTTP exchange itself is
        // complete and has status 200.
        Response r = Response::text(200, "this is not gzip data at all, not even close");
        r.headers.push_back({"Content-Encoding", "gzip"});
        return r;
    });
    Harness h;
    h.transfer->wantGzip(true);
    auto request = h.make(ORVI_HTTP_VERB_GET, server.url("/bad-gz"), sendRequest);
    runWithTimeout(*request);
    EXPECT_FALSE(request->isSuccessful());
    // Checks only that some error is recorded; the exact code is left open.
    EXPECT_NE(0, request->getErrorCode());
}

TEST_F(RequestValidation, ResponseHeaderParsing) {
    struct Case {
        const char *name;
        std::string raw;
        HeaderList expected;
        // False means that no header line was found, as with a bare status line or empty input.
        // The case with a lone colon still counts as one header, with an empty name and value.
        bool result;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nA: 1\r\nB: two words\r\n\r\n", {{"A", "1"}, {"B", "two words"}}, true},
        {"content-length last", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX: y\r\n\r\n",
         {{"X", "y"}, {"Content-Length", "5"}}, true},
        {"no space after colon", "HTTP/1.1 200 OK\r\nA:1\r\nB:\r\n\r\n", {{"A", "1"}, {"B", ""}}, true},
        {"colon in value", "HTTP/1.1 200 OK\r\nLocation: http://x/y\r\n\r\n", {{"Location", "http://x/y"}}, true},
        {"colon in the reason phrase", "HTTP/1.1 200 OK: fine\r\nA: 1\r\n\r\n", {{"A", "1"}}, true},
        {"bare LF lines", "HTTP/1.1 200 OK\nA: 1\nB: 2\n\n", {{"A", "1"}, {"B", "2"}}, true},
        {"no final line end", "HTTP/1.1 200 OK\r\nA: 1", {{"A", "1"}}, true},
        {"no headers", "HTTP/1.1 200 OK\r\n\r\n", {}, false},
        {"empty", "", {}, false},
        {"lone colon", "HTTP/1.1 200 OK\r\n:\r\n\r\n", {{"", ""}}, true},
    };
    Harness h;
    // The request is never sent; it serves only to call the parser. It is shared by all cases, so
    // each parse must replace the headers left by the one before.
    auto request = h.make(ORVI_HTTP_VERB_GET, "http://127.0.0.1/", downloadToMemory);
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, request->parseResponseHeaders(c.raw)) << c.name;
        EXPECT_EQ(c.expected, request->getResponseHeaders()) << c.name;
        // Every split of the input parses without a fault (the parser never reads past the text).
        for (size_t cut = 0; cut <= c.raw.size(); ++cut) request->parseResponseHeaders(c.raw.substr(0, cut));
    }
}

TEST_F(RequestValidation, HugeAnnouncedBodyCarriesItsRealLength) {
    // A listener that records the request head and closes: the body is never sent in full.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    // Reads back the port that was picked; the URL below is built from it.
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    // Listening starts before the thread and the request do, so a connection made before accept()
    // runs waits in the queue instead of being refused.
    ASSERT_EQ(0, listen(listener, 4));
    std::string head;
    std::thread acceptor([&] {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        // A receive timeout of ten seconds keeps the thread, and the join below, from waiting
        // forever on a client that connects and sends nothing.
        timeval tv{10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buffer[4096];
        // Stops at the blank line that ends the request head, or at 64 KiB if none comes. The
        // start of the body may land in the buffer too, which does no harm to the search.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        // Closing here breaks off the upload, so the test need not transfer 4 GiB.
        close(connection);
    });
    Harness h;
    // 4 * 1073741824 + 10 = 4294967306. A length cut to 32 bits would come out as 10, which the
    // check of Content-Length below would reveal.
    h.handler->announcedLength = (4ull << 30) + 10;  // 4 GiB and 10 bytes of generated body
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/huge";
    auto request = h.make(ORVI_HTTP_VERB_PUT, url, sendRequest);
    runWithTimeout(*request);
    // The thread writes head, so it must have finished before the text is read.
    acceptor.join();
    close(listener);
    EXPECT_NE(std::string::npos, head.find("Content-Length: 4294967306\r\n")) << head.substr(0, 2000);
    EXPECT_FALSE(request->isSuccessful());
}

TEST_F(RequestValidation, CertificatePolicy) {
    struct Case {
        TestServer::Tls kind;
        // Whether the host insists on a valid certificate chain. With false, the self-signed,
        // expired and wrong-host certificates are all accepted.
        bool validate;
        int code;
    } cases[] = {
        {TestServer::Tls::Valid, true, 0},
        {TestServer::Tls::SelfSigned, true, ORVI_UNTRUSTED_SERVER_CERTIFICATE},
        {TestServer::Tls::SelfSigned, false, 0},
        {TestServer::Tls::Expired, false, 0},
        {TestServer::Tls::WrongHost, false, 0},
    };
    // Has to come before the first connection: the valid certificate with validation on passes
    // only if its issuer is trusted.
    orvitest::TestCa::instance().trustInWinHttp();
    for (const Case &c : cases) {
        TestServer secure(c.kind);
        secure.route("/s", [](const RecordedRequest &) { return Response::text(200, "secret"); });
        Harness h;
        h.handler->validateChain = c.validate;
        // The scheme is matched in any letter case.
        std::string url = secure.url("/s");
        // Replaces the five letters of "https"; the rest of the URL stays the same.
        url.replace(0, 5, "HTTPS");
        auto request = h.make(ORVI_HTTP_VERB_GET, url, downloadToMemory);
        runWithTimeout(*request);
        EXPECT_EQ(c.code, request->getErrorCode()) << static_cast<int>(c.kind) << " " << c.validate;
        if (c.code == 0) {
            EXPECT_EQ("secret", h.handler->body);
        } else {
            // The refusal must be visible on the transfer as well as on the request, under the
            // same code.
            ASSERT_TRUE(h.transfer->getError());
            EXPECT_EQ(ORVI_UNTRUSTED_SERVER_CERTIFICATE, h.transfer->getError()->code);
        }
    }
}

}  // namespace
