// ctest-label: concurrency
// S3 multipart uploads through the C interface to a real S3-compatible server (s3rver) on loopback,
// each object read back afterwards and compared byte for byte. Where a case needs to hold, fail or
// watch single S3 requests, a scripted test server stands in front of s3rver and forwards to it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "ResumeRows.h"
#include "S3Server.h"
#include "TestServer.h"
#include "upload_host.h"

using namespace uploadtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::S3Server;
using orvitest::TempDir;
using orvitest::TestServer;

namespace {

const uint64_t kMiB = 1048576;
// s3Options() leaves chunkSize at 0, and the tests derive offsets and part counts from this
// constant: 6 * kPart means six parts, 3 * kPart + 12345 means four, the last of 12345 bytes.
const uint64_t kPart = 5 * kMiB;  // the S3 adapter's smallest part
const char *const kBucket = "orvi";

// One s3rver for the whole suite.
class S3Env : public ::testing::Environment {
 public:
  // Only records whether the start worked. S3Upload::SetUp turns a failed start into a test
  // failure that carries the server's own message.
  void SetUp() override {
    server = new S3Server({kBucket});
    started = server->start();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
  // Static, so that S3Front and the fixtures can reach the one server without holding the
  // environment object, which gtest owns.
  static S3Server *server;
  static bool started;
};
S3Server *S3Env::server = nullptr;
bool S3Env::started = false;
::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new S3Env);

// What an S3 request is, from its method and target.
std::string kindOf(const RecordedRequest &r) {
  const std::string &t = r.target;
  // Looking for "?uploads" does not catch "?uploadId=", as the two differ after "upload"; that
  // keeps the initiate and complete requests apart.
  if (r.method == "POST" && t.find("?uploads") != std::string::npos) return "initiate";
  if (r.method == "POST" && t.find("?uploadId=") != std::string::npos) return "complete";
  const size_t p = t.find("?partNumber=");
  // The 12 skips "?partNumber=", so "/orvi/k?partNumber=3&uploadId=u" gives "part 3". If no '&'
  // follows, the length becomes huge and substr stops at the end of the text. The parameter must
  // come first in the query to be recognised.
  if (p != std::string::npos) return "part " + t.substr(p + 12, t.find('&', p) - (p + 12));
  // A target without a query is the object itself, so a whole-body upload shows up as plain "PUT".
  if (t.find('?') == std::string::npos) return r.method;
  return "other";
}

// A scripted test server in front of s3rver: records every request's kind, can hold part requests
// until released, fail chosen parts on their first attempts, and forwards everything else.
class S3Front {
 public:
  S3Front() {
    // Bodies are recorded up to this size, well above the largest single request made through the
    // front, about 10 MiB; the tests compare the recorded bytes.
    server.maxRecordedBody = 64 * kMiB;
    server.setDefault([this](const RecordedRequest &r) { return handle(r); });
  }
  ~S3Front() {
    // Release first, so that a held handler does not sit out its wait. The server is then stopped
    // here in the body because the mutex, the condition variable and the maps its handler uses are
    // declared after it and would be destroyed before it.
    release();
    server.stop();
  }

  std::string url(const std::string &key) { return server.url(std::string("/") + kBucket + "/" + key); }
  void holdParts() { hold("part "); }
  // Requests whose kind starts with prefix wait until release().
  void hold(const std::string &prefix) {
    // One prefix is held at a time; a second call replaces the first. Call it before the upload
    // starts, or early requests slip through.
    std::lock_guard<std::mutex> g(m_);
    held_ = true;
    heldPrefix_ = prefix;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      held_ = false;
    }
    // The same condition variable serves held handlers and waiting tests, so one notification
    // would not be enough.
    cv_.notify_all();
  }
  // The part fails with 500 on its first `times` attempts.
  void failPart(int part, int times) { fail("part " + std::to_string(part), times); }
  // Requests of this kind ("initiate", "part N", "complete") fail with 500 on their first `times` attempts.
  void fail(const std::string &kind, int times) {
    // Matched by the exact kind, unlike hold() and count(): failing "part 1" leaves "part 10"
    // alone. Calling it again for a kind sets a new number, it does not add to the old one.
    std::lock_guard<std::mutex> g(m_);
    failures_[kind] = times;
  }
  bool waitForKind(const std::string &prefix, size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> g(m_);
    // Counts requests that have arrived, held ones included, so a test can wait until parts are
    // stuck at the front and then act.
    return cv_.wait_for(g, timeout, [&] { return countLocked(prefix) >= n; });
  }
  size_t count(const std::string &prefix) {
    std::lock_guard<std::mutex> g(m_);
    return countLocked(prefix);
  }
  std::vector<std::string> kinds() {
    std::lock_guard<std::mutex> g(m_);
    return kinds_;
  }
  std::vector<RecordedRequest> requests() { return server.requests(); }

  TestServer server;

