// A recording HTTP proxy on 127.0.0.1 for tests: it keeps every request head it receives and answers as
// told. A CONNECT answered with a 2xx is then relayed to its target (loopback targets only) until either
// side closes; any other answer closes the connection after it. Each connection runs on its own thread;
// the destructor stops and joins them all.
//
//   orvitest::FakeProxy proxy;
//   proxy.setConnectAnswer({404, "Not Found", {}, "proxy page"});
//   ... "127.0.0.1:" + std::to_string(proxy.port()) ... proxy.heads()[0] ...
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvitest {

class FakeProxy {
 public:
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with its Content-Length
  };
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy &) = delete;
  FakeProxy &operator=(const FakeProxy &) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void setConnectAnswer(Answer answer);  // for CONNECT (default: 200, then the relay)
  void setPlainAnswer(Answer answer);    // for every other request (default: 200 "via proxy")
  std::vector<std::string> heads() const;  // request heads as received, up to the blank line
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  void relay(int client, int target);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;  // guards the fields below
  Answer connectAnswer_, plainAnswer_;
  std::vector<std::string> heads_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvitest
