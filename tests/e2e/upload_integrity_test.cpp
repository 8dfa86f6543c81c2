// ctest-label: concurrency
// An upload reports success only for a complete object, and temporary credentials go nowhere but
// where they were issued for. A scripted sync service of the suite's own (it also plays the S3 part
// host, and a third server stands for any other origin) records every request it receives and
// assembles the object from the finalize document and the parts it stored, so every row ends in an
// error or in an object compared byte for byte. Each part's signature is checked with a signature
// version 2 signer of the suite's own, written from the published rules and checked against the
// published examples. The S3 rows run against s3rver through a small proxy that drops an ETag or
// changes a status. Last, orvi_cli's exit code when a put is interrupted.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <rapidjson/document.h>

#include "ResumeRows.h"
#include "S3Server.h"
#include "SyncServiceSourceFactory.h"
#include "TestServer.h"
#include "upload_host.h"

using namespace uploadtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::S3Server;
using orvitest::TempDir;
using orvitest::TestServer;

namespace {

// kThreshold is also the part size the tests reckon with: a file of 12 MiB goes out as parts of 5,
// 5 and 2 MiB, which is why rows name parts 1 to 3 and a resume query looks for 5242880.
const uint64_t kMiB = 1048576;
const uint64_t kThreshold = 5 * kMiB;
const char *const kAccessKey = "AKIDORVI";
const char *const kSecret = "Secret-Value-9f3c/+x";
const char *const kToken = "Session-Token-77ab+/=";
// Holds characters that a query has to escape, so the signature check also covers decoding: it may
// arrive as abc%2Bdef%2Fghi%3D%3D but is signed as abc+def/ghi==.
const char *const kUploadId = "abc+def/ghi==";

// ---- signature version 2, from the published rules ----
namespace sigv2 {

std::string base64(const unsigned char *data, size_t n) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte. A SHA-1 digest of 20 bytes needs 4 * 7 = 28 characters in a buffer of
  // 29, and the resize drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

// HMAC-SHA1 over the exact bytes of the text, then base64 of the raw digest, not of its hex form.
// One differing newline in the text gives an entirely different signature.
std::string sign(const std::string &secret, const std::string &stringToSign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char *>(stringToSign.data()), stringToSign.size(), digest, &length);
  return base64(digest, length);
}

std::string decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hexadecimal, otherwise the percent sign is copied as it is:
    // "%2B" becomes "+", while "%2" and "%zz" stay. A plus sign is not turned into a space. The
    // casts keep isxdigit defined for bytes above 127.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The string to sign of a request as it arrived: the verb, Content-MD5, Content-Type, Date (empty
// with x-amz-date), the x-amz-* headers (lower-case names, sorted, values trimmed and joined by
// commas) and the canonical resource: "/bucket" for a virtual-hosted bucket, the request URI's path
// as sent, and the sub-resources of its query sorted by name with their values decoded.
std::string stringToSign(const std::string &method, const std::string &host, const std::string &target,
                         const orvitest::HeaderPairs &headers) {
  // Only these query parameters enter the signed text. Others are dropped, so
  // "/?prefix=photos&max-keys=50" is signed as "/". The lookup is a linear search, so the order
  // here does not matter; sorting happens later.
  static const std::vector<std::string> subResources = {
      "acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber", "policy",
      "requestPayment", "response-cache-control", "response-content-disposition", "response-content-encoding",
      "response-content-language", "response-content-type", "response-expires", "restore", "tagging", "torrent",
      "uploadId", "uploads", "versionId", "versioning", "versions", "website"};
  // Takes the first header of that name in any letter case. An absent header gives an empty
  // string, whose line still has to appear in the signed text: a plain GET starts with
  // "GET\n\n\n".
  auto header = [&](const char *name) {
    for (const auto &h : headers)
      if (boost::iequals(h.first, name)) return boost::trim_copy(h.second);
    return std::string();
  };
  // The map supplies the required sort by lower-case name, and gathering by name lets a repeated
  // header end up as one line.
  std::map<std::string, std::string> amz;
  bool amzDate = false;
  for (const auto &h : headers) {
    const std::string name = boost::to_lower_copy(h.first);
    if (name.compare(0, 6, "x-amz-") != 0) continue;
    if (name == "x-amz-date") amzDate = true;
    std::string &value = amz[name];
    // A repeated header is joined in order of arrival: values "a" and " b" become "a,b".
    value += (value.empty() ? "" : ",") + boost::trim_copy(h.second);
  }
  // Once x-amz-date is present it is signed among the x-amz-* lines, so the Date slot is left
  // empty even if a Date header was sent as well.
  std::string text = method + "\n" + header("Content-MD5") + "\n" + header("Content-Type") + "\n" +
                     (amzDate ? std::string() : header("Date")) + "\n";
  for (const auto &entry : amz) text += entry.first + ":" + entry.second + "\n";
  const std::string suffix = ".s3.amazonaws.com";
  const std::string bareHost = host.substr(0, host.find(':'));
  // "johnsmith.s3.amazonaws.com" adds "/johnsmith"; a test server's address adds nothing, because
  // there the bucket is already part of the path. The port is cut off first, and the strict
  // comparison keeps the bare suffix from yielding an empty bucket name.
  if (bareHost.size() > suffix.size() && boost::iends_with(bareHost, suffix))
    text += "/" + bareHost.substr(0, bareHost.size() - suffix.size());
  const size_t q = target.find('?');
  // Without a query, q is npos and the whole target is taken. The path keeps its percent escapes,
  // unlike the query values below.
  text += target.substr(0, q);
  std::vector<std::pair<std::string, std::string>> signedParameters;
  if (q != std::string::npos) {
    std::stringstream query(target.substr(q + 1));
    std::string parameter;
    while (std::getline(query, parameter, '&')) {
      const size_t eq = parameter.find('=');
      const std::string name = parameter.substr(0, eq);
      if (std::find(subResources.begin(), subResources.end(), name) == subResources.end()) continue;
      // The pair holds the name for sorting and the finished text for output. A parameter without
      // "=" stays a bare name, such as "uploads"; "uploadId=abc%2Bdef" becomes "uploadId=abc+def".
      signedParameters.emplace_back(name, eq == std::string::npos ? name : name + "=" + decode(parameter.substr(eq + 1)));
    }
  }
  std::stable_sort(signedParameters.begin(), signedParameters.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // The parameters follow in sorted order: "uploadId=x&partNumber=2" is signed as
  // "?partNumber=2&uploadId=x".
  for (size_t i = 0; i < signedParameters.size(); ++i) text += (i == 0 ? "?" : "&") + signedParameters[i].second;
  return text;
}

// Rebuilds the header a correct client would have sent, from the method, host, target and headers
// that really arrived. handlePart() compares it with the one received.
std::string authorization(const std::string &accessKey, const std::string &secret, const RecordedRequest &r) {
  return "AWS " + accessKey + ":" + sign(secret, stringToSign(r.method, r.header("Host"), r.target, r.headers));
}

}  // namespace sigv2

// The signature checks in the upload tests mean something only if this signer is right by itself.
// The text to sign is compared before the signature, so a failure shows whether the canonical form
// or the HMAC is wrong.
TEST(SignatureV2Signer, ReproducesThePublishedExamples) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Example {
    const char *name;
    std::string method, target, contentType, date, stringToSign, signature;
  } examples[] = {
      {"object GET", "GET", "/photos/puppy.jpg", "", "Tue, 27 Mar 2007 19:36:42 +0000",
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT", "PUT", "/photos/puppy.jpg", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000",
       "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"list", "GET", "/?prefix=photos&max-keys=50&marker=puppy", "", "Tue, 27 Mar 2007 19:42:41 +0000",
       "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/", "htDYFYduRNen8P9ZfE/s9SuKy0U="},
  };
  for (const Example &e : examples) {
    SCOPED_TRACE(e.name);
    orvitest::HeaderPairs headers = {{"Host", "johnsmith.s3.amazonaws.com"}, {"Date", e.date}};
    // The header is left out rather than sent empty; stringToSign() writes an empty line in either
    // case.
    if (!e.contentType.empty()) headers.push_back({"Content-Type", e.contentType});
    const std::string text = sigv2::stringToSign(e.method, "johnsmith.s3.amazonaws.com", e.target, headers);
    EXPECT_EQ(e.stringToSign, text);
    EXPECT_EQ(e.signature, sigv2::sign(secret, text));
  }
}