 private:
  size_t countLocked(const std::string &prefix) {
    return static_cast<size_t>(std::count_if(kinds_.begin(), kinds_.end(), [&](const std::string &k) {
      // A prefix test: "part " counts all parts, but "part 1" would also count "part 10". The
      // tests that ask for a single part therefore stay below ten parts.
      return k.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  // Takes a request through a fixed order: record it, hold it if its kind is held, fail it if
  // failures are left, otherwise forward it. It runs for several requests at once, so the shared
  // state is touched only under m_.
  Response handle(const RecordedRequest &r) {
    const std::string kind = kindOf(r);
    std::unique_lock<std::mutex> g(m_);
    // Recorded before any waiting; otherwise waitForKind could not see a held request, and a test
    // that releases only after seeing it would run into its timeout.
    kinds_.push_back(kind);
    cv_.notify_all();
    if (held_ && kind.compare(0, heldPrefix_.size(), heldPrefix_) == 0) {
      // Bounded: a test that forgets to release fails instead of hanging.
      cv_.wait_for(g, std::chrono::seconds(20), [&] { return !held_; });
    }
    auto it = failures_.find(kind);
    if (it != failures_.end() && it->second > 0) {
      // Used up under the lock, so two attempts at the same time cannot both take the last
      // failure. A failed request is not forwarded, so s3rver does not see that attempt.
      --it->second;
      return Response::text(500,
                            "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>scripted</Message>"
                            "</Error>",
                            "application/xml");
    }
    // Forwarding without the lock lets parts travel in parallel and lets the test read the counts
    // while a transfer runs.
    g.unlock();
    return S3Env::server->forward(r);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string heldPrefix_;
  std::map<std::string, int> failures_;
  std::vector<std::string> kinds_;
};

class S3Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3Env::started) << (S3Env::server ? S3Env::server->failure() : std::string("no server"));
  }
  // The common setup for this suite: multipart against S3, with chunking on for uploads that leave
  // the mode at its default. The worker count limits how many parts are in flight, which the hold
  // and pause tests rely on.
  static HostOptions s3Options(uint32_t workers = 8) {
    HostOptions o;
    o.serverType = ORVI_SERVER_TYPE_S3_MULTIPART;
    o.workers = workers;
    o.chunkedUploadsByDefault = 1;
    return o;
  }
  // The server is shared by the whole suite, so a key used twice could let expectStored or
  // expectAbsent see another test's object. The counter makes the first key of a run end in "-1".
  static std::string uniqueKey(const std::string &base) {
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(++n);
  }
  void expectStored(const std::string &key, const std::string &content) {
    std::string stored;
    // An ASSERT in a helper ends only the helper; the calling test goes on to its next line.
    ASSERT_TRUE(S3Env::server->getObject(kBucket, key, &stored)) << "object " << key << " is missing";
    ASSERT_EQ(content.size(), stored.size());
    // Sizes were compared first, so this fails only for wrong bytes, and it reports the key
    // instead of printing the objects.
    EXPECT_TRUE(stored == content) << "object " << key << " differs from the uploaded bytes";
  }
  void expectAbsent(const std::string &key) {
    std::string stored;
    EXPECT_FALSE(S3Env::server->getObject(kBucket, key, &stored)) << "object " << key << " exists";
  }
  TempDir dir;
};

// ---- straight uploads, as data ----

struct S3Case {
  const char *name;
  uint64_t size;
  int chunkingMode;
  uint32_t chunkedUploadsByDefault;
  // The first and last entries are also checked by position, so they must be the first and last
  // requests of the exchange.
  std::vector<std::string> expectedKinds;  // in order; parts may come in any order among themselves
};

class S3Shapes : public S3Upload, public ::testing::WithParamInterface<S3Case> {};

TEST_P(S3Shapes, UploadsAndReadsBackTheSameBytes) {
  const S3Case &c = GetParam();
  HostOptions options = s3Options();
  options.chunkedUploadsByDefault = c.chunkedUploadsByDefault;
  // Makes the host tag each request with its chunk type and number, which ties the callback's
  // arguments to the request that went out.
  options.chunkHeaders = true;
  UploadHost host(options);
  ASSERT_NE(nullptr, host.engine);
  S3Front front;
  const std::string key = uniqueKey(c.name);
  const std::string content = makeContent(c.size, 3);
  host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "f.bin", content), c.chunkingMode);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.errors + host.cancellations);
  // The server type is asked for once per upload, not once per request.
  EXPECT_EQ(1, host.serverTypeCalls);
  expectStored(key, content);

  std::vector<std::string> kinds = front.kinds();
  // Parts run in parallel: compare them as a set, the initiate and complete by position.
  std::vector<std::string> expected = c.expectedKinds;
  // Sorting both sides keeps duplicates, so a part sent twice or left out still makes the lists
  // differ.
  std::sort(kinds.begin(), kinds.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, kinds);
  const std::vector<RecordedRequest> requests = front.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(c.expectedKinds.front(), kindOf(requests.front()));
  EXPECT_EQ(c.expectedKinds.back(), kindOf(requests.back()));
  for (const RecordedRequest &r : requests) {
    const std::string kind = kindOf(r);
    // The host's chunk headers name the kind of each request: 0 initiate, 1 part, 2 complete, 3 whole.
    if (kind == "initiate") {
      EXPECT_EQ("0-0", r.header("X-Orvi-Chunk"));
    } else if (kind == "complete") {
      EXPECT_EQ("2-0", r.header("X-Orvi-Chunk"));
      // find() returning 0 means that the body starts with this text, so the part list has to
      // begin with part 1.
      EXPECT_EQ(0u, r.body.find("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>")) << r.body;
    } else if (kind.compare(0, 5, "part ") == 0) {
      const int part = std::atoi(kind.c_str() + 5);
      // S3 numbers parts from 1, the callback numbers chunks from 0: part 3 carries "1-2".
      EXPECT_EQ("1-" + std::to_string(part - 1), r.header("X-Orvi-Chunk"));
      EXPECT_EQ("PUT", r.method);
      const uint64_t offset = static_cast<uint64_t>(part - 1) * kPart;
      // The last part is what remains: for LastPartShort, part 4 starts at 15 MiB and has min(5
      // MiB, 12345) = 12345 bytes.
      EXPECT_EQ(std::min(kPart, c.size - offset), r.bodyLength) << kind;
      // substr stops at the end of the content, so the same expression fits the short last part.
      EXPECT_TRUE(r.body == content.substr(static_cast<size_t>(offset), static_cast<size_t>(kPart))) << kind;
    } else {
      EXPECT_EQ("PUT", kind);
      EXPECT_EQ("3-0", r.header("X-Orvi-Chunk"));
      EXPECT_EQ(c.size, r.bodyLength);
    }
  }
}

// The expected requests for a given number of parts: multipart(1) gives initiate, part 1,
// complete.
std::vector<std::string> multipart(int parts) {
  std::vector<std::string> k{"initiate"};
  for (int i = 1; i <= parts; ++i) k.push_back("part " + std::to_string(i));
  k.push_back("complete");
  return k;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, S3Shapes,
    ::testing::Values(
        // exactly one part size, chunking always: initiate, one part, complete
        S3Case{"SinglePart", kPart, ORVI_CHUNKING_ALWAYS, 0, multipart(1)},
        // one byte less is below the part size: one plain PUT
        S3Case{"BelowOnePart", kPart - 1, ORVI_CHUNKING_ALWAYS, 0, {"PUT"}},
        S3Case{"ManyParts", 6 * kPart, ORVI_CHUNKING_DEFAULT, 1, multipart(6)},
        S3Case{"LastPartShort", 3 * kPart + 12345, ORVI_CHUNKING_ALWAYS, 0, multipart(4)},
        // chunking by default switched off: any size is one request
        S3Case{"NotChunkedByDefault", 2 * kPart + 1, ORVI_CHUNKING_DEFAULT, 0, {"PUT"}},
        S3Case{"NeverChunked", 2 * kPart + 1, ORVI_CHUNKING_NEVER, 1, {"PUT"}},
        S3Case{"EmptyFile", 0, ORVI_CHUNKING_ALWAYS, 1, {"PUT"}}),
    [](const ::testing::TestParamInfo<S3Case> &info) { return std::string(info.param.name); });

TEST_F(S3Upload, MemoryBodyGoesOutAsOneRequestToTheObjectUrl) {
  UploadHost host(s3Options());
  ASSERT_NE(nullptr, host.engine);
  S3Front front;
  const std::string key = uniqueKey("memory");
  const std::string content = makeContent(2 * kPart + 99, 5);
  // More than two part sizes with chunking on by default, and still one PUT: a memory body is not
  // split. At no more than 10000 bytes per callback, its 10485859 bytes need at least 1049 calls.
  host.setMemoryBody(content);
  host.uploadFromMemory(ORVI_HTTP_VERB_PUT, front.url(key));
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(std::vector<std::string>{"PUT"}, front.kinds());
  expectStored(key, content);
}

