// ctest-label: concurrency
// Sync-service uploads through the C interface: a scripted sync service (the project's test
// server) in front of a real S3-compatible server (s3rver). On an announced upload the service
// starts a real multipart upload on s3rver and answers 202 with its links and credentials; the
// parts go to s3rver (through a forwarding front where a case needs to watch or hold them), which
// checks every signature; the finalize document is read by the service, which completes the upload
// on s3rver, and the object is compared byte for byte with the file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <boost/algorithm/string/predicate.hpp>
#include <rapidjson/document.h>

#include "ResumeRows.h"
#include "S3Server.h"
#include "StringSource.h"
#include "SyncServiceSourceFactory.h"
#include "TestServer.h"
#include "upload_host.h"

using namespace uploadtest;
using orvitest::httpExchange;
using orvitest::HttpExchange;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::S3Server;
using orvitest::TempDir;
using orvitest::TestServer;

namespace {

const uint64_t kMiB = 1048576;
// 5242880 bytes. A body of exactly this size still goes whole; one byte more is announced and sent
// in parts.
const uint64_t kThreshold = 5 * kMiB;
const char *const kBucket = "orvi";
const char *const kSecret = "S3RVER";  // s3rver's built-in account
// The slash and the plus sign have to arrive unchanged: the tests compare this exact string with
// each part's header and with the finalize document.
const char *const kToken = "session-token/1+x";

// Looks for the marker text in the s3rver sources on disk, not in the running server. A file that
// can't be opened reads as empty text, so a missing installation also counts as not patched.
bool s3rverPatched() {
  std::ifstream in(std::string(ORVI_SOURCE_DIR) + "/tests/support/s3/node_modules/s3rver/lib/middleware/authentication.js");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("orvi test patch: SigV2 Date line") != std::string::npos;
}

// One s3rver process serves every test in the binary. SetUp only records whether it started; the
// fixture's SetUp turns a failed start into a test failure that carries the server's own message.
class S3Env : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new S3Server({kBucket});
    started = server->start();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
  static S3Server *server;
  static bool started;
};
S3Server *S3Env::server = nullptr;
bool S3Env::started = false;
::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new S3Env);

std::string md5Of(const std::string &content) { return StringSource(content, "").getMD5Checksum(); }

// What the service does with the initial PUT.
enum class Answer {
  normal,        // whole body: 200; announced body: 202 with the document
  refuseWhole,   // whole body: 413 with the document
  wrapped,       // the document with text before and after it
  noToken,       // the document without sessionToken
  oversized,     // the document padded past the answer bound
  deep,          // unbalanced deep nesting
  lowerThreshold // whole body: 200 with X-Upload-Threshold: 1048576
};

// The scripted sync service. Handlers run on the test server's connection threads.
class SyncService {
 public:
  // Both handlers capture this, so the object must stay where it is and outlive the connection
  // threads. The recording bound lies well above the largest body used here, 12 MiB, because tests
  // compare recorded bodies and the front forwards the recorded request.
  SyncService() {
    server.maxRecordedBody = 64 * kMiB;
    server.setDefault([this](const RecordedRequest &r) { return handle(r); });
    front.maxRecordedBody = 64 * kMiB;
    front.setDefault([this](const RecordedRequest &r) { return forwardPart(r); });
  }
  // The order matters. Waiting handlers are let go first, so that stopping the servers doesn't
  // have to sit out their 20-second waits. The servers are stopped here rather than by their own
  // destructors because the mutex and the condition variable are declared after them and would be
  // destroyed first, while handlers might still use them.
  ~SyncService() {
    release();
    server.stop();
    front.stop();
  }

  std::string uploadUrl(const std::string &key) { return server.url("/upload/" + key); }

  // This and the next three settings are read on connection threads, the first three without the
  // lock, so a test sets them before it starts the upload.
  Answer answer = Answer::normal;
  // Goes only into the document handed to the client. s3rver keeps checking with its own secret,
  // so another value here gives parts whose signatures don't match.
  std::string secret = kSecret;
  bool viaFront = false;       // parts go through the front (recorded; part 1 can be held)
  bool holdFirstPart = false;  // part 1 waits until every other part was answered

  TestServer server;
  TestServer front;

