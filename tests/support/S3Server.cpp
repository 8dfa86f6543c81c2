// The s3rver child process and a small blocking HTTP client for talking to it. The Windows test
// programs start the process with tests/windows/support/S3ServerWine.cpp instead.
#include "S3Server.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#if !defined(_WIN32)
extern char **environ;
#endif

namespace orvitest {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

bool isHopByHop(const std::string &name) {
  static const char *const kNames[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Host"};
  for (const char *n : kNames)
    if (boost::iequals(name, n)) return true;
  return false;
}

#if !defined(_WIN32)
std::string s3Dir() { return std::string(ORVI_SOURCE_DIR) + "/tests/support/s3"; }

// Reads one line from fd within the deadline; false on time-out or end of file.
bool readLine(int fd, std::chrono::steady_clock::time_point deadline, std::string *line) {
  line->clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line->size() < 256) line->push_back(c);
  }
}
#endif

}  // namespace

std::string HttpExchange::header(const std::string &name) const {
  for (const auto &h : headers)
    if (boost::iequals(h.first, name)) return h.second;
  return std::string();
}

// Turns every standard exception into a result with ok false and the message in error. An HTTP
// error status still counts as a completed exchange, so callers check ok first and then status.
HttpExchange httpExchange(uint16_t port, const std::string &method, const std::string &target,
                          const std::string &body, const HeaderPairs &headers, int timeoutSeconds) {
  HttpExchange result;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(timeoutSeconds));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert, unlike set, keeps repeated headers as separate fields.
    for (const auto &h : headers)
      if (!isHopByHop(h.first)) req.insert(h.first, h.second);
    req.body() = body;
    // Sets the length header from the body. Calling it for an empty PUT or POST as well makes the
    // request say Content-Length: 0 instead of leaving the length out.
    if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Bodies may reach 1 GiB; a larger one makes the read throw, which ends as a failed exchange.
    parser.body_limit(1ull << 30);
    parser.header_limit(64 * 1024);
    // An answer to HEAD can announce a Content-Length without sending a body; without this the
    // parser would wait for those bytes.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    const auto &res = parser.get();
    result.status = static_cast<int>(res.result_int());
    for (const auto &f : res) result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    result.body = res.body();
    result.ok = true;
    beast::error_code ignored;  // the answer is complete; a failed shutdown changes nothing
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  } catch (const std::exception &e) {
    result.error = e.what();
  }
  return result;
}

S3Server::S3Server(std::vector<std::string> buckets) : buckets_(std::move(buckets)) {}

S3Server::~S3Server() { stop(); }

#if !defined(_WIN32)
bool S3Server::installed() {
  return std::filesystem::exists(s3Dir() + "/node_modules/s3rver/package.json") &&
         (::access("/usr/bin/node", X_OK) == 0 || ::access("/usr/local/bin/node", X_OK) == 0);
}

bool S3Server::start() {
  if (pid_ > 0) return true;
  failure_.clear();
  if (!installed()) {
    failure_ = "s3rver is not installed (run scripts/setup.sh: node and npm install it under " + s3Dir() + ")";
    return false;
  }
  if (dir_.path().empty()) {
    failure_ = "no temporary folder";
    return false;
  }
  const std::string node = ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "/usr/local/bin/node";
  const std::string script = s3Dir() + "/serve.js";
  const std::string data = dir_.path() + "/data";
  dataDir_ = data;
  const std::string log = dir_.path() + "/s3rver.log";
  std::filesystem::create_directories(data);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    failure_ = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {node, script, data};
  args.insert(args.end(), buckets_.begin(), buckets_.end());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    failure_ = std::string("cannot start node: ") + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  stdinFd_ = in[1];  // kept open: the child stops when it closes

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  const bool gotLine = readLine(out[0], deadline, &line);
  ::close(out[0]);
  unsigned port = 0;
  if (!gotLine || line.compare(0, 5, "PORT ") != 0 || (port = static_cast<unsigned>(std::strtoul(line.c_str() + 5, nullptr, 10))) == 0 ||
      port > 65535) {
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    failure_ = "s3rver did not start: " + (text.empty() ? std::string("no port reported") : text.substr(0, 2000));
    stop();
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  // The server listens before it reports the port; make sure it answers and has the buckets.
  while (std::chrono::steady_clock::now() < deadline) {
    HttpExchange probe = httpExchange(port_, "GET", "/", std::string(), HeaderPairs(), 5);
    bool all = probe.ok && probe.status == 200;
    for (const auto &b : buckets_)
      all = all && probe.body.find("<Name>" + b + "</Name>") != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "s3rver did not answer on port " + std::to_string(port_);
  stop();
  return false;
}

void S3Server::stop() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  port_ = 0;
  std::error_code ec;  // best effort: the folder goes with dir_ at the latest
  std::filesystem::remove_all(dir_.path() + "/data", ec);
  dataDir_.clear();
}
#endif

std::string S3Server::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The key goes in unchanged, so the caller must already have escaped characters that are special
// in a URL.
std::string S3Server::objectUrl(const std::string &bucket, const std::string &key) const {
  return baseUrl() + "/" + bucket + "/" + key;
}

// Leaves *bytes untouched unless the answer is a 200.
bool S3Server::getObject(const std::string &bucket, const std::string &key, std::string *bytes) const {
  HttpExchange r = httpExchange(port_, "GET", "/" + bucket + "/" + key);
  if (!r.ok || r.status != 200) return false;
  *bytes = std::move(r.body);
  return true;
}

std::vector<std::string> S3Server::pendingUploads(const std::string &bucket) const {
  std::vector<std::string> ids;
  std::error_code ec;
  const std::filesystem::path uploads = std::filesystem::path(dataDir_) / bucket / "._S3rver_uploads";
  for (std::filesystem::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) ids.push_back(it->path().filename().string());
  return ids;
}

Response S3Server::forward(const RecordedRequest &request) const {
  // Passing on a partly recorded body would store wrong data, so this answers 500 without
  // contacting the server.
  if (request.body.size() != request.bodyLength) {
    Response truncated = Response::text(500, "request body was not recorded whole (raise maxRecordedBody)");
    return truncated;
  }
  HeaderPairs headers;
  for (const auto &h : request.headers)
    if (!isHopByHop(h.first)) headers.push_back(h);
  HttpExchange r = httpExchange(port_, request.method, request.target, request.body, headers);
  Response answer;
  if (!r.ok) {
    // 502 marks an exchange that failed, with the error text as body; statuses from the server
    // itself are passed through below.
    answer.status = 502;
    answer.body = r.error;
    return answer;
  }
  answer.status = r.status;
  for (const auto &h : r.headers)
    if (!isHopByHop(h.first)) answer.headers.push_back(h);
  answer.body = std::move(r.body);
  return answer;
}

}  // namespace orvitest
