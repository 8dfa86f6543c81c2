// ctest-label: concurrency
// Plain uploads through the C interface to the scripted test server: files and memory bodies with PUT,
// POST and PATCH, the received bytes checked; one request whatever the chunking settings say.
#include <gtest/gtest.h>

#include "TestServer.h"
#include "upload_host.h"

using namespace uploadtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TempDir;
using orvitest::TestServer;

namespace {

// Gives the method text the server should have recorded. Whatever is neither PUT nor POST falls to
// PATCH, so a new verb in the table needs its own case here.
const char *verbName(int verb) {
  switch (verb) {
    case ORVI_HTTP_VERB_PUT:
      return "PUT";
    case ORVI_HTTP_VERB_POST:
      return "POST";
    default:
      return "PATCH";
  }
}

// One row of the table below; the name becomes the test's suffix, so it has to be unique and made
// of letters and digits.
struct PlainCase {
  const char *name;
  int verb;
  bool fromMemory;
  uint64_t size;
  int chunkingMode;                // file uploads only
  uint32_t chunkedUploadsByDefault;
};

class PlainUpload : public ::testing::TestWithParam<PlainCase> {};

// Runs one body through a fresh server and host, then checks both ends: what the host was told and
// what the server received.
TEST_P(PlainUpload, SendsTheWholeBodyInOneRequest) {
  const PlainCase &c = GetParam();
  TestServer server;
  server.route("/in", [](const RecordedRequest &) { return Response::text(201, "stored"); });
  HostOptions options;
  options.chunkSize = 1 << 20;  // far below the body: chunking settings must not split a plain upload
  options.chunkedUploadsByDefault = c.chunkedUploadsByDefault;
  UploadHost host(options);
  ASSERT_NE(nullptr, host.engine);
  TempDir dir;
  const std::string content = makeContent(c.size, 7);
  if (c.fromMemory) {
    // The body must be in place before the upload starts, since the library fetches length and
    // data through callbacks.
    host.setMemoryBody(content);
    host.uploadFromMemory(c.verb, server.url("/in"));
  } else {
    host.upload(c.verb, server.url("/in"), writeFile(dir, "body.bin", content), c.chunkingMode);
  }
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.errors + host.cancellations);
  // Comparing the whole vector also catches a second status line, not just a wrong one.
  EXPECT_EQ(std::vector<int>{201}, host.statuses);
  EXPECT_EQ("stored", host.responseBody);  // a single request hands its answer to the host

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  const RecordedRequest &r = requests[0];
  EXPECT_EQ(verbName(c.verb), r.method);
  EXPECT_EQ("/in", r.target);
  // The length is announced up front even for memory bodies, where it comes from
  // onRequestBodyLength; an empty body must announce 0.
  EXPECT_EQ(std::to_string(c.size), r.header("Content-Length"));
  EXPECT_FALSE(r.hasHeader("Range"));
  EXPECT_EQ(c.size, r.bodyLength);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.body == content) << "received body differs from the uploaded bytes";
}

// PutFile would need four pieces of 1 MiB (three full ones and 17 bytes) if the chunk size
// applied, so a single request shows that it does not. PostMemory, at 70000 bytes, takes at least
// seven request-body calls because onRequestBody gives out at most 10000 bytes each time.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PlainUpload,
    ::testing::Values(PlainCase{"PutFile", ORVI_HTTP_VERB_PUT, false, 3 * 1048576 + 17, ORVI_CHUNKING_DEFAULT, 0},
                      PlainCase{"PostFile", ORVI_HTTP_VERB_POST, false, 1048576 + 3, ORVI_CHUNKING_DEFAULT, 0},
                      PlainCase{"PatchFile", ORVI_HTTP_VERB_PATCH, false, 1000, ORVI_CHUNKING_DEFAULT, 0},
                      // chunking always, and by default: still one request with the plain protocol
                      PlainCase{"PutFileChunkingAlways", ORVI_HTTP_VERB_PUT, false, 5 * 1048576 + 1,
                                ORVI_CHUNKING_ALWAYS, 1},
                      PlainCase{"PutFileChunkedByDefault", ORVI_HTTP_VERB_PUT, false, 4 * 1048576, ORVI_CHUNKING_DEFAULT,
                                1},
                      PlainCase{"EmptyFile", ORVI_HTTP_VERB_PUT, false, 0, ORVI_CHUNKING_ALWAYS, 1},
                      PlainCase{"PutMemory", ORVI_HTTP_VERB_PUT, true, 2 * 1048576 + 5, ORVI_CHUNKING_NEVER, 1},
                      PlainCase{"PostMemory", ORVI_HTTP_VERB_POST, true, 70000, ORVI_CHUNKING_NEVER, 0},
                      PlainCase{"EmptyMemory", ORVI_HTTP_VERB_PUT, true, 0, ORVI_CHUNKING_NEVER, 0}),
    [](const ::testing::TestParamInfo<PlainCase> &info) { return std::string(info.param.name); });