TEST_F(S3Upload, DirectToTheServerWithManyParallelParts) {
  UploadHost host(s3Options(8));
  ASSERT_NE(nullptr, host.engine);
  const std::string key = uniqueKey("direct");
  // Ten parts for eight workers, the last one a single byte. Two-digit part numbers matter here:
  // sorted as text, part 10 would come before part 2, and S3 wants the list in ascending number
  // order.
  const std::string content = makeContent(9 * kPart + 1, 11);
  host.upload(ORVI_HTTP_VERB_PUT, S3Env::server->objectUrl(kBucket, key), writeFile(dir, "d.bin", content),
              ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  expectStored(key, content);
}

// ---- a failing part and the host's retry answer ----

TEST_F(S3Upload, APartThatFailsOnceIsRetriedWhenTheHostAsks) {
  UploadHost host(s3Options(4));
  ASSERT_NE(nullptr, host.engine);
  // Agrees to each retry; without an answer function onRetry returns 0 and the first failure would
  // end the upload.
  host.setRetryAnswer([](const RetryCall &) { return true; });
  S3Front front;
  front.failPart(2, 1);
  const std::string key = uniqueKey("retry");
  const std::string content = makeContent(4 * kPart + 10, 13);
  host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "r.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.errors + host.cancellations + host.pauses);  // a retry's pause is not the host's
  // One failure leads to exactly one question to the host.
  ASSERT_EQ(1u, host.retries.size());
  EXPECT_EQ(ORVI_CHUNK_TYPE_CHUNK, host.retries[0].chunkType);
  EXPECT_EQ(1u, host.retries[0].chunkNumber);  // part 2 is chunk 1
  EXPECT_EQ(500, host.retries[0].httpStatus);
  EXPECT_EQ(ORVI_CHUNK_HTTP_ERROR, host.retries[0].errorCode);
  // The scripted failure and the attempt that got through. The counts below show that neither part
  // 1 nor the complete request was repeated along with it.
  EXPECT_EQ(2u, front.count("part 2"));
  EXPECT_EQ(1u, front.count("part 1"));
  EXPECT_EQ(1u, front.count("complete"));
  expectStored(key, content);
}

// One row for each step that fails once. The failing step's own request is seen twice and the
// other steps keep their usual count.
struct RetryCase {
  const char *name;
  const char *kind;  // the request that fails once
  int chunkType;     // what the host's retry callback is told
  unsigned chunkNumber;
  size_t initiates;  // requests made in all
  size_t completes;
};

class S3RetryStep : public S3Upload, public ::testing::WithParamInterface<RetryCase> {};

// Every step of the multipart exchange can be retried: the upload pauses itself, goes back to the
// step that failed and completes.
TEST_P(S3RetryStep, AStepThatFailsOnceIsRepeatedWhenTheHostAsks) {
  const RetryCase &c = GetParam();
  UploadHost host(s3Options(4));
  ASSERT_NE(nullptr, host.engine);
  host.setRetryAnswer([](const RetryCall &) { return true; });
  S3Front front;
  // The kind must match exactly what kindOf() returns, or nothing fails and the retry count below
  // stays 0.
  front.fail(c.kind, 1);
  const std::string key = uniqueKey(c.name);
  // Three full parts and one of 10 bytes, which makes "part 4" the last part in the table below.
  const std::string content = makeContent(3 * kPart + 10, 37);
  host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "s.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.errors + host.cancellations + host.pauses);
  ASSERT_EQ(1u, host.retries.size());
  EXPECT_EQ(c.chunkType, host.retries[0].chunkType);
  EXPECT_EQ(c.chunkNumber, host.retries[0].chunkNumber);
  EXPECT_EQ(500, host.retries[0].httpStatus);
  EXPECT_EQ(c.initiates, front.count("initiate"));
  EXPECT_EQ(c.completes, front.count("complete"));
  EXPECT_EQ(2u, front.count(c.kind));
  expectStored(key, content);
}

// A failed initiate is sent again before any part, hence 2 and 1; a failed complete repeats only
// itself, hence 1 and 2. For the part row both stay at 1, and part 4 is reported as chunk 3.
INSTANTIATE_TEST_SUITE_P(
    Steps, S3RetryStep,
    ::testing::Values(RetryCase{"Initiate", "initiate", ORVI_CHUNK_TYPE_INITIALISATION, 0, 2, 1},
                      RetryCase{"LastPart", "part 4", ORVI_CHUNK_TYPE_CHUNK, 3, 1, 1},
                      RetryCase{"Complete", "complete", ORVI_CHUNK_TYPE_FINALISATION, 0, 1, 2}),
    [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

TEST_F(S3Upload, APartThatFailsTwiceIsRetriedTwice) {
  UploadHost host(s3Options(2));
  ASSERT_NE(nullptr, host.engine);
  host.setRetryAnswer([](const RetryCall &) { return true; });
  S3Front front;
  // Two failures mean three attempts in all, and the host is asked after each failed one.
  front.failPart(1, 2);
  const std::string key = uniqueKey("retry2");
  const std::string content = makeContent(2 * kPart + 10, 17);
  host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "r.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(2u, host.retries.size());
  EXPECT_EQ(3u, front.count("part 1"));
  expectStored(key, content);
}

TEST_F(S3Upload, APartFailureWithoutRetryEndsInOneErrorAndNoComplete) {
  UploadHost host(s3Options(2));
  ASSERT_NE(nullptr, host.engine);
  // Refuses the retry explicitly, which has the same effect as setting no answer.
  host.setRetryAnswer([](const RetryCall &) { return false; });
  S3Front front;
  // More failures than the test can use up, so a success after an unwanted second attempt cannot
  // hide it.
  front.failPart(2, 100);
  const std::string key = uniqueKey("noretry");
  host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "n.bin", makeContent(3 * kPart)),
              ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.errors) << host.describe();
  EXPECT_EQ(ORVI_CHUNK_RETRY_FAILED, host.errorCode);
  EXPECT_EQ(0, host.completions + host.cancellations);
  // After the refusal the host is not asked again, and the single error carries the retry code
  // instead of the HTTP one.
  EXPECT_EQ(1u, host.retries.size());
  EXPECT_EQ(0u, front.count("complete"));
  expectAbsent(key);
}

// ---- cancel, pause and resume ----

TEST_F(S3Upload, CancelInTheMiddleEndsWithTheCancellationCallbackAndNoObject) {
  UploadHost host(s3Options(2));
  ASSERT_NE(nullptr, host.engine);
  S3Front front;
  front.holdParts();
  const std::string key = uniqueKey("cancel");
  const unsigned id = host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "c.bin", makeContent(5 * kPart)),
                                  ORVI_CHUNKING_ALWAYS);
  // With two workers, two parts arrive and wait at the front while the other three have not been
  // sent, so the cancel lands in the middle of the transfer.
  ASSERT_TRUE(front.waitForKind("part ", 2));
  EXPECT_EQ(ORVI_SUCCESS, orviCancel(host.engine, id));
  // An id that belongs to no upload is rejected without disturbing the cancel already under way.
  EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviCancel(host.engine, id + 1000));
  // Released only after the cancel, so the answers of the held parts return to an upload that is
  // already cancelled and must not lead to a complete request.
  front.release();
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.cancellations) << host.describe();
  EXPECT_EQ(0, host.completions + host.errors);
  EXPECT_EQ(0u, front.count("complete"));
  EXPECT_LE(front.count("part "), 3u);  // the two held ones, at most one more that was on its way
  expectAbsent(key);
}

// The relation of workers to parts picks the case: 8 workers and 3 parts leave no part to send
// after the pause, 2 workers and 5 parts leave some.
struct PauseCase {
  const char *name;
  uint32_t workers;
  int parts;
};

class S3Pause : public S3Upload, public ::testing::WithParamInterface<PauseCase> {};

// Pausing while parts are in flight: they finish while the transfer is parked, the paused callback
// comes once they are back, and resuming sends what is left (with as many workers as parts, nothing
// but the complete request, from the finalise step).
TEST_P(S3Pause, PauseWhilePartsRunThenResumeCompletesTheObject) {
  const PauseCase &c = GetParam();
  UploadHost host(s3Options(c.workers));
  ASSERT_NE(nullptr, host.engine);
  S3Front front;
  front.holdParts();
  const std::string key = uniqueKey(c.name);
  // One part short of the count plus 4321 bytes makes exactly c.parts parts, the last one short.
  const std::string content = makeContent(static_cast<uint64_t>(c.parts - 1) * kPart + 4321, 19);
  const unsigned id =
      host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "p.bin", content), ORVI_CHUNKING_ALWAYS);
  // As many parts as can wait at the front together: min(8, 3) = 3 in the first case, min(2, 5) =
  // 2 in the second. Waiting for more would run into the timeout.
  const size_t inFlight = std::min<size_t>(c.workers, static_cast<size_t>(c.parts));
  ASSERT_TRUE(front.waitForKind("part ", inFlight));
  EXPECT_EQ(ORVI_SUCCESS, orviPause(host.engine, id));
  // The pause is in place before the parts may finish; the other way round, the upload could send
  // more parts or complete first.
  front.release();
  ASSERT_TRUE(host.waitPaused()) << host.describe();
  host.settle();
  const size_t partsBeforeResume = front.count("part ");
  // In the first case the parts have been sent by now, so this shows that a paused upload does not
  // go on to the complete request by itself.
  EXPECT_EQ(0u, front.count("complete"));
  EXPECT_LT(partsBeforeResume, static_cast<size_t>(c.parts) + 1);
  EXPECT_EQ(0, host.completions + host.errors + host.cancellations) << host.describe();

  unsigned resumedId = 0;
  ASSERT_EQ(ORVI_SUCCESS, orviResume(host.engine, id, 0, &resumedId));
  EXPECT_EQ(id, resumedId);
  // The first resume used up the pause, so a second one for the same id has nothing to resume.
  EXPECT_EQ(ORVI_RESUME_FAILED, orviResume(host.engine, id, 0, &resumedId));
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(1, host.pauses);
  EXPECT_EQ(0, host.errors + host.cancellations);
  // Counts parts from before and after the pause together: those finished while paused are kept,
  // not sent again.
  EXPECT_EQ(static_cast<size_t>(c.parts), front.count("part "));  // no part sent twice
  EXPECT_EQ(1u, front.count("initiate"));
  EXPECT_EQ(1u, front.count("complete"));
  expectStored(key, content);
}