// ---- the scripted sync service and part host ----

std::string md5Hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, in lower case: byte 0xAF gives "af". handlePart() uses the result as the
  // ETag, so parts with equal bytes share one ETag and one stored entry.
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Finds the first "name=" in the target and lets atoi stop at the next non-digit:
// "/k?partNumber=2&uploadId=x" gives 2. A missing parameter gives 0, which is no valid part number
// here.
int queryNumber(const std::string &target, const char *name) {
  const size_t p = target.find(std::string(name) + "=");
  return p == std::string::npos ? 0 : std::atoi(target.c_str() + p + std::strlen(name) + 1);
}

// What the service, the part host and the other origin received, and what the service stored.
class Scripted {
 public:
  // The handlers capture this object, so it has to stay where it was built. Only the service can
  // speak TLS; the part host and the other origin are plain http in every test. The recorded
  // bodies become the object's bytes, hence a limit well above the 12 MiB files.
  explicit Scripted(TestServer::Tls serviceTls = TestServer::Tls::None) : service(serviceTls) {
    for (TestServer *s : {&service, &parts, &other}) s->maxRecordedBody = 64 * kMiB;
    service.setDefault([this](const RecordedRequest &r) { return handleService(r); });
    parts.setDefault([this](const RecordedRequest &r) { return handlePart(r); });
    other.setDefault([](const RecordedRequest &) { return Response::text(200, "the other origin"); });
  }
  // The held part is let go first, so its handler does not sit out its wait. The servers are
  // stopped explicitly because the mutex, the condition variable and the maps are declared after
  // them and would be destroyed before them, while handlers could still be using them.
  ~Scripted() {
    release();
    service.stop();
    parts.stop();
    other.stop();
  }

  std::string uploadUrl(const std::string &key) { return service.url("/upload/" + key); }

  // Knobs, set before the upload starts.
  std::string secretJson = std::string("\"") + kSecret + "\"";  // the secretKey value as JSON text
  // The names of the credential members in the JSON document. Changing only their letter case is
  // enough to make the document fail the engine's schema check.
  std::string secretMember = "secretKey";
  std::string tokenMember = "sessionToken";
  std::function<std::string(const std::string &key)> finalizeLink;   // default: the service's
  std::function<std::string(const std::string &key)> multipartLink;  // default: the part host's
  // May replace the answer to the initial request, a part (number, attempt from 1) or the finalize.
  std::function<bool(Response &)> initialHook;
  // Returning true means the answer replaces the service's success, and handleService() then
  // forgets the object it had just assembled. Returning false keeps it.
  std::function<bool(const std::string &key, Response &)> finalizeHook;
  // True sends the answer without storing the part. False stores it, even if the hook has added
  // headers to the answer.
  std::function<bool(int part, int attempt, Response &)> partHook;
  int holdPart = 0;  // this part waits until release() and then fails with 500

