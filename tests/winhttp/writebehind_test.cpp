// ctest-label: concurrency
// Request bodies are written behind: blocks complete once buffered, arrive intact and in order, and a
// failed batch is reported by the next WinHttpWriteData or WinHttpReceiveResponse, then HANDLE_CLOSING.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;
namespace asio = boost::asio;

namespace {

class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline = OrviWinHttpTestLiveHandles();
    session = openSession();
  }
  void TearDown() override {
    WinHttpCloseHandle(session);
    EXPECT_EQ(OrviWinHttpTestLiveHandles(), baseline);
  }
  size_t baseline = 0;
  HINTERNET session = nullptr;
};

void expectEndsWith(const Exchange &ex, DWORD error, DWORD api) {
  auto events = ex.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(ex.errors(), std::vector<DWORD>{error});
  EXPECT_EQ(events[events.size() - 2].status, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  EXPECT_EQ(events[events.size() - 2].api, api);
  EXPECT_EQ(events.back().status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
  EXPECT_EQ(ex.closingCount(), 1);
  EXPECT_FALSE(ex.afterClosing());
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

TEST_F(WriteBehindTest, BodiesArriveIntactWhateverTheBlockSizes) {
  TestServer server;
  server.route("/up", [](const RecordedRequest &) { return Response::text(200, "ok"); });
  struct Case {
    const char *name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"one small block", {5}},
      {"many 32 KiB blocks", std::vector<size_t>(100, 32768)},
      {"exactly one buffer, then more", {262144, 32768, 1}},
      {"larger than the buffer between small ones", {1000, 3u << 20, 7, 300000, 32768}},
      {"empty blocks in between", {32768, 0, 32768, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex(session, server.url("/up"), "PUT");
    std::string expected;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ex.blocks.push_back(pattern(c.sizes[i], static_cast<unsigned>(i)));
      expected += ex.blocks.back();
    }
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(ex.httpStatus(), 200u);
    EXPECT_TRUE(ex.errors().empty());
    // One WRITE_COMPLETE per write, in order, each with its block's size.
    std::vector<DWORD> written;
    for (const auto &e : ex.events())
      if (e.status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE) written.push_back(e.value);
    ASSERT_EQ(written.size(), c.sizes.size());
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], c.sizes[i]);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().bodyLength, expected.size());
    EXPECT_TRUE(requests.back().body == expected);
  }
}

// A peer on loopback that takes one connection and hands it, after reading the request head (headEnd: its
// length with the blank line, 0 when none came), to `serve` on its own thread. `receiveBuffer` (bytes, 0: the system's) is set on the listening socket, whose accepted socket
// takes it over.
class OneConnectionPeer {
 public:
  using Serve = std::function<void(asio::ip::tcp::socket &, asio::streambuf &, size_t headEnd)>;
  explicit OneConnectionPeer(Serve serve, int receiveBuffer = 0) : acceptor_(io_) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    if (receiveBuffer) acceptor_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind(at);
    acceptor_.listen();
    thread_ = std::thread([this, serve = std::move(serve)] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf buf;
      const size_t headEnd = asio::read_until(s, buf, "\r\n\r\n", ec);  // 0 when no head came
      serve(s, buf, headEnd);
    });
  }
  ~OneConnectionPeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/up"; }
  // Waits until the connection has been served.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A peer that reads the request head and resets the connection; `reset` is set once it has.
class ResettingPeer {
 public:
  std::string url() const { return peer_.url(); }
  std::atomic<bool> reset{false};

 private:
  OneConnectionPeer peer_{[this](asio::ip::tcp::socket &s, asio::streambuf &, size_t) {
    boost::system::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);  // with linger 0: a reset
    reset = true;
  }};
};

bool waitFor(const std::function<bool()> &f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A peer with a small receive buffer that reads the body in bursts with pauses, so the sender's socket fills
// and drains again and again; it answers 200 once it has read the announced length.
class SlowReader {
 public:
  std::string url() const { return peer_.url(); }
  // What arrived, once the peer has answered.
  std::string body() {
    peer_.join();
    return body_;
  }

 private:
  void serve(asio::ip::tcp::socket &s, asio::streambuf &buf, size_t headEnd) {
    if (headEnd == 0) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + headEnd);
    buf.consume(headEnd);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return;
    const size_t length = std::stoul(head.substr(at + 16));
    std::string got(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    char chunk[8192];
    size_t sinceDrain = 0;
    boost::system::error_code ec;
    while (got.size() < length) {
      const size_t n = s.read_some(asio::buffer(chunk, std::min(sizeof(chunk), length - got.size())), ec);
      if (ec) return;
      got.append(chunk, n);
      if ((sinceDrain += n) >= 196608) {
        sinceDrain = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the sender's socket fills meanwhile
      }
    }
    body_ = got;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
                ec);
  }

  std::string body_;
  OneConnectionPeer peer_{[this](asio::ip::tcp::socket &s, asio::streambuf &buf, size_t headEnd) { serve(s, buf, headEnd); },
                          16384};
};

