#include "FakeProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvitest {

namespace {

const size_t kMaxHead = 64 * 1024;
const int kTickMs = 50;       // how often waiting loops look at the stop flag
const int kHeadWaitMs = 10000;

// Writes all of data; false when the peer is gone.
bool sendAll(int fd, const char *data, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string answerText(const FakeProxy::Answer &a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  for (const auto &h : a.headers) out += h.first + ": " + h.second + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (a.status / 100 != 2) out += "Connection: close\r\n";
  return out + "\r\n" + a.body;
}

}  // namespace

FakeProxy::FakeProxy() {
  plainAnswer_.body = "via proxy";
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    std::abort();  // a test machine without loopback sockets cannot run these tests at all
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeProxy::~FakeProxy() { stop(); }

void FakeProxy::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_);
    threads.swap(threads_);
  }
  for (auto &t : threads) t.join();
  ::close(listener_);
}

void FakeProxy::setConnectAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(m_);
  connectAnswer_ = std::move(answer);
}

void FakeProxy::setPlainAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(m_);
  plainAnswer_ = std::move(answer);
}

std::vector<std::string> FakeProxy::heads() const {
  std::lock_guard<std::mutex> lock(m_);
  return heads_;
}

void FakeProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(m_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeProxy::serve(int fd) {
  std::string head;
  char buf[4096];
  int waited = 0;
  while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead && waited < kHeadWaitMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) {
      waited += kTickMs;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }
  head.resize(end + 4);  // requests with bodies are not expected here
  const bool connect = head.compare(0, 8, "CONNECT ") == 0;
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(m_);
    heads_.push_back(head);
    answer = connect ? connectAnswer_ : plainAnswer_;
  }
  if (!connect || answer.status / 100 != 2) {
    const std::string text = answerText(answer);
    sendAll(fd, text.data(), text.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  // "CONNECT 127.0.0.1:port HTTP/1.1": only loopback targets are relayed.
  const size_t space = head.find(' ', 8);
  const std::string target = head.substr(8, space == std::string::npos ? 0 : space - 8);
  const size_t colon = target.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : target.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  int out = -1;
  if ((host == "127.0.0.1" || host == "localhost") && port > 0 && port < 65536) {
    out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (out >= 0 && ::connect(out, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      ::close(out);
      out = -1;
    }
  }
  if (out < 0) {
    const std::string text = answerText({502, "Bad Gateway", {}, ""});
    sendAll(fd, text.data(), text.size());
    ::close(fd);
    return;
  }
  const std::string text = answerText(answer);
  if (sendAll(fd, text.data(), text.size())) relay(fd, out);
  ::close(out);
  ::close(fd);
}

void FakeProxy::relay(int client, int target) {
  char buf[16384];
  while (!stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    const int ready = ::poll(p, 2, kTickMs);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || !sendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace orvitest
