// A real S3-compatible server (the npm package s3rver, installed by scripts/setup.sh under
// tests/support/s3/node_modules) run as a child `node` process on 127.0.0.1 and a free port, with
// its data in a temporary folder and its buckets created at start. One per suite or benchmark;
// start() and stop() from one thread, the HTTP helpers from any thread.
//
//   orvitest::S3Server s3;
//   ASSERT_TRUE(s3.start()) << s3.failure();
//   ... s3.objectUrl("orvi", "key") ... s3.getObject("orvi", "key", &bytes) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestServer.h"

namespace orvitest {

// One blocking HTTP/1.1 exchange with a loopback server (Boost.Beast), bounded by a time-out.
struct HttpExchange {
  bool ok = false;  // an answer arrived
  int status = 0;
  HeaderPairs headers;
  std::string body;
  std::string error;  // why there is no answer
  std::string header(const std::string &name) const;  // first match, any case
};
HttpExchange httpExchange(uint16_t port, const std::string &method, const std::string &target,
                          const std::string &body = std::string(), const HeaderPairs &headers = HeaderPairs(),
                          int timeoutSeconds = 60);

class S3Server {
 public:
  explicit S3Server(std::vector<std::string> buckets = {"orvi"});
  ~S3Server();
  S3Server(const S3Server &) = delete;
  S3Server &operator=(const S3Server &) = delete;

  // Whether node and the installed s3rver package are present.
  static bool installed();
  // Starts the server and waits (at most 30 s) until it answers; false with failure() set otherwise.
  bool start();
  // Stops the child (SIGTERM, then SIGKILL after 5 s) and removes its data. Also done by the destructor.
  void stop();
  const std::string &failure() const { return failure_; }

  uint16_t port() const { return port_; }
  int pid() const { return pid_; }  // the node process, -1 when stopped
  std::string baseUrl() const;  // http://127.0.0.1:port
  std::string objectUrl(const std::string &bucket, const std::string &key) const;
  // GET of the object; true with its bytes on status 200.
  bool getObject(const std::string &bucket, const std::string &key, std::string *bytes) const;
  // The upload ids of the bucket's multipart uploads that were initiated and neither completed nor
  // aborted (read from the server's data folder; s3rver has no ListMultipartUploads).
  std::vector<std::string> pendingUploads(const std::string &bucket) const;
  // Sends a request that a TestServer received on to this server and answers with its reply, so
  // that a TestServer in front can script failures and delays of chosen S3 requests.
  Response forward(const RecordedRequest &request) const;

 private:
  std::vector<std::string> buckets_;
  TempDir dir_;
  std::string failure_;
  std::string dataDir_;  // the server's data folder, as this program names it
  uint16_t port_ = 0;
  int pid_ = -1;
  int stdinFd_ = -1;
};

}  // namespace orvitest