  TestServer service;
  TestServer parts;
  TestServer other;

  // Guards holdPart and the records below, which server threads write and the tests read. The
  // hooks are called without it held, so they may take time, but must not touch the records
  // without locking.
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::string> objects;  // key -> the object assembled at the finalize
  std::string finalizeBody;
  int finalizes = 0;
  std::vector<std::string> badSignatures;
  // Every arriving request counts, including those answered with an error, a redirect or the held
  // part's 500.
  std::map<int, int> attempts;                 // part number -> requests received
  std::map<std::string, std::string> stored;   // ETag -> part bytes, over every upload of the suite row

  void release() {
    {
      // The value changes under the mutex so that the waiting handler cannot miss it between
      // testing its condition and going to sleep.
      std::lock_guard<std::mutex> g(m);
      holdPart = 0;
    }
    cv.notify_all();
  }
  size_t partsAnswered() {
    std::lock_guard<std::mutex> g(m);
    return stored.size();
  }

 private:
  std::string document(const std::string &key) {
    const std::string fin = finalizeLink ? finalizeLink(key) : service.url("/finalize/" + key);
    // Raw space and raw UTF-8 in the path: sent escaped, signed as sent.
    const std::string multi = multipartLink ? multipartLink(key) : parts.url("/bucket/my dir \xc3\xa9/" + key);
    return "{\"_links\":{\"finalize\":{\"href\":\"" + fin + "\"},\"multipart\":{\"href\":\"" + multi +
           "\"}},\"s3AccessDetails\":{\"uploadId\":\"" + kUploadId + "\",\"assetARN\":\"arn:orvi:" + key +
           "\",\"authentication\":{\"accessKey\":\"" + kAccessKey + "\",\"" + secretMember + "\":" + secretJson +
           ",\"" + tokenMember + "\":\"" + kToken + "\"}}}";
  }

  Response handleService(const RecordedRequest &r) {
    const std::string path = r.path();
    if (r.method == "PUT" && path.rfind("/upload/", 0) == 0) {
      const std::string key = path.substr(8);
      // X-Content-Length marks the initial request of an upload in parts, which is answered with
      // 202 and the document of links and credentials. Without that header the body is the
      // complete object and is stored at once.
      Response answer = r.hasHeader("X-Content-Length") ? Response::text(202, document(key), "application/json")
                                                         : Response::text(200, "stored whole");
      if (!r.hasHeader("X-Content-Length")) {
        std::lock_guard<std::mutex> g(m);
        objects[key] = r.body;
      }
      // The hook's return value is not used here; it acts only by changing the answer.
      if (initialHook) initialHook(answer);
      return answer;
    }
    if (r.method == "PUT" && path.rfind("/finalize/", 0) == 0) {
      std::string key = path.substr(10);
      // The target of the redirect row, "/finalize/moved/key-1", names the same object as
      // "/finalize/key-1", so the prefix is removed before the key is used.
      if (key.rfind("moved/", 0) == 0) key = key.substr(6);
      // finalize() takes the mutex itself and has released it on return. Locking around this call
      // would deadlock, since std::mutex is not recursive. The document is recorded and counted
      // even when the hook below replaces the answer.
      Response answer = finalize(key, r.body);
      if (finalizeHook && finalizeHook(key, answer)) {
        std::lock_guard<std::mutex> g(m);
        objects.erase(key);  // answered otherwise: not finalized
      }
      return answer;
    }
    return Response::text(404, "no such service path");
  }

  // The object is what the finalize document lists: each segment's part, found by its ETag.
  Response finalize(const std::string &key, const std::string &body) {
    std::lock_guard<std::mutex> g(m);
    ++finalizes;
    finalizeBody = body;
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("segments") || !doc["segments"].IsArray())
      return Response::text(400, "bad document");
    std::string object;
    for (const auto &segment : doc["segments"].GetArray()) {
      // The document carries the tag without quotes, while the map is keyed by the header's form
      // with quotes.
      const std::string eTag = "\"" + std::string(segment["entityTag"].GetString()) + "\"";
      auto it = stored.find(eTag);
      // Leaving here keeps the object unset, since it is stored only after every segment was
      // found. A part that was refused earlier was never stored and therefore ends up here if the
      // client lists it anyway.
      if (it == stored.end()) return Response::text(400, "unknown part");
      // The segments' order in the document decides the order of the bytes, so swapped, missing or
      // repeated segments show up when the object is compared with the file.
      object += it->second;
    }
    objects[key] = object;
    return Response::text(200, "finalized");
  }

  Response handlePart(const RecordedRequest &r) {
    const int part = queryNumber(r.target, "partNumber");
    int attempt = 0;
    {
      std::unique_lock<std::mutex> g(m);
      attempt = ++attempts[part];
      // A wrong signature or token is noted but not refused: the upload goes on and the test
      // reports the request at the end. Retried and redirected parts pass through here too, so
      // each must be signed for its own target.
      if (r.header("Authorization") != sigv2::authorization(kAccessKey, kSecret, r) ||
          r.header("x-amz-security-token") != kToken)
        badSignatures.push_back(r.method + " " + r.target + " " + r.header("Authorization"));
      // The test against 0 keeps a request without a part number from matching when nothing is
      // held.
      if (holdPart != 0 && part == holdPart) {
        // Waiting gives up the mutex, so other parts are served in the meantime. The time limit
        // keeps a test that never releases the part from hanging the server thread.
        cv.wait_for(g, std::chrono::seconds(20), [&] { return holdPart == 0; });
        return Response::text(500, "held part released");
      }
    }
    const std::string eTag = "\"" + md5Hex(r.body) + "\"";
    Response answer = Response::text(200, "");
    answer.headers.push_back({"ETag", eTag});
    // A true result returns before the part is stored, so a finalize document listing this ETag is
    // answered with 400.
    if (partHook && partHook(part, attempt, answer)) return answer;
    {
      std::lock_guard<std::mutex> g(m);
      stored[eTag] = r.body;
    }
    cv.notify_all();
    return answer;
  }
};

// Every file of a folder (logs, databases) as one text.
std::string folderText(const std::string &folder) {
  std::string all;
  std::error_code ec;
  // With the error code a folder that cannot be opened gives an empty text instead of an
  // exception. A caller that searches for the absence of something must therefore first prove that
  // the text holds what it should.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The upload threshold and the log level are set through calls that name no engine, so a change
// would reach the next test. Both are put back in TearDown, which runs even after a failed
// assertion has ended the test early.
class UploadIntegrity : public ::testing::Test {
 protected:
  void SetUp() override { SyncServiceSourceFactory::setUploadThreshold(kThreshold); }
  void TearDown() override {
    SyncServiceSourceFactory::setUploadThreshold(kThreshold);
    orviSetLogLevel(ORVI_LOG_WARN);
  }
  // Resuming stays off unless a test sets tryResumableTransfer. Two hosts made with the same data
  // folder share the resume database, which is what the resume tests build on.
  static HostOptions options(const std::string &dataFolder) {
    HostOptions o;
    o.serverType = ORVI_SERVER_TYPE_SYNC_SERVICE;
    o.workers = 4;
    o.chunkedUploadsByDefault = 1;
    o.dataFolder = dataFolder;
    return o;
  }
  static std::string uniqueKey(const std::string &base) {
    static std::atomic<int> n{0};
    // The counter keeps two uploads from sharing an object or a local file, since the key names
    // both. With the counter at 7, "part answered 304" becomes "part-answered-304-7".
    std::string key = base + "-" + std::to_string(++n);
    std::replace(key.begin(), key.end(), ' ', '-');
    return key;
  }
  TempDir dir;
};

// ---- the table ----

struct Row {
  // Also the base of the object key and of the test's name.
  const char *name;
  std::function<void(Scripted &)> script;
  int code;             // 0: the upload completes
  // Compared only when an error is expected; a row that completes leaves it empty.
  const char *message;  // part of the error text
  bool partsSent;       // whether parts may reach the part host
  bool retry = false;   // the host's chunk-retry callback answers yes
};

Response status(int code) {
  Response r = Response::text(code, "");
  // The ETag is there so that the refusal can only come from the status. Without it, a client that
  // overlooked the status could still fail for want of an ETag.
  r.headers.push_back({"ETag", "\"ignored\""});
  return r;
}

const std::vector<Row> &rows() {
  // Built on first call, so it exists whenever the test registration asks for its size, and it
  // stays in place, so references to its rows remain valid.
  static const std::vector<Row> table = {
      {"complete object", [](Scripted &) {}, 0, "", true},
      {"part without an ETag", [](Scripted &s) {
         s.partHook = [](int part, int, Response &r) {
           // Dropping the headers removes the ETag from an otherwise good 200.
           if (part == 2) r.headers.clear();
           return part == 2;
         };
       }, ORVI_OPERATION_ERROR, "Part 2 of the upload was answered without a usable ETag", true},
      {"part without an ETag, retried by the host", [](Scripted &s) {
         // Only the first attempt is spoiled. The second is answered and stored normally, so the
         // object can be completed once the host agrees to a retry.
         s.partHook = [](int part, int attempt, Response &r) {
           if (part == 2 && attempt == 1) r.headers.clear();
           return part == 2 && attempt == 1;
         };
       }, 0, "", true, true},
      {"part answered 304", [](Scripted &s) {
         s.partHook = [](int part, int, Response &r) {
           if (part == 1) r = status(304);
           return part == 1;
         };
       }, ORVI_OPERATION_ERROR, "Part 1 of the upload was answered with status 304", true},
      {"part answered 300", [](Scripted &s) {
         s.partHook = [](int part, int, Response &r) {
           if (part == 3) r = status(300);
           return part == 3;
         };
       }, ORVI_OPERATION_ERROR, "Part 3 of the upload was answered with status 300", true},
      {"part answered 307 without Location", [](Scripted &s) {
         s.partHook = [](int part, int, Response &r) {
           if (part == 3) r = status(307);
           return part == 3;
         };
       }, ORVI_OPERATION_ERROR, "Part 3 of the upload was answered with status 307", true},
      {"part redirected to another origin", [](Scripted &s) {
         s.partHook = [&s](int part, int, Response &r) {
           // The other origin would answer 200, so a client that followed the redirect would be
           // noticed by that server's request count.
           if (part == 2) r = Response::redirect(307, s.other.url("/bucket/stolen?partNumber=2"));
           return part == 2;
         };
       }, ORVI_OPERATION_ERROR, "Part 2 of the upload was answered with status 307", true},
      {"part redirected within its origin is signed again", [](Scripted &s) {
         s.partHook = [](int part, int attempt, Response &r) {
           if (part == 2 && attempt == 1)
             r = Response::redirect(307, std::string("/bucket/moved \xc3\xa9/part?partNumber=2&uploadId=") +
                                             "abc%2Bdef%2Fghi%3D%3D");
           return part == 2 && attempt == 1;
         };
       }, 0, "", true},
      {"finalize redirected within its origin", [](Scripted &s) {
         // The hook outlives this script function, and a std::function may be copied, so the count
         // lives on the heap and is shared by all copies. The first finalize is redirected and its
         // object erased; the second, at the moved path, assembles it again.
         auto calls = std::make_shared<int>(0);
         s.finalizeHook = [&s, calls](const std::string &key, Response &r) {
           if (++*calls > 1) return false;
           r = Response::redirect(308, s.service.url("/finalize/moved/" + key));
           return true;
         };
       }, 0, "", true},
      {"initial request answered 304", [](Scripted &s) {
         // The comma expression replaces the answer and then yields true for the hook's result.
         s.initialHook = [](Response &r) { return (r = status(304)), true; };
       }, ORVI_OPERATION_ERROR, "The upload's initial request was answered with status 304", false},
      {"initial request redirected to another origin", [](Scripted &s) {
         s.initialHook = [&s](Response &r) { return (r = Response::redirect(307, s.other.url("/upload/x"))), true; };
       }, ORVI_OPERATION_ERROR, "The upload's initial request was answered with status 307", false},
      {"finalize answered 304", [](Scripted &s) {
         s.finalizeHook = [](const std::string &, Response &r) { return (r = status(304)), true; };
       }, ORVI_OPERATION_ERROR, "The upload's finalisation was answered with status 304", true},
      {"finalize redirected to another origin", [](Scripted &s) {
         s.finalizeHook = [&s](const std::string &, Response &r) {
           return (r = Response::redirect(308, s.other.url("/finalize/x"))), true;
         };
       }, ORVI_OPERATION_ERROR, "The upload's finalisation was answered with status 308", true},
      {"empty finalize link", [](Scripted &s) {
         // The function is set, so document() uses its empty result and does not fall back to the
         // default link.
         s.finalizeLink = [](const std::string &) { return std::string(); };
       }, ORVI_OPERATION_ERROR, "_links.finalize.href is empty", false},
      {"multipart link of another scheme", [](Scripted &s) {
         s.multipartLink = [](const std::string &) { return std::string("ftp://127.0.0.1/bucket/k"); };
       }, ORVI_OPERATION_ERROR, "_links.multipart.href is no http or https URL", false},
      {"schema failure with credentials", [](Scripted &s) {
         s.secretMember = "SecretKey";
         s.tokenMember = "SessionToken";
       },
       ORVI_OPERATION_ERROR, "(s3AccessDetails.authentication.secretKey missing or wrong)", false},
      {"a NUL in the secret", [](Scripted &s) { s.secretJson = std::string("\"") + kSecret + "\\u0000tail\""; },
       ORVI_OPERATION_ERROR, "secretKey holds a NUL byte", false},
      {"the part host's threshold is not taken", [](Scripted &s) {
         s.partHook = [](int, int, Response &r) {
           // The hook returns false, so the part counts as stored. The test then checks that the
           // header has left the engine's threshold unchanged.
           r.headers.push_back({"X-Upload-Threshold", "0"});
           return false;
         };
       }, 0, "", true},
  };
  return table;
}

// The parameter is an index into rows(), so the test, the number of instances and the generated
// names come from the same table.
class UploadTable : public UploadIntegrity, public ::testing::WithParamInterface<size_t> {};

TEST_P(UploadTable, CompleteObjectOrErrorAndNoSecretOutOfPlace) {
  const Row &row = rows()[GetParam()];
  // The data folder is separate from the one holding the source file, so the search for secrets
  // covers only what the engine wrote.
  TempDir data;
  Scripted s;
  row.script(s);
  const std::string key = uniqueKey(row.name);
  const std::string content = makeContent(12 * kMiB, 3);
  std::string errorMessage;
  int errorCode = 0, completions = 0;
  std::vector<RetryCall> retries;
  {
    UploadHost host(options(data.path()));
    orviSetLogLevel(ORVI_LOG_TRACE);  // every line that could be written is searched
    if (row.retry) host.setRetryAnswer([](const RetryCall &) { return true; });
    host.upload(ORVI_HTTP_VERB_PUT, s.uploadUrl(key), writeFile(dir, key + ".bin", content), ORVI_CHUNKING_ALWAYS);
    ASSERT_TRUE(host.waitFinished()) << host.describe();
    host.settle();
    std::lock_guard<std::mutex> g(host.m);
    // The results are copied out under the host's mutex because the host ends with this block,
    // before its data folder is read.
    errorMessage = host.errorMessage;
    errorCode = host.errorCode;
    completions = host.completions;
    retries = host.retries;
    EXPECT_EQ(1, host.completions + host.errors) << "one final callback";
  }
  std::lock_guard<std::mutex> g(s.m);
  if (row.code == 0) {
    ASSERT_EQ(1, completions) << errorCode << " " << errorMessage;
    ASSERT_EQ(1u, s.objects.count(key));
    EXPECT_EQ(content.size(), s.objects[key].size());
    // Compared as a boolean so that a mismatch does not print two texts of 12 MiB.
    EXPECT_TRUE(s.objects[key] == content) << "the stored object differs from the file";
  } else {
    EXPECT_EQ(0, completions);
    EXPECT_EQ(row.code, errorCode) << errorMessage;
    EXPECT_NE(std::string::npos, errorMessage.find(row.message)) << errorMessage;
    EXPECT_EQ(0u, s.objects.count(key)) << "no object for a failed upload";
  }
  if (row.retry) {
    ASSERT_FALSE(retries.empty());
    EXPECT_EQ(ORVI_CHUNK_TYPE_CHUNK, retries[0].chunkType);
    // The callback counts from zero: chunk 1 is part 2 of the upload.
    EXPECT_EQ(1u, retries[0].chunkNumber) << "the part was offered to the host's retry decision";
  }
  if (!row.partsSent) {
    EXPECT_EQ(0u, s.parts.requestCount()) << "a bad initial answer sends no part";
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(s.badSignatures.empty()) << s.badSignatures.front();
  EXPECT_EQ(0u, s.other.requestCount()) << "nothing reaches another origin";
  EXPECT_EQ(kThreshold, SyncServiceSourceFactory::getUploadThreshold());
  // The secret and the token are nowhere but in the requests they were meant for.
  const std::string atRest = folderText(data.path());
  // A word the log must contain. Without it, an empty or unread folder would pass the search
  // below.
  ASSERT_NE(std::string::npos, atRest.find("tryResumableTransfer")) << "the log file was searched";
  for (const std::string &secret : {std::string(kSecret), std::string(kToken)}) {
    EXPECT_EQ(std::string::npos, errorMessage.find(secret)) << errorMessage;
    EXPECT_EQ(std::string::npos, atRest.find(secret)) << "found in the data folder's logs or databases";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UploadTable, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           std::string name = rows()[info.param].name;
                           // GoogleTest accepts only letters, digits and underscores in a name and
                           // refuses duplicates. "part answered 304" becomes "part_answered_304",
                           // so rows must still differ after this replacement.
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(UploadIntegrity, HttpLinksAfterAnHttpsServiceSendNothing) {
  // The service's certificate comes from the suite's own authority, which has to be trusted before
  // the host connects; otherwise the initial request would fail and the links would never be
  // judged.
  orvitest::TestCa::instance().trustInWinHttp();
  TempDir data;
  Scripted s(TestServer::Tls::Valid);
  // The finalize link now points at a plain http server, as the default multipart link already
  // does, so neither link may be used.
  s.finalizeLink = [&s](const std::string &key) { return s.other.url("/finalize/" + key); };
  UploadHost host(options(data.path()));
  const std::string key = uniqueKey("https");
  host.upload(ORVI_HTTP_VERB_PUT, s.uploadUrl(key), writeFile(dir, key, makeContent(6 * kMiB, 4)),
              ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  EXPECT_EQ(ORVI_OPERATION_ERROR, host.errorCode);
  EXPECT_NE(std::string::npos, host.errorMessage.find("not https although the service was reached over https"))
      << host.errorMessage;
  ASSERT_EQ(1u, s.service.requestCount()) << "the initial request went over https";
  EXPECT_TRUE(s.service.requests()[0].secure);
  EXPECT_EQ(0u, s.parts.requestCount()) << "no part with the token in clear";
  EXPECT_EQ(0u, s.other.requestCount()) << "no finalize document in clear";
}

// First run: parts 1 and 2 are accepted and stored in the resume database, part 3 is held until the
// host has cancelled.
void cancelAfterTwoParts(Scripted &s, const HostOptions &o, const std::string &url, const std::string &path) {
  // Needs a file of at least three parts and options with resuming switched on. A failed ASSERT
  // here leaves only this function, not the calling test.
  UploadHost host(o);
  {
    std::lock_guard<std::mutex> g(s.m);
    s.holdPart = 3;
  }
  const unsigned id = host.upload(ORVI_HTTP_VERB_PUT, url, path, ORVI_CHUNKING_ALWAYS);
  long long rows = 0;
  // Polls for up to 1000 * 20 ms = 20 seconds. It looks at the database and not at the part host,
  // because a part can be resumed only once its row is written, which is later than its answer.
  for (int i = 0; i < 1000 && rows < 2; ++i) {
    rows = orvitest::resumeQuery(o.dataFolder, "SELECT count(*) FROM UploadChunkStatus WHERE filePath = ?", path);
    if (rows < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(2, rows) << host.describe();
  EXPECT_EQ(ORVI_SUCCESS, orviCancel(host.engine, id));
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  EXPECT_EQ(1, host.cancellations) << host.describe();
  // Released after the cancellation has been reported, so the held part's 500 cannot turn the
  // cancelled run into a failed one.
  s.release();
}

TEST_F(UploadIntegrity, ResumeWithAnotherPartSizeStartsOver) {
  TempDir data;
  Scripted s;
  HostOptions o = options(data.path());
  o.tryResumableTransfer = 1;
  const std::string key = uniqueKey("resize");
  const std::string content = makeContent(12 * kMiB, 5);
  const std::string path = writeFile(dir, key, content);
  cancelAfterTwoParts(s, o, s.uploadUrl(key), path);
  EXPECT_EQ(2, orvitest::resumeQuery(data.path(),
                                     "SELECT count(*) FROM UploadChunkStatus WHERE filePath = ? AND partOffset IS NOT NULL "
                                     "AND partLength = 5242880",
                                     path))
      << "each part's row records its bytes";
  EXPECT_EQ(0, orvitest::resumeQuery(data.path(), "SELECT count(*) FROM ResponseTable WHERE url LIKE '%127.0.0.1%'"))
      << "the URL is not stored in clear";

  o.chunkSize = 6 * kMiB;  // parts of 6 MiB now: the stored parts of 5 MiB are no parts of this run
  UploadHost host(o);
  host.upload(ORVI_HTTP_VERB_PUT, s.uploadUrl(key), path, ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  std::lock_guard<std::mutex> g(s.m);
  size_t initial = 0;
  // The service also receives finalize requests, so only upload paths are counted: one from the
  // cancelled run and one from this run.
  for (const RecordedRequest &r : s.service.requests()) initial += r.path().rfind("/upload/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(2u, initial) << "the second run started over with an initial request";
  ASSERT_EQ(1u, s.objects.count(key));
  EXPECT_EQ(content.size(), s.objects[key].size());
  // Parts of 5 MiB mixed with parts of 6 MiB would leave a gap or an overlap, which this
  // comparison would reveal.
  EXPECT_TRUE(s.objects[key] == content);
}

TEST_F(UploadIntegrity, ResumeWithTheSamePartSizeSendsOnlyTheMissingPart) {
  TempDir data;
  Scripted s;
  HostOptions o = options(data.path());
  o.tryResumableTransfer = 1;
  const std::string key = uniqueKey("same-size");
  const std::string content = makeContent(12 * kMiB, 6);
  const std::string path = writeFile(dir, key, content);
  cancelAfterTwoParts(s, o, s.uploadUrl(key), path);
  {
    std::lock_guard<std::mutex> g(s.m);
    // The counts of the first run are dropped so that the map shows only what the second run
    // sends. The stored bytes are kept, because the finalize document will list parts 1 and 2 by
    // the ETags they were given earlier.
    s.attempts.clear();
  }
  UploadHost host(o);
  host.upload(ORVI_HTTP_VERB_PUT, s.uploadUrl(key), path, ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  std::lock_guard<std::mutex> g(s.m);
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ((std::map<int, int>{{3, 1}}), s.attempts) << "parts 1 and 2 were not sent again";
  EXPECT_TRUE(s.objects[key] == content);
}

TEST_F(UploadIntegrity, AnUnchunkedUploadAfterACancelledOneListsOnlyItsOwnPart) {
  TempDir data;
  Scripted s;
  HostOptions o = options(data.path());
  o.tryResumableTransfer = 1;
  const std::string key = uniqueKey("unchunked-after");
  const std::string content = makeContent(12 * kMiB, 7);
  const std::string path = writeFile(dir, key, content);
  cancelAfterTwoParts(s, o, s.uploadUrl(key), path);

  o.chunkedUploadsByDefault = 0;  // the default: not chunked, so it cannot resume
  UploadHost host(o);
  host.upload(ORVI_HTTP_VERB_PUT, s.uploadUrl(key), path, ORVI_CHUNKING_DEFAULT);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  ASSERT_EQ(1, host.completions) << host.describe();
  std::lock_guard<std::mutex> g(s.m);
  rapidjson::Document doc;
  doc.Parse(s.finalizeBody.c_str());
  ASSERT_TRUE(doc.IsObject()) << s.finalizeBody;
  // The whole file is a single part here. Had the two stored parts been listed too, there would be
  // three segments and an object of 5 + 5 + 12 = 22 MiB.
  EXPECT_EQ(1u, doc["segments"].Size()) << s.finalizeBody;
  EXPECT_TRUE(s.objects[key] == content);
  EXPECT_EQ(0, orvitest::resumeQuery(data.path(), "SELECT count(*) FROM UploadChunkStatus WHERE partLength = ?",
                                     std::to_string(content.size())))
      << "a transfer that cannot resume stores no part";
}

// ---- S3 rows: s3rver behind a proxy that drops an ETag or changes a status ----

class S3Env : public ::testing::Environment {
 public:
  // One s3rver serves all S3 rows; GoogleTest calls this before the first test and TearDown after
  // the last. A failed start is only remembered, so tests that do not need s3rver still run, while
  // each S3 row checks the flag and fails with the reason.
  void SetUp() override {
    server = new S3Server({"orvi"});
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
::testing::Environment *const kS3Env = ::testing::AddGlobalTestEnvironment(new S3Env);

struct S3Row {
  const char *name;
  std::string kind;  // "initiate", "part 2", "complete"
  int status;        // 0: s3rver's answer without its ETag
  const char *message;
};

class S3Table : public ::testing::TestWithParam<S3Row> {};

TEST_P(S3Table, APartOrStepThatS3DidNotCompleteFailsTheUpload) {
  const S3Row &row = GetParam();
  ASSERT_TRUE(S3Env::started) << (S3Env::server ? S3Env::server->failure() : std::string("no server"));
  TestServer proxy;
  proxy.maxRecordedBody = 64 * kMiB;
  // Atomic because the proxy's handler runs on server threads while the test reads it.
  std::atomic<int> changed{0};
  proxy.setDefault([&](const RecordedRequest &r) {
    const std::string &t = r.target;
    std::string kind = "other";
    // "?uploads" starts an upload and "?uploadId=" completes it, both as POST; neither pattern
    // matches the other's target. A part is recognised by its number, so "partNumber=2" becomes
    // "part 2", the form used in the rows.
    if (r.method == "POST" && t.find("?uploads") != std::string::npos) kind = "initiate";
    if (r.method == "POST" && t.find("?uploadId=") != std::string::npos) kind = "complete";
    if (t.find("partNumber=") != std::string::npos) kind = "part " + std::to_string(queryNumber(t, "partNumber"));
    // The request reaches s3rver first and only the answer is changed. For "complete" the object
    // therefore already exists when the client is told otherwise.
    Response answer = S3Env::server->forward(r);
    if (kind != row.kind) return answer;
    ++changed;
    if (row.status == 0) {
      // The name is matched in any letter case, and every header of that name is removed.
      answer.headers.erase(std::remove_if(answer.headers.begin(), answer.headers.end(),
                                          [](const auto &h) { return boost::iequals(h.first, "ETag"); }),
                           answer.headers.end());
    } else {
      answer.status = row.status;
    }
    return answer;
  });
  HostOptions o;
  o.serverType = ORVI_SERVER_TYPE_S3_MULTIPART;
  o.workers = 4;
  UploadHost host(o);
  const std::string key = std::string("s3-") + row.name;
  const std::string content = makeContent(12 * kMiB, 8);
  TempDir dir;
  host.upload(ORVI_HTTP_VERB_PUT, proxy.url("/orvi/" + key), writeFile(dir, "f.bin", content), ORVI_CHUNKING_ALWAYS);
  ASSERT_TRUE(host.waitFinished()) << host.describe();
  host.settle();
  // Proves that the changed answer was really sent; an upload failing for another reason would
  // otherwise look similar.
  EXPECT_GE(changed.load(), 1);
  EXPECT_EQ(0, host.completions) << host.describe();
  EXPECT_EQ(ORVI_OPERATION_ERROR, host.errorCode) << host.describe();
  EXPECT_NE(std::string::npos, host.errorMessage.find(row.message)) << host.errorMessage;
  // The completing row is left out because s3rver has carried out that request before its status
  // was changed.
  if (row.kind != "complete") {
    std::string stored;
    EXPECT_FALSE(S3Env::server->getObject("orvi", key, &stored)) << "no object is completed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, S3Table,
    ::testing::Values(S3Row{"PartWithoutETag", "part 2", 0, "Part 2 of the upload was answered without a usable ETag"},
                      S3Row{"PartAnswered304", "part 1", 304, "Part 1 of the upload was answered with status 304"},
                      S3Row{"InitiateAnswered304", "initiate", 304, "initial request was answered with status 304"},
                      S3Row{"CompleteAnswered307", "complete", 307, "finalisation was answered with status 307"}),
    [](const ::testing::TestParamInfo<S3Row> &info) { return std::string(info.param.name); });

// ---- the example host ----

TEST(ExampleHostPut, InterruptedPutExitsWith130) {
  TestServer server;
  // The upload never gets an answer: it is still running when the signal comes.
  server.setDefault([](const RecordedRequest &) {
    Response r;
    // The server takes the request but sends nothing back, so the command cannot finish by itself.
    r.silent = true;
    return r;
  });
  TempDir dir;
  const std::string file = writeFile(dir, "body.bin", makeContent(kMiB, 9));
  const std::string bin = std::string(ORVI_BINARY_DIR) + "/examples/orvi_cli";
  const std::string url = server.url("/put");
  int errPipe[2];
  ASSERT_EQ(0, pipe(errPipe));
  const pid_t pid = fork();
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    ::close(errPipe[0]);
    ::execl(bin.c_str(), bin.c_str(), "put", "--quiet", "--data-folder", dir.path().c_str(), url.c_str(), file.c_str(),
            static_cast<char *>(nullptr));
    // Reached only if the program could not be started. _exit skips the exit handlers and
    // unwritten buffers copied from the test process, and 127 then fails the check for 130.
    _exit(127);
  }
  ::close(errPipe[1]);
  // The signal must not be sent before the transfer is under way. The result is kept and asserted
  // later, since leaving the test here would leave the child running.
  const bool arrived = server.waitForHeads(1, std::chrono::milliseconds(30000));
  ::kill(pid, SIGINT);
  int status = 0;
  bool exited = false;
  // Polls for up to 3000 * 10 ms = 30 seconds; waitpid with WNOHANG returns 0 while the child
  // still runs, so a command that ignores the signal cannot block the test.
  for (int i = 0; i < 3000 && !exited; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      exited = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    // Collects the killed child so that no zombie remains. "exited" stays false, so the test still
    // fails below.
    waitpid(pid, &status, 0);
  }
  // The read loop ends when no write end of the pipe is open. That is why the parent closed its
  // own copy after the fork; the child's copies went with it.
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(errPipe[0], buffer, sizeof(buffer))) > 0) err.append(buffer, static_cast<size_t>(n));
  ::close(errPipe[0]);
  server.stop();
  // All checks come after the child, the pipe and the server have been dealt with, because a
  // failed ASSERT leaves the test at once.
  ASSERT_TRUE(arrived) << err;
  ASSERT_TRUE(exited) << "orvi_cli did not end after SIGINT";
  // The command has to catch the signal and exit by itself. A process ended directly by SIGINT has
  // no exit code and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(130, WEXITSTATUS(status)) << err;
  EXPECT_NE(std::string::npos, err.find("interrupted")) << err;
}

}  // namespace
