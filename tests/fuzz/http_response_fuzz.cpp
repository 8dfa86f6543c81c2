// The HTTP client's response parsing end to end: each input is the whole answer of a loopback
// server to one GET (status line, headers, body in any framing, chunked included, then close). The
// client runs the request the way the library does, queries the raw headers, the status and the
// length, and reads the body to its end; every exchange must end (the receive time-out is short).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "../winhttp/Exchange.h"

namespace {

// One connection at a time: read the request head, write the current answer, close.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { loop(); }).detach();
  }
  uint16_t port() const { return port_; }
  void setAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(m_);
    answer_ = std::move(answer);
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(m_);
        answer = answer_;
      }
      size_t at = 0;
      while (at < answer.size()) {
        ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static AnswerServer server;
  static HINTERNET session = orvitest::openSession();
  server.setAnswer(std::string(reinterpret_cast<const char *>(data), size));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/fuzz";
  orvitest::Exchange x(session, url, (size && (data[0] & 1)) ? "HEAD" : "GET");
  if (!x.request) return 0;
  DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(x.request, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof(noKeepAlive));
  WinHttpSetTimeouts(x.request, 0, 2000, 2000, 2000);
  x.keepBody = false;
  x.onEvent = [](orvitest::Exchange &e, const orvitest::Event &ev) {
    if (ev.status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return;
    e.queryText(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    e.queryText(WINHTTP_QUERY_RAW_HEADERS);
    e.queryText(WINHTTP_QUERY_STATUS_TEXT);
    e.queryText(WINHTTP_QUERY_VERSION);
    e.queryText(WINHTTP_QUERY_CUSTOM, u"Content-Range");
    DWORD length = 0, bytes = sizeof(length);
    WinHttpQueryHeaders(e.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &length, &bytes, WINHTTP_NO_HEADER_INDEX);
  };
  if (!x.run(std::chrono::seconds(30))) __builtin_trap();  // an exchange that never ends
  return 0;
}
