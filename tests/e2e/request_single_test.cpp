// ctest-label: concurrency
// Single requests through the C interface: every verb with the body it carries, the status line
// and body of a non-2xx answer, a gzip answer, a refused connection, and cancels before and after
// the response status (a read can always be cancelled; a request that may change the server's
// state cannot once answered).
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NginxServer.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;

// Sends single requests to a local server and compares what the host's record collected with what
// the server saw. SetUp gives the server one handler that copies each request into seen and picks
// its answer by path; a test starts a request with a Record as user pointer and waits for the
// final callback before it checks the outcome. The handler and the test reach seen from different
// threads, so m guards it. The engine is declared last and is therefore destroyed first, while the
// server still exists.
class SingleRequests : public ::testing::Test {
protected:
    void SetUp() override {
        server.setDefault([this](const RecordedRequest &request) {
            {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back(request);
            }
            if (request.path() == "/missing") return Response::text(404, "no such thing");
            if (request.path() == "/gzip") {
                Response response = Response::text(200, std::string(5000, 'z'));
                response.gzip = true;
                return response;
            }
            if (request.path() == "/slow-body") {
                Response response = Response::text(200, "late body");
                // The status goes out ahead of the body, which follows 1.5 s later and leaves time
                // to cancel a request that is already answered.
                response.delayBeforeBody = 1500ms;
                return response;
            }
            if (request.path() == "/slow-head") {
                Response response = Response::text(200, "late head");
                // Here the status itself is held back, so a cancel within 1.5 s comes before the
                // answer.
                response.delayBeforeHeaders = 1500ms;
                return response;
            }
            // Tells the client what arrived: a PUT of 1003 bytes gets "echo PUT 1003".
            return Response::text(200, "echo " + request.method + " " + std::to_string(request.bodyLength));
        });
    }
    std::vector<RecordedRequest> requests() {
        std::lock_guard<std::mutex> lock(m);
        return seen;
    }

    orvitest::TestServer server;
    std::mutex m;
    std::vector<RecordedRequest> seen;
    e2e::Engine engine{4};
};

TEST_F(SingleRequests, EachVerbWithItsBody) {
    // The last row passes the bare number 99 in place of a named verb and expects it to go out as
    // GET.
    const struct {
        int verb;
        const char *method;
        bool body;
    } table[] = {
        {ORVI_HTTP_VERB_PUT, "PUT", true},       {ORVI_HTTP_VERB_POST, "POST", true},
        {ORVI_HTTP_VERB_GET, "GET", false},      {ORVI_HTTP_VERB_DELETE, "DELETE", false},
        {ORVI_HTTP_VERB_HEAD, "HEAD", false},    {ORVI_HTTP_VERB_OPTIONS, "OPTIONS", false},
        {ORVI_HTTP_VERB_PATCH, "PATCH", true},   {99, "GET", false},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.verb);
        e2e::Record r;
        // 1003 bytes, set for every row, even those that must not send it: there the server has to
        // see an empty body. The distinct tail shows up a body that was cut short.
        r.requestBody = std::string(1000, 'b') + "end";
        unsigned id = 0;
        ASSERT_EQ(orviSendRequest(engine.handle, row.verb, server.url("/echo").c_str(), 0, 0, &r, &id), ORVI_SUCCESS);
        EXPECT_NE(id, 0u);
        ASSERT_TRUE(r.waitFinal(30s));
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.status, 200);
        const std::vector<RecordedRequest> got = requests();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().method, row.method);
        EXPECT_EQ(got.back().body, row.body ? r.requestBody : std::string());
        // An answer to HEAD carries no body, so there is no echo to compare.
        if (std::string(row.method) != "HEAD") {
            EXPECT_EQ(r.body, std::string("echo ") + row.method + " " + (row.body ? "1003" : "0"));
        }
        {
            // Leaves the list empty for the next row, so its back() can't be this row's request.
            std::lock_guard<std::mutex> lock(m);
            seen.clear();
        }
    }
}

