// ctest-label: concurrency
// WinHttpCloseHandle at every point of an exchange: at most one 12017, exactly one HANDLE_CLOSING, last.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <random>
#include <thread>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// Closes asynchronous requests at chosen points of their life and checks what the status callback
// saw up to the end. A test builds an Exchange on the fixture's session, starts it, waits for a
// given status where the close must land at a certain stage, calls close() and then wait(), and
// only afterwards reads the recorded events. SetUp counts live handles before it opens the session
// and TearDown compares after closing it, so a handle that outlives its test fails there.
// Exchanges are locals of the test bodies and are therefore gone before that count.
class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline = OrviWinHttpTestLiveHandles();
    session = openSession();
  }
  void TearDown() override {
    // The random-moments test closes the session itself and leaves null here, so this test for
    // null prevents a second close.
    if (session) WinHttpCloseHandle(session);
    EXPECT_EQ(OrviWinHttpTestLiveHandles(), baseline);
  }
  size_t baseline = 0;
  HINTERNET session = nullptr;
  TestServer server;
};

// An exchange without errors passes as well, since the close may land when no call is pending;
// tests that need the 12017 compare errors() themselves afterwards. The ASSERT guards back() and
// leaves only this helper, so the caller goes on.
void expectClosedCleanly(const Exchange &ex) {
  auto events = ex.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
  EXPECT_EQ(ex.closingCount(), 1);
  EXPECT_FALSE(ex.afterClosing());
  size_t cancelled = 0;
  for (DWORD e : ex.errors()) {
    EXPECT_EQ(e, ERROR_WINHTTP_OPERATION_CANCELLED);
    ++cancelled;
  }
  EXPECT_LE(cancelled, 1u);
}

// Polls every 2 ms. The condition is tried before the clock, so one that already holds succeeds
// whatever the limit, and false means it was still unmet past the deadline.
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(CloseTest, BeforeTheSend) {
  Exchange ex(session, server.url("/never"));
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&ex);
  // The context normally arrives with WinHttpSendRequest. Nothing is sent here, so it has to be
  // set as an option for HANDLE_CLOSING to find its Exchange.
  ASSERT_TRUE(WinHttpSetOption(ex.request, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof(ctx)));
  ex.close();
  ASSERT_TRUE(ex.wait(std::chrono::seconds(10)));
  EXPECT_EQ(ex.statuses(), std::vector<DWORD>{WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING});
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CloseTest, WhileWriting) {
  // A listener that never reads: the socket buffers fill and the write stays in flight.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The kernel completes connections from the listen
  // backlog, so the client connects although accept() is never called.
  boost::asio::ip::tcp::acceptor sink(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Exchange ex(session, "http://127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + "/up", "PUT");
  ex.blocks = {std::string(64 << 20, 'w')};
  ASSERT_TRUE(ex.start());
  ASSERT_TRUE(waitFor([&] { return ex.count(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) == 1; }));
  // Time for a write that could finish to do so; the zero count below then shows that the 64 MiB
  // block is still pending when the close comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ex.count(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE), 0u);
  ex.close();
  ASSERT_TRUE(ex.wait(std::chrono::seconds(10)));
  expectClosedCleanly(ex);
  EXPECT_EQ(ex.errors(), std::vector<DWORD>{ERROR_WINHTTP_OPERATION_CANCELLED});
}

TEST_F(CloseTest, WhileReading) {
  server.route("/slow", [](const RecordedRequest &) {
    Response r = Response::text(200, "late body");
    r.delayBeforeBody = std::chrono::milliseconds(5000);
    return r;
  });
  Exchange ex(session, server.url("/slow"));
  ASSERT_TRUE(ex.start());
  ASSERT_TRUE(waitFor([&] { return ex.count(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) == 1; }));
  // Leaves time for the read after the headers to be waiting. The body is due at 5 s, so a close
  // that waited for it would overrun the 3 s allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ex.close();
  ASSERT_TRUE(ex.wait(std::chrono::seconds(3)));  // long before the body would come
  expectClosedCleanly(ex);
  EXPECT_EQ(ex.errors(), std::vector<DWORD>{ERROR_WINHTTP_OPERATION_CANCELLED});
}

TEST_F(CloseTest, FromInsideItsOwnCallback) {
  server.setDefault([](const RecordedRequest &) { return Response::text(200, std::string(100000, 'r')); });
  for (DWORD at : {WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE,
                   WINHTTP_CALLBACK_STATUS_READ_COMPLETE}) {
    SCOPED_TRACE(at);
    Exchange ex(session, server.url("/in"));
    // 100000 bytes in reads of at most 1000 need at least 100 completions. A READ_COMPLETE count
    // of 1 therefore proves that closing in the first one stopped the rest.
    ex.readSize = 1000;
    ex.onEvent = [at](Exchange &x, const Event &e) {
      if (e.status == at) x.close();
    };
    ASSERT_TRUE(ex.run());
    expectClosedCleanly(ex);
    EXPECT_TRUE(ex.errors().empty());
    EXPECT_EQ(ex.count(at), 1u);
  }
}

// A slow network side (each step a call starts runs late, from the first read on): the first read waits and
// is answered by the read-ahead long before its own step runs. Closing after the last READ_COMPLETE(0) then
// reports nothing; closing while the read really waits still reports one 12017.
TEST_F(CloseTest, WithLateNetworkStepsAfterTheLastReadOrWhileReading) {
  struct SlowSteps {
    // Runs also when an ASSERT leaves the test early, so the delay can't leak into later tests.
    ~SlowSteps() { OrviWinHttpTestDelaySteps(0); }
  } restore;
  auto slowFromHeaders = [](Exchange &, const Event &e) {
    if (e.status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) OrviWinHttpTestDelaySteps(400);
  };
  struct Case {
    const char *path;
    std::chrono::milliseconds bodyAfter;
    bool closeWhileReading;
  } cases[] = {{"/soon", std::chrono::milliseconds(100), false}, {"/never", std::chrono::milliseconds(5000), true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // The previous case left the delay at 400 ms; without this reset the connect and send of the
    // second case would be late too.
    OrviWinHttpTestDelaySteps(0);
    // The handler is held by the fixture's server, which outlives `cases`, so it gets its own copy
    // of the delay.
    auto after = c.bodyAfter;
    server.route(c.path, [after](const RecordedRequest &) {
      Response r = Response::text(200, "late body");
      r.delayBeforeBody = after;
      return r;
    });
    Exchange ex(session, server.url(c.path));
    ex.onEvent = slowFromHeaders;
    ASSERT_TRUE(ex.start());
    if (c.closeWhileReading) {
      ASSERT_TRUE(waitFor([&] { return ex.count(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ex.close();
    }
    ASSERT_TRUE(ex.wait(std::chrono::seconds(4)));  // long before the body of "/never" would come
    expectClosedCleanly(ex);
    if (c.closeWhileReading) {
      EXPECT_EQ(ex.errors(), std::vector<DWORD>{ERROR_WINHTTP_OPERATION_CANCELLED});
      continue;
    }
    // The streamed part is evaluated only on failure, so errors()[0] is not touched when the list
    // is empty.
    EXPECT_TRUE(ex.errors().empty()) << ex.errors()[0];
    EXPECT_EQ(ex.body(), "late body");
    auto events = ex.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
    EXPECT_EQ(events[events.size() - 2].value, 0u);
  }
}

// The iterator's own descriptor may be counted too, but it is there on each call and cancels out
// in comparisons.
size_t openDescriptors() {
  size_t n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(CloseTest, ManyRequestsClosedAtRandomMoments) {
  server.setDefault([](const RecordedRequest &req) {
    Response r = Response::bytes(2 << 20);
    if (req.path() == "/slow") r.delayBeforeHeaders = std::chrono::milliseconds(5);
    return r;
  });
  {
    Exchange first(session, server.url("/first"));  // the name resolver's own descriptors come with it
    first.keepBody = false;
    ASSERT_TRUE(first.run());
  }
  const size_t descriptors = openDescriptors();
  std::mt19937 rng(12345);
  std::vector<std::unique_ptr<Exchange>> all;
  for (int i = 0; i < 40; ++i) {
    // The two remainders mix paths and verbs: 0 is PUT /fast, 1 GET /slow, 2 GET /fast, 3 PUT
    // /slow.
    auto ex = std::make_unique<Exchange>(session, server.url(i % 2 ? "/slow" : "/fast"), i % 3 ? "GET" : "PUT");
    if (i % 3 == 0) ex->blocks = {std::string(100000, 'p'), std::string(5000, 'q')};
    ex->readSize = 4096;
    ex->keepBody = false;
    ASSERT_TRUE(ex->start());
    all.push_back(std::move(ex));
  }
  for (auto &ex : all) {
    // Under 3 ms between closes spreads the 40 over up to about 120 ms, so later requests get
    // further before theirs.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ex->close();
  }
  for (auto &ex : all) {
    ASSERT_TRUE(ex->wait(std::chrono::seconds(20)));
    expectClosedCleanly(*ex);
  }
  all.clear();
  // Every socket goes, whatever the moment its request was closed at (idle ones with their session).
  WinHttpCloseHandle(session);
  session = nullptr;
  // Polled because sockets may go a little after the close returns. The count may also end lower,
  // as an idle connection of the first request can be part of the starting figure.
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= descriptors; })) << openDescriptors() << " > " << descriptors;
}

}  // namespace