  std::mutex m;
  std::condition_variable cv;
  std::string uploadId;
  // Stays empty until a finalize request arrives, which the tests use as proof that no
  // finalisation took place.
  std::string finalizeBody;
  // The status s3rver gave to the completion request: 0 before any finalisation, -1 if the
  // exchange itself failed.
  int completeStatus = 0;
  std::vector<int> partAnswers;   // part numbers in the order s3rver answered them
  std::vector<int> partStatuses;  // s3rver's statuses, in the same order

  // Ends both kinds of hold. The flags change under the mutex and the notification follows, so a
  // handler that is just about to wait can't miss it.
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      holdFirstPart = false;
      holdPart = 0;
    }
    cv.notify_all();
  }
  int holdPart = 0;  // this part waits until release()
  // Counts answers, not distinct parts, so a part answered twice counts twice. Returns false if
  // fewer than n have come after 30 seconds.
  bool waitForAnswers(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return partAnswers.size() >= n; });
  }

 private:
  // The caller must have checked the prefix already. For example, "/upload/whole-1" with
  // "/upload/" gives "whole-1".
  static std::string keyOf(const std::string &path, const char *prefix) { return path.substr(std::strlen(prefix)); }

  // Needs the upload id, so initiate() has to succeed first. The JSON is joined from plain strings
  // without escaping: key, secret and token must hold no quotes or backslashes. The multipart link
  // points to the front or straight to s3rver, which decides whether the parts are recorded.
  std::string document(const std::string &key) {
    std::string multipart = (viaFront ? front.url("/") : S3Env::server->baseUrl() + "/") + kBucket + "/" + key;
    std::string token = answer == Answer::noToken ? std::string() : std::string(",\"sessionToken\":\"") + kToken + "\"";
    return "{\"_links\":{\"finalize\":{\"href\":\"" + server.url("/finalize/" + key) +
           "\"},\"multipart\":{\"href\":\"" + multipart + "\"}},\"s3AccessDetails\":{\"uploadId\":\"" + uploadId +
           "\",\"assetARN\":\"arn:orvi:asset:" + key + "\",\"authentication\":{\"accessKey\":\"S3RVER\",\"secretKey\":\"" +
           secret + "\"" + token + "}}}";
  }

  // Starts the multipart upload on s3rver directly, so this request never shows up among the
  // front's recorded parts. An answer without both UploadId tags counts as a failure and leaves
  // the previous id in place.
  bool initiate(const std::string &key) {
    HttpExchange r = httpExchange(S3Env::server->port(), "POST", std::string("/") + kBucket + "/" + key + "?uploads");
    const size_t open = r.body.find("<UploadId>"), close = r.body.find("</UploadId>");
    if (!r.ok || r.status != 200 || open == std::string::npos || close == std::string::npos) return false;
    std::lock_guard<std::mutex> g(m);
    // The opening tag is 10 characters long, so the id starts at open + 10 and runs up to the
    // closing tag.
    uploadId = r.body.substr(open + 10, close - open - 10);
    return true;
  }

  // Every call starts a new multipart upload, also where the document is then spoiled. The status
  // comes from the caller: 202 for an announced body, 413 for a refused one.
  Response multipartAnswer(int status, const std::string &key) {
    if (!initiate(key)) return Response::text(500, "s3rver did not initiate");
    std::string body = document(key);
    switch (answer) {
      case Answer::wrapped: body = "Accepted; details follow:\n" + body + "\n-- end of details"; break;
      // Drops the final brace, adds a padding member and closes the object again. The document
      // remains valid JSON with usable links, so its length is the only thing wrong with it.
      case Answer::oversized: body = body.substr(0, body.size() - 1) + ",\"pad\":\"" + std::string(kMaxCollectedResponseBytes, 'p') + "\"}"; break;
      // Replaces the whole document with 300000 opening brackets that are never closed, so no link
      // or credential is left in it.
      case Answer::deep: body = "{\"_links\":" + std::string(300000, '['); break;
      default: break;
    }
    return Response::text(status, body, "application/json");
  }

  Response handle(const RecordedRequest &r) {
    const std::string path = r.path();
    if (r.method == "PUT" && path.rfind("/upload/", 0) == 0) {
      const std::string key = keyOf(path, "/upload/");
      // X-Content-Length marks an announced upload whose body is not in this request. It is tested
      // first, so refuseWhole and lowerThreshold affect only bodies that were sent whole.
      if (r.hasHeader("X-Content-Length")) return multipartAnswer(202, key);
      if (answer == Answer::refuseWhole) return multipartAnswer(413, key);
      Response ok = Response::text(200, "stored");
      if (answer == Answer::lowerThreshold) ok.headers.push_back({"X-Upload-Threshold", "1048576"});
      return ok;
    }
    if (r.method == "PUT" && path.rfind("/finalize/", 0) == 0) return finalize(keyOf(path, "/finalize/"), r.body);
    return Response::text(404, "no such service path");
  }

  Response finalize(const std::string &key, const std::string &body) {
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    {
      // The body is kept before it is judged, so a test can print even a document that is refused
      // with 400. The lock ends here and is not held during the exchange with s3rver.
      std::lock_guard<std::mutex> g(m);
      finalizeBody = body;
    }
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("segments")) return Response::text(400, "bad document");
    std::string xml = "<CompleteMultipartUpload>";
    // The parts are listed in the client's order, without sorting. S3 wants ascending part
    // numbers, so a client that listed them as they were answered would fail here. Segment 1 with
    // tag abc becomes PartNumber 1 and ETag "abc", with the quotes added here.
    for (const auto &segment : doc["segments"].GetArray())
      xml += "<Part><PartNumber>" + std::to_string(segment["segmentNumber"].GetInt()) + "</PartNumber><ETag>\"" +
             segment["entityTag"].GetString() + "\"</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    HttpExchange r = httpExchange(S3Env::server->port(), "POST",
                                  std::string("/") + kBucket + "/" + key + "?uploadId=" + uploadId, xml);
    std::lock_guard<std::mutex> g(m);
    completeStatus = r.ok ? r.status : -1;
    // Only a 200 from s3rver becomes a 200 for the client; any other status or a failed exchange
    // becomes 502, so the upload can't look finished without a completed object.
    return Response::text(r.ok && r.status == 200 ? 200 : 502, "finalized");
  }

  // Stands between the client and s3rver for each part: it may hold the request, then forwards it,
  // records the answer and wakes the waiters. The lock is free while forwarding, so parts can
  // travel at the same time.
  Response forwardPart(const RecordedRequest &r) {
    const size_t p = r.target.find("partNumber=");
    // The name with its equals sign is 11 characters long, and atoi stops at the first non-digit,
    // so "partNumber=3&uploadId=x" gives 3. A target without a part number gives 0, which matches
    // neither hold.
    const int part = p == std::string::npos ? 0 : std::atoi(r.target.c_str() + p + 11);
    if (part == 1) {
      std::unique_lock<std::mutex> g(m);
      // After 20 seconds part 1 goes on even if the hold was not lifted, so a lost part makes the
      // order check fail instead of hanging the test.
      cv.wait_for(g, std::chrono::seconds(20), [&] { return !holdFirstPart; });
    }
    {
      std::unique_lock<std::mutex> g(m);
      if (holdPart != 0 && part == holdPart) {
        cv.wait_for(g, std::chrono::seconds(20), [&] { return holdPart == 0; });
        // The held part is never forwarded and never recorded. s3rver therefore doesn't have it,
        // and a later run has to send it itself.
        return Response::text(500, "held part released after the cancel");
      }
    }
    Response answer = S3Env::server->forward(r);
    {
      std::lock_guard<std::mutex> g(m);
      partAnswers.push_back(part);
      partStatuses.push_back(answer.status);
      // Part 1 goes on once every other part has its answer.
      if (holdFirstPart && static_cast<int>(partAnswers.size()) >= expectedOtherParts) holdFirstPart = false;
    }
    // Part handlers and the test thread wait on the same condition variable with different
    // conditions, so all of them are woken and check their own.
    cv.notify_all();
    return answer;
  }

 public:
  // Must be set together with holdFirstPart. Part 1 can't be in the count while it is held, so
  // with three parts the value is 2; left at 0, the first answer of any other part would let part
  // 1 go.
  int expectedOtherParts = 0;
};

class SyncUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3Env::started) << (S3Env::server ? S3Env::server->failure() : std::string("no server"));
    ASSERT_TRUE(s3rverPatched()) << "the test s3rver is not patched: run scripts/setup.sh";
    // The threshold belongs to the process, not to an engine, and a service's answer can change
    // it. It is set before and after each test so that no test inherits a lowered value.
    SyncServiceSourceFactory::setUploadThreshold(kThreshold);
  }
  void TearDown() override { SyncServiceSourceFactory::setUploadThreshold(kThreshold); }

  static HostOptions syncOptions() {
    HostOptions o;
    o.serverType = ORVI_SERVER_TYPE_SYNC_SERVICE;
    o.workers = 4;
    o.chunkedUploadsByDefault = 1;
    return o;
  }
  static std::string uniqueKey(const std::string &base) {
    // All tests share one bucket, so a number keeps their objects apart. Without it a failure case
    // could find an object that another test had stored under the same key.
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(++n);
  }
  // Uploads content through the service and waits for the final callback.
  void run(UploadHost &host, SyncService &service, const std::string &key, const std::string &content) {
    // ASSERT_TRUE below leaves only this helper, not the calling test. That is why callers check
    // the completion or error count themselves afterwards.
    host.upload(ORVI_HTTP_VERB_PUT, service.uploadUrl(key), writeFile(dir, key + ".bin", content),
                ORVI_CHUNKING_ALWAYS);
    ASSERT_TRUE(host.waitFinished()) << host.describe();
    host.settle();
  }
  void expectStored(const std::string &key, const std::string &content) {
    std::string stored;
    ASSERT_TRUE(S3Env::server->getObject(kBucket, key, &stored)) << "object " << key << " is missing";
    ASSERT_EQ(content.size(), stored.size());
    // Compared through a bool, so that a mismatch doesn't print megabytes of binary content.
    EXPECT_TRUE(stored == content) << "object " << key << " differs from the uploaded bytes";
  }
  static std::vector<RecordedRequest> initialPuts(SyncService &service) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest &r : service.server.requests())
      if (r.path().rfind("/upload/", 0) == 0) out.push_back(r);
    return out;
  }
  TempDir dir;
};