TEST(PlainUploadErrors, MissingFileFailsWithCode18BeforeAnyRequest) {
  TestServer server;
  UploadHost host;
  ASSERT_NE(nullptr, host.engine);
  TempDir dir;
  // The upload call itself succeeds, as upload() expects; the missing file is reported later
  // through the error callback.
  host.upload(ORVI_HTTP_VERB_PUT, server.url("/in"), dir.path() + "/missing.bin", ORVI_CHUNKING_DEFAULT);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.errors) << host.describe();
  EXPECT_EQ(ORVI_INVALID_INPUT_FILE, host.errorCode);
  EXPECT_NE(std::string::npos, host.errorMessage.find("Could not get mod time for: ")) << host.errorMessage;
  // The URL points at a running server, so a count of 0 means the upload stopped before sending,
  // not that it could not connect.
  EXPECT_EQ(0u, server.requestCount());
}

TEST(PlainUploadCancel, CancelAfterTheAnswerArrivedIsRefused) {
  TestServer server;
  server.route("/in", [](const RecordedRequest &) {
    Response r = Response::text(200, "answer");
    // Sends the status line at once and keeps the body back for 1.5 seconds; the cancel below has
    // to land in that gap.
    r.delayBeforeBody = std::chrono::milliseconds(1500);
    return r;
  });
  UploadHost host;
  ASSERT_NE(nullptr, host.engine);
  TempDir dir;
  const unsigned id =
      host.upload(ORVI_HTTP_VERB_PUT, server.url("/in"), writeFile(dir, "b.bin", makeContent(5000)), ORVI_CHUNKING_DEFAULT);
  {
    // The inner scope gives up m before orviCancel is called, because this host's callbacks need
    // the same mutex.
    std::unique_lock<std::mutex> g(host.m);
    ASSERT_TRUE(host.cv.wait_for(g, std::chrono::seconds(30), [&] { return !host.statuses.empty(); }));
  }
  // The status line is in while the body is still held back: the upload has been answered.
  EXPECT_EQ(ORVI_CANCEL_REFUSED, orviCancel(host.engine, id));
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.cancellations);
  EXPECT_EQ("answer", host.responseBody);
}

TEST(PlainUploadCancel, CancelBeforeTheAnswerEndsWithTheCancellationCallback) {
  TestServer server;
  server.route("/in", [](const RecordedRequest &) {
    Response r = Response::text(200, "late");
    // Leaves three seconds in which the request has reached the server but no answer exists yet.
    r.delayBeforeHeaders = std::chrono::milliseconds(3000);
    return r;
  });
  UploadHost host;
  ASSERT_NE(nullptr, host.engine);
  TempDir dir;
  const unsigned id = host.upload(ORVI_HTTP_VERB_PUT, server.url("/in"), writeFile(dir, "b.bin", makeContent(5000)),
                                  ORVI_CHUNKING_DEFAULT);
  // Without this wait the cancel could come before the request was sent, which is a different
  // case.
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(ORVI_SUCCESS, orviCancel(host.engine, id));
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.cancellations) << host.describe();
  EXPECT_EQ(0, host.completions + host.errors);
}

TEST(PlainUploadPause, ASingleRequestThatCompletesWhilePausedFinishesNormally) {
  TestServer server;
  server.route("/in", [](const RecordedRequest &) {
    Response r = Response::text(200, "done");
    // Holds the answer for a second so that the pause arrives while the single request is out.
    r.delayBeforeHeaders = std::chrono::milliseconds(1000);
    return r;
  });
  UploadHost host;
  ASSERT_NE(nullptr, host.engine);
  TempDir dir;
  const unsigned id = host.upload(ORVI_HTTP_VERB_PUT, server.url("/in"), writeFile(dir, "b.bin", makeContent(5000)),
                                  ORVI_CHUNKING_DEFAULT);
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(ORVI_SUCCESS, orviPause(host.engine, id));
  // Waits for the end, not for a pause: orviPause reports success, yet the request runs on and its
  // answer completes the upload without a paused callback or a resume.
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.pauses + host.errors + host.cancellations);
  // A second request would mean that the pause had made the library send the body again.
  EXPECT_EQ(1u, server.requestCount());
}

}  // namespace