INSTANTIATE_TEST_SUITE_P(Pauses, S3Pause,
                         ::testing::Values(PauseCase{"AllPartsInFlight", 8, 3}, PauseCase{"PartsLeft", 2, 5}),
                         [](const ::testing::TestParamInfo<PauseCase> &info) { return std::string(info.param.name); });

TEST_F(S3Upload, PauseWhileTheInitiateRunsResumesWithTheParts) {
  UploadHost host(s3Options(4));
  ASSERT_NE(nullptr, host.engine);
  S3Front front;
  // Only the initiate waits, so the pause arrives before an upload id is known.
  front.hold("initiate");
  const std::string key = uniqueKey("pause-init");
  const std::string content = makeContent(2 * kPart + 1, 23);
  const unsigned id =
      host.upload(ORVI_HTTP_VERB_PUT, front.url(key), writeFile(dir, "i.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(front.waitForKind("initiate", 1));
  EXPECT_EQ(ORVI_SUCCESS, orviPause(host.engine, id));
  front.release();
  // The initiate answer comes back to a parked transfer: the upload id is taken, no part goes out.
  ASSERT_TRUE(host.waitPaused()) << host.describe();
  host.settle();
  // Checked after settle(), which gives a wrongly sent part time to show up at the front.
  EXPECT_EQ(0u, front.count("part "));
  unsigned resumedId = 0;
  ASSERT_EQ(ORVI_SUCCESS, orviResume(host.engine, id, 0, &resumedId));
  EXPECT_EQ(id, resumedId);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  // The answer received while paused is used after the resume, so no second initiate is needed;
  // the content of 2 * kPart + 1 bytes then goes out as three parts.
  EXPECT_EQ(1u, front.count("initiate"));
  EXPECT_EQ(3u, front.count("part "));
  expectStored(key, content);
}

// A pause that lands before the first request (or while it runs) parks the upload in its first
// step; a resume takes it up from there.
TEST_F(S3Upload, PauseRightAfterTheStartThenResumeCompletes) {
  UploadHost host(s3Options(4));
  ASSERT_NE(nullptr, host.engine);
  const std::string key = uniqueKey("pause-start");
  const std::string content = makeContent(kPart + 77, 31);
  const unsigned id = host.upload(ORVI_HTTP_VERB_PUT, S3Env::server->objectUrl(kBucket, key),
                                  writeFile(dir, "s.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_EQ(ORVI_SUCCESS, orviPause(host.engine, id));
  // The result is ignored on purpose: whether a request was already out depends on timing, so both
  // outcomes are accepted and the wait is kept to one second.
  host.waitPaused(1, std::chrono::seconds(1));  // made only when a request was out at the pause
  unsigned resumedId = 0;
  ASSERT_EQ(ORVI_SUCCESS, orviResume(host.engine, id, 0, &resumedId));
  EXPECT_EQ(id, resumedId);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.errors + host.cancellations);
  // Allows for either outcome of that race: no paused callback, or one.
  EXPECT_LE(host.pauses, 1);
  expectStored(key, content);
}

TEST_F(S3Upload, AFileChangedDuringTheUploadFailsWith31BeforeTheComplete) {
  UploadHost host(s3Options(4));
  ASSERT_NE(nullptr, host.engine);
  S3Front front;
  front.holdParts();
  const std::string key = uniqueKey("changed");
  const std::string path = writeFile(dir, "m.bin", makeContent(2 * kPart + 1, 29));
  host.upload(ORVI_HTTP_VERB_PUT, front.url(key), path, ORVI_CHUNKING_ALWAYS);
  // The file makes three parts and there are four workers, so all three are held at the front: the
  // upload has begun but cannot finish before the file changes.
  ASSERT_TRUE(front.waitForKind("part ", 3));
  {
    // Appending changes the file's size as well as its modification time. The scope closes the
    // stream, so the extra byte is written before the parts are released.
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << "x";
  }
  front.release();
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.errors) << host.describe();
  EXPECT_EQ(ORVI_FILE_CHANGED, host.errorCode);
  EXPECT_NE(std::string::npos, host.errorMessage.find("Detected a file modification during upload: " + path))
      << host.errorMessage;
  // The change is noticed although the parts had been sent, and the upload stops short of the
  // request that would create the object.
  EXPECT_EQ(0u, front.count("complete"));
  expectAbsent(key);
}

TEST_F(S3Upload, AnInitiateAnswerWithoutUploadIdFailsWith19AndSendsNoPart) {
  TestServer fake;
  // Gives the same well-formed answer to any request. Only the upload id is missing, so the status
  // 200 alone must not count as success.
  fake.setDefault([](const RecordedRequest &) {
    return Response::text(200, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>", "application/xml");
  });
  UploadHost host(s3Options(2));
  ASSERT_NE(nullptr, host.engine);
  host.upload(ORVI_HTTP_VERB_PUT, fake.url("/orvi/x"), writeFile(dir, "u.bin", makeContent(kPart)),
              ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(1, host.errors) << host.describe();
  EXPECT_EQ(ORVI_OPERATION_ERROR, host.errorCode);
  EXPECT_NE(std::string::npos, host.errorMessage.find("Failed to process upload initialisation response: "))
      << host.errorMessage;
  // The initiate is the one request made; a part cannot be addressed without an upload id.
  EXPECT_EQ(1u, fake.requestCount());
}

// S3 may answer a complete request 200 and report the failure in an <Error> document.
TEST_F(S3Upload, ACompleteAnsweredWithAnErrorDocumentFailsTheUpload) {
  TestServer fake;
  fake.setDefault([](const RecordedRequest &r) {
    // Tells the three steps apart by target: "?uploads" is the initiate, "partNumber=" a part, and
    // what is left is the complete request.
    if (r.target.find("?uploads") != std::string::npos)
      return Response::text(200, "<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>",
                            "application/xml");
    if (r.target.find("partNumber=") != std::string::npos) {
      Response part = Response::text(200, "");
      // S3 returns an ETag for each part and expects it back in the complete request, so the fake
      // has to supply one for the upload to get that far.
      part.headers.push_back({"ETag", "\"e\""});
      return part;
    }
    return Response::text(200,
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Error><Code>InternalError</Code>"
                          "<Message>We encountered an internal error. Please try again.</Message></Error>",
                          "application/xml");
  });
  UploadHost host(s3Options(2));
  ASSERT_NE(nullptr, host.engine);
  // Ten bytes over one part size gives two parts, so the exchange passes through each step before
  // the failure.
  host.upload(ORVI_HTTP_VERB_PUT, fake.url("/orvi/x"), writeFile(dir, "u.bin", makeContent(kPart + 10)),
              ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(0, host.completions) << host.describe();
  EXPECT_EQ(1, host.errors) << host.describe();
  EXPECT_EQ(ORVI_OPERATION_ERROR, host.errorCode);
  // The code from the error document has to reach the host's message, as the HTTP status of 200
  // says nothing about the failure.
  EXPECT_NE(std::string::npos, host.errorMessage.find("InternalError")) << host.errorMessage;
}

// ---- an upload id that needs encoding ----

// The id the scripted server below hands out, "a&b+c/d= #%" and an e acute, as its initiate answer
// writes it (with XML references) and as every part and complete URL must carry it.
const char kOddIdXml[] = "a&amp;b+c/d=&#x20;#%&#xE9;";
const char kOddIdEncoded[] = "a%26b%2Bc%2Fd%3D%20%23%25%C3%A9";

// A scripted S3 that takes parts and the complete request only when they name its upload id
// encoded as a query value, and assembles the object from the complete document and the parts it
// stored. A chosen part can be held until release(), and then fails.
class OddIdS3 {
 public:
  OddIdS3() {
    server.maxRecordedBody = 64 * kMiB;
    server.setDefault([this](const RecordedRequest &r) { return handle(r); });
  }
  ~OddIdS3() {
    release();
    server.stop();
  }
  std::string url(const std::string &key) { return server.url("/orvi/" + key); }
  void holdPart(int part) {
    std::lock_guard<std::mutex> g(m);
    heldPart_ = part;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      heldPart_ = 0;
    }
    cv_.notify_all();
  }

  std::mutex m;
  // --- guarded by m
  int initiates = 0;
  std::map<int, std::string> parts;  // stored part bodies by number
  std::map<int, int> partRequests;   // accepted part requests by number
  std::vector<std::string> refused;  // targets that did not name the upload as expected
  std::map<std::string, std::string> objects;  // completed objects by path

  TestServer server;

 private:
  static Response noSuchUpload() {
    return Response::text(404, "<Error><Code>NoSuchUpload</Code></Error>", "application/xml");
  }
  Response handle(const RecordedRequest &r) {
    const std::string path = r.path();
    const std::string id = std::string("uploadId=") + kOddIdEncoded;
    std::unique_lock<std::mutex> g(m);
    if (r.method == "POST" && r.target == path + "?uploads") {
      ++initiates;
      return Response::text(200,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult>"
                            "<Bucket>orvi</Bucket><Key>k</Key><UploadId>" + std::string(kOddIdXml) +
                                "</UploadId></InitiateMultipartUploadResult>",
                            "application/xml");
    }
    const std::string partPrefix = path + "?partNumber=";
    if (r.method == "PUT" && r.target.compare(0, partPrefix.size(), partPrefix) == 0) {
      const int part = std::atoi(r.target.c_str() + partPrefix.size());
      if (part < 1 || part > 100 || r.target != partPrefix + std::to_string(part) + "&" + id) {
        refused.push_back(r.target);
        return noSuchUpload();
      }
      if (heldPart_ == part) {
        // Bounded: a test that forgets to release fails instead of hanging. A held part is not stored.
        cv_.wait_for(g, std::chrono::seconds(20), [&] { return heldPart_ != part; });
        return Response::text(503, "<Error><Code>SlowDown</Code></Error>", "application/xml");
      }
      parts[part] = r.body;
      ++partRequests[part];
      Response answer = Response::text(200, "");
      answer.headers.push_back({"ETag", "\"e" + std::to_string(part) + "\""});
      return answer;
    }
    if (r.method == "POST" && r.target == path + "?" + id) {
      std::string document = "<CompleteMultipartUpload>", object;
      for (const auto &part : parts) {
        document += "<Part><PartNumber>" + std::to_string(part.first) + "</PartNumber><ETag>\"e" +
                    std::to_string(part.first) + "\"</ETag></Part>";
        object += part.second;
      }
      document += "</CompleteMultipartUpload>";
      if (r.body != document)
        return Response::text(400, "<Error><Code>InvalidPart</Code></Error>", "application/xml");
      objects[path] = object;
      return Response::text(200, "<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>",
                            "application/xml");
    }
    refused.push_back(r.target);
    return noSuchUpload();
  }

  std::condition_variable cv_;
  int heldPart_ = 0;
};

TEST_F(S3Upload, AnUploadIdThatNeedsEncodingGoesEncodedIntoEveryPartAndTheComplete) {
  OddIdS3 s3;
  UploadHost host(s3Options(3));
  ASSERT_NE(nullptr, host.engine);
  const std::string content = makeContent(2 * kPart + 777, 7);
  host.upload(ORVI_HTTP_VERB_PUT, s3.url("odd"), writeFile(dir, "odd.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(0, host.errors + host.cancellations);
  std::vector<std::string> targets;
  for (const RecordedRequest &r : s3.server.requests()) targets.push_back(r.method + " " + r.target);
  std::sort(targets.begin(), targets.end());
  const std::string id = std::string("uploadId=") + kOddIdEncoded;
  EXPECT_EQ((std::vector<std::string>{"POST /orvi/odd?" + id, "POST /orvi/odd?uploads",
                                      "PUT /orvi/odd?partNumber=1&" + id, "PUT /orvi/odd?partNumber=2&" + id,
                                      "PUT /orvi/odd?partNumber=3&" + id}),
            targets);
  std::lock_guard<std::mutex> g(s3.m);
  EXPECT_TRUE(s3.refused.empty()) << s3.refused.front();
  ASSERT_EQ(1u, s3.objects.count("/orvi/odd"));
  EXPECT_EQ(content.size(), s3.objects["/orvi/odd"].size());
  EXPECT_TRUE(s3.objects["/orvi/odd"] == content);
}

// A resumed upload reads its id again from the stored initiate answer: the parts still missing and
// the complete carry it encoded as well.
TEST_F(S3Upload, AResumedUploadSendsTheStoredUploadIdEncoded) {
  OddIdS3 s3;
  TempDir data;
  HostOptions o = s3Options(3);
  o.tryResumableTransfer = 1;
  o.dataFolder = data.path();
  const std::string content = makeContent(2 * kPart + 999, 8);
  const std::string path = writeFile(dir, "resumed.bin", content);
  {
    UploadHost first(o);
    ASSERT_NE(nullptr, first.engine);
    s3.holdPart(3);
    const unsigned id = first.upload(ORVI_HTTP_VERB_PUT, s3.url("resumed"), path, ORVI_CHUNKING_ALWAYS);
    long long rows = 0;
    for (int i = 0; i < 1000 && rows < 2; ++i) {
      rows = orvitest::resumeQuery(data.path(), "SELECT count(*) FROM UploadChunkStatus WHERE filePath = ?", path);
      if (rows < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(2, rows) << first.describe();
    EXPECT_EQ(ORVI_SUCCESS, orviCancel(first.engine, id));
    ASSERT_TRUE(first.waitFinished()) << first.describe();
    EXPECT_EQ(1, first.cancellations) << first.describe();
    s3.release();
  }
  {
    std::lock_guard<std::mutex> g(s3.m);
    s3.partRequests.clear();
  }
  UploadHost second(o);
  ASSERT_NE(nullptr, second.engine);
  second.upload(ORVI_HTTP_VERB_PUT, s3.url("resumed"), path, ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(second.waitFinished()) << second.describe();
  second.settle();
  ASSERT_EQ(1, second.completions) << second.describe();
  std::lock_guard<std::mutex> g(s3.m);
  EXPECT_EQ(1, s3.initiates) << "the second run used the stored upload";
  EXPECT_EQ((std::map<int, int>{{3, 1}}), s3.partRequests) << "parts 1 and 2 were not sent again";
  EXPECT_TRUE(s3.refused.empty()) << s3.refused.front();
  ASSERT_EQ(1u, s3.objects.count("/orvi/resumed"));
  EXPECT_TRUE(s3.objects["/orvi/resumed"] == content);
}

}  // namespace