TEST_F(SyncUpload, BodyOfExactlyTheThresholdGoesWholeInTheInitialPut) {
  UploadHost host(syncOptions());
  SyncService service;
  const std::string content = makeContent(kThreshold, 3);
  run(host, service, uniqueKey("whole"), content);
  ASSERT_EQ(1, host.completions) << host.describe();
  const std::vector<RecordedRequest> requests = service.server.requests();
  // The total covers every request to the service, so a finalize request would be noticed here
  // too.
  ASSERT_EQ(1u, requests.size()) << "no parts, no finalisation";
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_FALSE(requests[0].hasHeader("X-Content-Length"));
  EXPECT_TRUE(requests[0].body == content);
}

struct MultipartCase {
  const char *name;
  uint64_t size;
  Answer answer;
  // The expected number of part requests at the front, which is also the number of segments in the
  // finalize document. A part sent twice would break the match.
  size_t parts;
};

class SyncMultipart : public SyncUpload, public ::testing::WithParamInterface<MultipartCase> {};

TEST_P(SyncMultipart, PartsAreSignedAndTheObjectIsComplete) {
  const MultipartCase &c = GetParam();
  UploadHost host(syncOptions());
  SyncService service;
  service.answer = c.answer;
  service.viaFront = true;
  const std::string key = uniqueKey(c.name);
  const std::string content = makeContent(c.size, 7);
  run(host, service, key, content);
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(200, service.completeStatus);
  expectStored(key, content);

  const std::vector<RecordedRequest> initial = initialPuts(service);
  ASSERT_EQ(1u, initial.size());
  // After a 413 the client has already sent the body once and must read the file again for the
  // parts. In the other cases the first request carries only the announcement: length and digest,
  // no body.
  if (c.answer == Answer::refuseWhole) {
    EXPECT_EQ(c.size, initial[0].bodyLength) << "the whole body went first";
  } else {
    EXPECT_EQ(0u, initial[0].bodyLength);
    EXPECT_EQ(std::to_string(c.size), initial[0].header("X-Content-Length"));
    EXPECT_EQ(md5Of(content), initial[0].header("Content-MD5"));
  }
  const std::vector<RecordedRequest> parts = service.front.requests();
  ASSERT_EQ(c.parts, parts.size());
  for (const RecordedRequest &p : parts) {
    EXPECT_EQ("PUT", p.method);
    // find() must return 0, so the header has to begin with the scheme and the access key; the
    // signature after the colon is checked by s3rver, not here.
    EXPECT_EQ(0u, p.header("Authorization").find("AWS S3RVER:")) << p.header("Authorization");
    EXPECT_EQ(kToken, p.header("x-amz-security-token"));
    EXPECT_FALSE(p.header("Date").empty());
    EXPECT_EQ("127.0.0.1:" + std::to_string(service.front.port()), p.header("Host"));
    EXPECT_FALSE(p.hasHeader("Content-MD5"));
  }
  rapidjson::Document doc;
  doc.Parse(service.finalizeBody.c_str());
  ASSERT_TRUE(doc.IsObject()) << service.finalizeBody;
  EXPECT_EQ(c.size, doc["contentLength"].GetUint64());
  EXPECT_EQ(md5Of(content), doc["md5"].GetString()) << "after a 413 the digest comes from the file";
  EXPECT_STREQ(kToken, doc["s3AccessDetails"]["authentication"]["sessionToken"].GetString());
  ASSERT_EQ(c.parts, doc["segments"].Size());
  for (rapidjson::SizeType i = 0; i < doc["segments"].Size(); ++i)
    EXPECT_EQ(static_cast<int>(i) + 1, doc["segments"][i]["segmentNumber"].GetInt());
}