TEST_F(SingleRequests, NonSuccessStatusReachesTheHost) {
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, server.url("/missing").c_str(), 0, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "no such thing");
    // An HTTP error status is the host's to judge: a single request has no chunk retry and
    // completes with the answer it got.
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(r.finals(), 1);
}

TEST_F(SingleRequests, GzipAnswerIsDecoded) {
    e2e::Record r;
    unsigned id = 0;
    // The fifth argument is 1 here and 0 in the other tests; with it the request must offer gzip
    // and the host must get the body unpacked.
    ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, server.url("/gzip").c_str(), 0, 1, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(r.body, std::string(5000, 'z'));
    ASSERT_FALSE(requests().empty());
    EXPECT_NE(requests().back().header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(SingleRequests, RefusedConnectionIsAnError) {
    orvitest::RefusingPort gone;
    ASSERT_NE(0, gone.port());
    const std::string url = gone.url("/x");
    e2e::Record r;
    unsigned id = 0;
    // The call itself still succeeds when the port refuses; the failure arrives later as an error
    // callback.
    ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, url.c_str(), 0, 0, &r, &id), ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(60s));
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.finals(), 1);
    EXPECT_NE(r.errorCode, ORVI_SUCCESS);
}

TEST_F(SingleRequests, CancelAroundTheResponseStatus) {
    // cancelAnswer is what orviCancel must return, cancelled is how the request must end: the
    // refused POST runs on and completes.
    const struct {
        const char *name;
        int verb;
        const char *path;
        bool waitForStatus;
        orvi_error cancelAnswer;
        bool cancelled;
    } table[] = {
        {"GET answered: still cancellable", ORVI_HTTP_VERB_GET, "/slow-body", true, ORVI_SUCCESS, true},
        {"POST answered: too late", ORVI_HTTP_VERB_POST, "/slow-body", true, ORVI_CANCEL_REFUSED, false},
        {"POST not yet answered", ORVI_HTTP_VERB_POST, "/slow-head", false, ORVI_SUCCESS, true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        e2e::Record r;
        r.requestBody = "payload";
        unsigned id = 0;
        ASSERT_EQ(orviSendRequest(engine.handle, row.verb, server.url(row.path).c_str(), 0, 0, &r, &id), ORVI_SUCCESS);
        // Once the status is in, the late body still keeps the request open, so the cancel meets
        // an answered but unfinished transfer.
        if (row.waitForStatus) {
            ASSERT_TRUE(r.waitStatus());
        } else {
            ASSERT_TRUE(server.waitForHeads(requests().size() + 1, 10s));
        }
        EXPECT_EQ(orviCancel(engine.handle, id), row.cancelAnswer);
        ASSERT_TRUE(r.waitFinal(30s));
        EXPECT_EQ(r.finals(), 1);
        EXPECT_EQ(r.cancellations, row.cancelled ? 1 : 0);
        EXPECT_EQ(r.completions, row.cancelled ? 0 : 1);
        {
            std::lock_guard<std::mutex> lock(m);
            seen.clear();
        }
    }
}

TEST_F(SingleRequests, GetFromNginx) {
    orvitest::NginxServer nginx;
    ASSERT_TRUE(nginx.start()) << "nginx could not be started ("
                               << (orvitest::NginxServer::binary().empty() ? "not installed: run scripts/setup.sh"
                                                                           : "it did not come up")
                               << ")";
    nginx.writeFile("page.bin", 70000);
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, nginx.url("/page.bin").c_str(), 0, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(r.status, 200);
    std::string expected(70000, '\0');
    // Passes only if writeFile filled the page with this same pattern from offset 0.
    orvitest::fillPattern(0, &expected[0], expected.size());
    // Compared outside EXPECT_EQ, so a mismatch doesn't print two strings of 70000 bytes.
    EXPECT_TRUE(r.body == expected);
    bool sawLength = false;
    // Name and value are matched exactly, so the header has to reach the host in this spelling.
    for (const auto &header : r.responseHeaders)
        if (header.first == "Content-Length" && header.second == "70000") sawLength = true;
    EXPECT_TRUE(sawLength);
}

}  // namespace