TEST_F(WriteBehindTest, ACompletedBlockMayBeReusedAtOnceWhileTheSocketFillsAndDrains) {
  // Blocks that the socket takes at once and blocks buffered behind a full socket alternate; each block's
  // memory is overwritten as soon as its write completes, as the request does with its buffer. What
  // arrives is every block as it was when written, in order.
  struct Case {
    const char *name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"32 KiB blocks", std::vector<size_t>(192, 32768)},
      {"uneven blocks", {1, 32768, 70000, 4095, 262144, 32767, 300000, 5, 32768, 262145, 100, 1 << 20, 32768}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SlowReader peer;
    {
      Exchange ex(session, peer.url(), "PUT");
      std::string expected;
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        ex.blocks.push_back(pattern(c.sizes[i], static_cast<unsigned>(i + 1)));
        expected += ex.blocks.back();
      }
      size_t completed = 0;
      ex.onEvent = [&](Exchange &x, const Event &e) {
        if (e.status != WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE || completed >= x.blocks.size()) return;
        std::string &done = x.blocks[completed++];
        std::fill(done.begin(), done.end(), 'X');
      };
      ASSERT_TRUE(ex.run(std::chrono::seconds(60)));
      EXPECT_EQ(ex.httpStatus(), 200u);
      EXPECT_TRUE(ex.errors().empty());
      EXPECT_EQ(completed, c.sizes.size());
      const std::string body = peer.body();
      EXPECT_EQ(body.size(), expected.size());
      EXPECT_TRUE(body == expected) << "the body arrived changed or out of order";
    }
  }
}

TEST_F(WriteBehindTest, AFailedBatchIsReportedByTheNextCall) {
  struct Case {
    const char *name;
    size_t blocks;
    DWORD api;  // the call that reports the failure
  };
  const Case cases[] = {
      {"the last block was accepted: the receive reports it", 1, API_RECEIVE_RESPONSE},
      {"a block follows the failed batch: that write reports it", 2, API_WRITE_DATA},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResettingPeer peer;
    Exchange ex(session, peer.url(), "PUT");
    ex.blocks.assign(c.blocks, std::string(65536, 'r'));
    const size_t failedBefore = OrviWinHttpTestFailedFlushes();
    bool batchFailed = false;
    ex.onEvent = [&](Exchange &, const Event &e) {
      if (e.status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) waitFor([&] { return peer.reset.load(); });
      // The accepted block's batch meets the reset; the next call must find its error in place.
      if (e.status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE && !batchFailed)
        batchFailed = waitFor([&] { return OrviWinHttpTestFailedFlushes() > failedBefore; });
    };
    ASSERT_TRUE(ex.run());
    EXPECT_TRUE(batchFailed) << "the batch never failed";
    EXPECT_EQ(ex.count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), 1u);
    expectEndsWith(ex, ERROR_WINHTTP_CONNECTION_ERROR, c.api);
  }
}

TEST_F(WriteBehindTest, AStalledBatchTimesOutTheWaitingWrite) {
  // A listener that never reads: the socket buffers fill, a block waits for room and the send time-out ends it.
  asio::io_context io;
  asio::ip::tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  Exchange ex(session, "http://127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + "/up", "PUT");
  DWORD ms = 300;
  ASSERT_TRUE(WinHttpSetOption(ex.request, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof(ms)));
  ex.blocks.assign(2048, std::string(32768, 's'));  // 64 MiB
  ASSERT_TRUE(ex.run());
  EXPECT_GT(ex.count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), 0u);
  EXPECT_LT(ex.count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), 2048u);
  expectEndsWith(ex, ERROR_WINHTTP_TIMEOUT, API_WRITE_DATA);
}

TEST_F(WriteBehindTest, ClosedBetweenWritesWhileBatchesAreInFlight) {
  // Every write has completed but buffered bytes have not all left (the peer never reads): the close ends
  // the batch with no error for it (no call is in flight) and HANDLE_CLOSING comes once, last.
  asio::io_context io;
  asio::ip::tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  for (size_t after : {1u, 16u, 100u}) {
    SCOPED_TRACE(after);
    Exchange ex(session, "http://127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + "/up", "PUT");
    ex.blocks.assign(2048, std::string(32768, 'c'));
    ex.onEvent = [after](Exchange &x, const Event &e) {
      if (e.status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE && x.count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE) == after)
        x.close();
    };
    ASSERT_TRUE(ex.run());
    auto events = ex.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    EXPECT_EQ(ex.closingCount(), 1);
    EXPECT_FALSE(ex.afterClosing());
    EXPECT_LE(ex.errors().size(), 1u);
    for (DWORD e : ex.errors()) EXPECT_EQ(e, ERROR_WINHTTP_OPERATION_CANCELLED);
  }
}

}  // namespace