// The counts fit parts of 5 MiB with a shorter last one: 5 MiB + 1 byte gives 2, and 11 MiB gives
// 5 + 5 + 1, so 3. The 3 MiB body is below the threshold, goes whole first, and after the 413 fits
// in one part. The names become test names and object keys, so they hold only letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMultipart,
    ::testing::Values(MultipartCase{"OneByteOverTheThreshold", kThreshold + 1, Answer::normal, 2},
                      MultipartCase{"RefusedWholeBody", 3 * kMiB, Answer::refuseWhole, 1},
                      MultipartCase{"AnswerWrappedInText", 11 * kMiB, Answer::wrapped, 3}),
    [](const ::testing::TestParamInfo<MultipartCase> &info) { return std::string(info.param.name); });

// Unlike a file, a body from memory is not split: 5246976 bytes arrive at the front as a single
// part.
TEST_F(SyncUpload, MemoryBodyAboveTheThresholdGoesAsOnePart) {
  UploadHost host(syncOptions());
  SyncService service;
  service.viaFront = true;
  const std::string key = uniqueKey("memory");
  const std::string content = makeContent(kThreshold + 4096, 5);
  host.setMemoryBody(content);
  host.uploadFromMemory(ORVI_HTTP_VERB_PUT, service.uploadUrl(key));
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  const std::vector<RecordedRequest> initial = initialPuts(service);
  ASSERT_EQ(1u, initial.size());
  EXPECT_EQ(std::to_string(content.size()), initial[0].header("X-Content-Length"));
  ASSERT_EQ(1u, service.front.requests().size());
  EXPECT_EQ(content.size(), service.front.requests()[0].bodyLength);
  expectStored(key, content);
}

TEST_F(SyncUpload, HostHeadersAreSignedAndTheWholeFileDigestStaysOffParts) {
  const std::string content = makeContent(kThreshold + 777, 6);
  HostOptions options = syncOptions();
  options.requestHeaders = {{"Content-MD5", md5Of(content)}, {"x-amz-meta-origin", "orvi test"}};
  UploadHost host(options);
  SyncService service;
  service.viaFront = true;
  const std::string key = uniqueKey("host-headers");
  run(host, service, key, content);
  ASSERT_EQ(1, host.completions) << host.describe();
  // Counts instead of reading one value, because a lookup by name wouldn't reveal a header that
  // was sent twice. Header names are compared without regard to case.
  auto count = [](const RecordedRequest &r, const std::string &name) {
    return std::count_if(r.headers.begin(), r.headers.end(),
                         [&](const std::pair<std::string, std::string> &h) { return boost::iequals(h.first, name); });
  };
  const std::vector<RecordedRequest> initial = initialPuts(service);
  ASSERT_EQ(1u, initial.size());
  EXPECT_EQ(1, count(initial[0], "Content-MD5")) << "the adapter sends the host's digest once";
  EXPECT_EQ(md5Of(content), initial[0].header("Content-MD5"));
  const std::vector<RecordedRequest> parts = service.front.requests();
  ASSERT_EQ(2u, parts.size());
  for (const RecordedRequest &p : parts) {
    EXPECT_EQ(0, count(p, "Content-MD5")) << "a whole-file digest would fail every part";
    // In this signature scheme the x-amz- headers are part of the signed text, so a header that
    // was sent but not signed would make s3rver refuse the part.
    EXPECT_EQ("orvi test", p.header("x-amz-meta-origin")) << "sent, and signed: s3rver accepted it";
  }
  expectStored(key, content);
}

TEST_F(SyncUpload, CancelledUploadResumesInANewEngineWithThePartsOfBothRuns) {
  TempDir data;
  // Both runs use the same options, data folder, URL and file path; the second engine can find the
  // first one's state only through that folder.
  HostOptions options = syncOptions();
  options.tryResumableTransfer = 1;
  options.dataFolder = data.path();
  SyncService service;
  service.viaFront = true;
  const std::string key = uniqueKey("resumed");
  const std::string content = makeContent(12 * kMiB, 8);
  const std::string path = writeFile(dir, key + ".bin", content);
  {
    // First run: parts 1 and 2 are accepted, part 3 is held until the host has cancelled.
    UploadHost host(options);
    service.holdFirstPart = false;
    service.holdPart = 3;
    const unsigned id = host.upload(ORVI_HTTP_VERB_PUT, service.uploadUrl(key), path, ORVI_CHUNKING_ALWAYS);
    // The two answers must be for parts 1 and 2, since part 3 is held and a held part is not
    // recorded.
    ASSERT_TRUE(service.waitForAnswers(2)) << host.describe();
    // Cancelled once both parts' ETags are in the resume database.
    long long rows = 0;
    // The front records an answer before the client has processed it, so the rows may come later.
    // This polls for up to 300 times 20 ms, about 6 seconds.
    for (int i = 0; i < 300 && rows < 2; ++i) {
      rows = orvitest::resumeQuery(data.path(), "SELECT count(*) FROM UploadChunkStatus WHERE filePath = ?", path);
      if (rows < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(2, rows);
    EXPECT_EQ(ORVI_SUCCESS, orviCancel(host.engine, id));
    ASSERT_TRUE(host.waitFinished()) << host.describe();
    EXPECT_EQ(1, host.cancellations) << host.describe();
    // Comes after the cancellation, so the 500 for part 3 reaches an upload that has already
    // ended. It also clears holdPart; otherwise the second run's part 3 would be held as well.
    service.release();
  }
  std::vector<int> firstRun;
  {
    std::lock_guard<std::mutex> g(service.m);
    firstRun = service.partAnswers;
    // Emptied so that the check after the second run sees only that run's parts.
    service.partAnswers.clear();
  }
  ASSERT_GE(std::count(firstRun.begin(), firstRun.end(), 1) + std::count(firstRun.begin(), firstRun.end(), 2), 2);
  ASSERT_TRUE(service.finalizeBody.empty());

  // Second run, as after a restart: no initial PUT, parts 1 and 2 are not sent again.
  UploadHost host(options);
  host.upload(ORVI_HTTP_VERB_PUT, service.uploadUrl(key), path, ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  // The service has recorded both runs, so the single request is the one from the first run.
  EXPECT_EQ(1u, initialPuts(service).size()) << "the stored answer replaced the initial request";
  {
    std::lock_guard<std::mutex> g(service.m);
    EXPECT_EQ(std::vector<int>{3}, service.partAnswers);
  }
  rapidjson::Document doc;
  doc.Parse(service.finalizeBody.c_str());
  ASSERT_TRUE(doc.IsObject()) << service.finalizeBody;
  ASSERT_EQ(3u, doc["segments"].Size()) << "parts of both runs, from the resume database";
  EXPECT_EQ(md5Of(content), doc["md5"].GetString());
  expectStored(key, content);
}

// Needs several workers: while part 1 is held, others must carry parts 2 and 3. 12 MiB gives three
// parts (5 + 5 + 2), and the second answer lets part 1 go.
TEST_F(SyncUpload, PartsAnsweredOutOfOrderAreListedInOrder) {
  UploadHost host(syncOptions());
  SyncService service;
  service.viaFront = true;
  service.holdFirstPart = true;
  service.expectedOtherParts = 2;
  const std::string key = uniqueKey("order");
  const std::string content = makeContent(12 * kMiB, 9);
  run(host, service, key, content);
  ASSERT_EQ(1, host.completions) << host.describe();
  ASSERT_EQ(3u, service.partAnswers.size());
  EXPECT_EQ(1, service.partAnswers.back()) << "part 1 was answered last";
  EXPECT_NE(std::string::npos, service.finalizeBody.find("\"segmentNumber\":1,")) << service.finalizeBody;
  // The comma in the search text ends the number, so 1 can't match a number such as 10.
  EXPECT_LT(service.finalizeBody.find("\"segmentNumber\":1,"), service.finalizeBody.find("\"segmentNumber\":2,"));
  expectStored(key, content);
}

TEST_F(SyncUpload, ALoweredThresholdHoldsForTheNextUpload) {
  UploadHost host(syncOptions());
  SyncService service;
  service.answer = Answer::lowerThreshold;
  // 1000 bytes are below either threshold, so the body goes whole and the 200 brings the new value
  // of 1048576.
  run(host, service, uniqueKey("small"), makeContent(1000, 1));
  ASSERT_EQ(1, host.completions) << host.describe();
  EXPECT_EQ(kMiB, SyncServiceSourceFactory::getUploadThreshold());

  // A new engine and a new service with normal answers: the lowered value can only have come from
  // the process-wide setting.
  UploadHost next(syncOptions());
  SyncService service2;
  const std::string key = uniqueKey("after-threshold");
  const std::string content = makeContent(2 * kMiB, 2);
  run(next, service2, key, content);
  ASSERT_EQ(1, next.completions) << next.describe();
  const std::vector<RecordedRequest> initial = initialPuts(service2);
  ASSERT_EQ(1u, initial.size());
  EXPECT_EQ(std::to_string(2 * kMiB), initial[0].header("X-Content-Length")) << "2 MiB now goes in parts";
  expectStored(key, content);
}

struct FailureCase {
  const char *name;
  Answer answer;
  // Also searched for in the error text, so the cases use strings that wouldn't appear there for
  // another reason; the usual secret is the same as the access key.
  std::string secret;
  int code;    // 0: any error
  int status;  // the status s3rver gives every part (0: no part is sent)
};

class SyncFailure : public SyncUpload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SyncFailure, UploadFailsWithoutLeakingCredentials) {
  const FailureCase &c = GetParam();
  UploadHost host(syncOptions());
  SyncService service;
  service.answer = c.answer;
  service.secret = c.secret;
  service.viaFront = true;
  const std::string key = uniqueKey(c.name);
  // 100 bytes over the threshold, so each case takes the announced path and gets its answer with
  // status 202.
  run(host, service, key, makeContent(kThreshold + 100, 4));
  ASSERT_EQ(1, host.errors) << host.describe();
  EXPECT_EQ(0, host.completions);
  if (c.code != 0) {
    EXPECT_EQ(c.code, host.errorCode) << host.describe();
  }
  EXPECT_EQ(std::string::npos, host.errorMessage.find(c.secret)) << "the error text holds no secret";
  if (c.status != 0) {
    std::lock_guard<std::mutex> g(service.m);
    // Without this check the loop below would pass on an empty list, although no part had reached
    // s3rver.
    ASSERT_FALSE(service.partStatuses.empty());
    for (int status : service.partStatuses) EXPECT_EQ(c.status, status);
  } else {
    EXPECT_TRUE(service.front.requests().empty()) << "no part is sent";
  }
  EXPECT_TRUE(service.finalizeBody.empty()) << "no finalisation";
  std::string stored;
  // The service did start a multipart upload, but S3 shows no object until it is completed, so the
  // key must still be unknown.
  EXPECT_FALSE(S3Env::server->getObject(kBucket, key, &stored));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFailure,
    ::testing::Values(FailureCase{"MissingSessionToken", Answer::noToken, "S3RVER-secret-not-shown", ORVI_OPERATION_ERROR, 0},
                      FailureCase{"OversizedAnswer", Answer::oversized, "S3RVER-secret-big", ORVI_OPERATION_ERROR, 0},
                      FailureCase{"DeeplyNestedAnswer", Answer::deep, "S3RVER-secret-deep", ORVI_OPERATION_ERROR, 0},
                      // a part that cannot be signed fails here and is never sent unsigned
                      FailureCase{"SecretTooLongToSign", Answer::normal, std::string(256, 's'), 0, 0},
                      // s3rver checks the signature: a wrong secret is refused with 403
                      FailureCase{"WrongSecretIsRefusedByS3", Answer::normal, "not-the-secret", 0, 403}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

}  // namespace
