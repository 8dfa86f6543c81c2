// A scriptable in-process HTTP/1.1 server for tests (Boost.Beast), optionally over TLS with certificates from a
// certificate authority made at test time, plus a helper that runs a real tinyproxy on loopback.
// Each TestServer binds 127.0.0.1 on a free port; every connection is served on its own thread, and the answer
// to each request is whatever the test's handler returns for it. Handlers run on connection threads.
//
//   orvitest::TestServer server;                              // or TestServer(TestServer::Tls::Valid)
//   server.route("/file", [](const orvitest::RecordedRequest &) { return orvitest::Response::text(200, "hi"); });
//   server.route("/big", [](const orvitest::RecordedRequest &) { return orvitest::Response::bytes(1 << 30); });
//   ... server.url("/file") ... server.requests()[0].header("Range") ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvitest {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method, target, version;  // target as sent (origin-form, or absolute-form through a proxy)
  HeaderPairs headers;                  // in arrival order
  std::string body;                     // the first maxRecordedBody bytes of the body
  uint64_t bodyLength = 0;              // the whole body's length
  size_t connection = 0;                // 1-based index of the connection it came on
  bool secure = false;
  std::string header(const std::string &name) const;  // first match, any case; "" when absent
  bool hasHeader(const std::string &name) const;
  std::string path() const;  // target without its query
};

// Raw access to a connection for scripted answers: bytes go out verbatim, pauses end early (false)
// when the server stops.
class RawWriter {
 public:
  virtual ~RawWriter() = default;
  virtual bool send(const std::string &bytes) = 0;  // false once the peer is gone or the server stops
  virtual bool pause(std::chrono::milliseconds d) = 0;
};

// A scripted answer.
struct Response {
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  HeaderPairs headers;
  std::string body;
  // Large bodies, streamed in blocks: generated content (see patternByte) or a file.
  uint64_t generatedLength = 0;
  bool generated = false;
  std::string filePath;
  enum class Framing { Length, Chunked, Close } framing = Framing::Length;
  bool gzip = false;                          // body gzip-compressed, "Content-Encoding: gzip"
  bool ranges = false;                        // a Range header gives 206 + Content-Range (or 416)
  std::chrono::milliseconds delayBeforeHeaders{0};
  std::chrono::milliseconds delayBeforeBody{0};
  int64_t resetAfter = -1;                    // after N body bytes: reset the connection (RST)
  int64_t closeAfter = -1;                    // after N body bytes: close the connection (FIN)
  bool keepAlive = true;                      // false: "Connection: close" and close after the answer
  std::vector<int> interim;                   // 1xx statuses sent before the answer (e.g. 100)
  std::string raw;                            // bytes written verbatim instead of a built answer
  bool silent = false;                        // never answers; the connection stays open until stop()
  // Writes the whole answer itself (e.g. endless or malformed bytes); true keeps the connection for the
  // next request, false closes it.
  std::function<bool(RawWriter &)> script;
  uint32_t chunkSize = 16 * 1024;             // chunk size for Framing::Chunked

  static Response text(int status, std::string body, std::string contentType = "text/plain");
  static Response redirect(int status, std::string location);
  // 401 with WWW-Authenticate or 407 with Proxy-Authenticate, Basic realm.
  static Response challenge(int status, std::string realm = "orvi");
  // generatedLength bytes of patternByte content, with Range support.
  static Response bytes(uint64_t length);
  // A file streamed from disk, with Range support.
  static Response file(const std::string &path);
};

// The content of Response::bytes at each offset (deterministic, not periodic within 4 GiB).
char patternByte(uint64_t offset);
void fillPattern(uint64_t offset, char *out, size_t n);

using Handler = std::function<Response(const RecordedRequest &)>;

class TestServer {
 public:
  enum class Tls { None, Valid, Expired, WrongHost, SelfSigned, WrongUsage };
  explicit TestServer(Tls tls = Tls::None, uint16_t port = 0);  // port 0: a free one
  ~TestServer();
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  uint16_t port() const { return port_; }
  bool secure() const { return tls_ != Tls::None; }
  std::string url(const std::string &path = "/") const;  // http(s)://127.0.0.1:port + path
  void route(const std::string &path, Handler h);        // exact path, query ignored
  void setDefault(Handler h);                            // any other path (default: 404)
  std::vector<RecordedRequest> requests() const;  // recorded once each body has been read
  std::vector<RecordedRequest> heads() const;     // recorded as soon as each head arrives (no bodies)
  bool waitForHeads(size_t n, std::chrono::milliseconds timeout) const;
  size_t requestCount() const;
  size_t connectionCount() const;
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  size_t maxRecordedBody = 64u << 20;
  void stop();  // closes every connection and joins every thread; also done by the destructor

  struct Impl;

 private:
  Tls tls_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The certificate authority of the test run, and leaf certificates of each kind (EC P-256, made with OpenSSL).
class TestCa {
 public:
  static TestCa &instance();
  const std::string &caPem() const { return caPem_; }
  struct Pair {
    std::string certPem, keyPem;
  };
  const Pair &leaf(TestServer::Tls kind);
  // Makes the winhttp layer trust this authority (test hook).
  void trustInWinHttp() const;

 private:
  TestCa();
  std::mutex m_;
  std::string caPem_;
  std::map<int, Pair> leaves_;
  struct Keys;
  std::shared_ptr<Keys> keys_;
};

// A real tinyproxy on 127.0.0.1, optionally demanding Basic credentials. Stopped by the destructor.
class Tinyproxy {
 public:
  Tinyproxy(std::string user = "", std::string password = "");
  ~Tinyproxy();
  bool start();  // false when tinyproxy is missing or did not come up within a few seconds
  void sendVia(bool on) { via_ = on; }  // before start: add a "Via" header to what it forwards
  void stop();
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string user_, password_, dir_;
  bool via_ = false;
  uint16_t port_ = 0;
  int pid_ = -1;
};

// A loopback port that refuses every connection for as long as the object lives: a socket bound
// to 127.0.0.1 that never listens, so no other server can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  uint16_t port() const { return port_; }
  std::string url(const std::string &path = "/") const;  // http://127.0.0.1:port + path

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether the process (its own file table, not its children's) holds a socket listening on
// 127.0.0.1:port. Servers started for tests are ready when this holds: a probe by connecting could be
// answered by another test's server that took the port meanwhile. Linux (/proc) only.
bool processListensOn(int pid, uint16_t port);

// Accepts TCP connections on 127.0.0.1, reads what arrives, sends `greeting` once to each, and then
// holds them open without another byte until stop() (a peer that stalls at any point of a TLS
// handshake or an exchange).
class StallingListener {
 public:
  explicit StallingListener(std::string greeting = "");
  ~StallingListener();
  StallingListener(const StallingListener &) = delete;
  StallingListener &operator=(const StallingListener &) = delete;
  uint16_t port() const { return port_; }
  size_t connectionCount() const;
  void stop();

  struct Impl;

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A fresh temporary folder, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvitest
