// ctest-label: concurrency
// Keep-alive: a connection is reused only when allowed and only after its response was read to the end.
#include <gtest/gtest.h>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// Each test sends requests through one session to one local server and judges reuse by how many
// connections that server has counted. The default answer is a 50000 byte body, and two paths
// change it: one has the server refuse to keep the connection, the other switches to chunked
// framing. Exchanges run to completion before the count is read, since a connection can go back
// for reuse only after its response has ended. A fresh server per test makes the counts start at
// zero.
class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = openSession();
    server.setDefault([](const RecordedRequest &req) {
      Response r = Response::text(200, std::string(50000, 'k'));
      if (req.path() == "/close") r.keepAlive = false;
      if (req.path() == "/chunked") r.framing = Response::Framing::Chunked;
      return r;
    });
  }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
  TestServer server;
};

TEST_F(KeepAliveTest, ReusedAfterFullyReadResponses) {
  // The middle request is chunked, so finding the end of a body is checked for both framings
  // before the same connection is used again.
  for (const char *path : {"/a", "/chunked", "/b"}) {
    Exchange ex(session, server.url(path));
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(ex.body().size(), 50000u);
  }
  EXPECT_EQ(server.connectionCount(), 1u);
}

// A body that arrives in bursts, with pauses in which the socket has nothing to read, comes out whole and in
// order, and its connection still goes back for the next request.
TEST_F(KeepAliveTest, BodiesArrivingInBurstsAreReadWholeAndTheConnectionReturns) {
  struct Case {
    const char *name;
    size_t part;
    int parts;
    int pauseMs;
  } cases[] = {
      {"parts smaller than a read", 1000, 30, 10},
      {"parts of several reads", 100000, 6, 30},
      {"all but the head late", 300000, 1, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The totals are 1000 * 30 = 30000, 100000 * 6 = 600000 and 300000 * 1 = 300000 bytes.
    const size_t length = c.part * c.parts;
    std::string want(length, '\0');
    fillPattern(0, &want[0], length);
    // The route is set again in each round because the handler refers to that round's locals; the
    // request after the loop uses another path.
    server.route("/burst", [&](const RecordedRequest &) {
      Response r;
      r.script = [&](RawWriter &w) {
        if (!w.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")) return false;
        for (int i = 0; i < c.parts; ++i) {
          // Pausing before each part, the first included, leaves the reader waiting right after
          // the head. A failed pause or send ends the script with false.
          if (!w.pause(std::chrono::milliseconds(c.pauseMs))) return false;
          if (!w.send(want.substr(i * c.part, c.part))) return false;
        }
        return true;
      };
      return r;
    });
    Exchange ex(session, server.url("/burst"));
    ASSERT_TRUE(ex.run());
    EXPECT_TRUE(ex.errors().empty());
    EXPECT_TRUE(ex.body() == want) << ex.body().size() << " bytes";
  }
  Exchange after(session, server.url("/after"));
  ASSERT_TRUE(after.run());
  EXPECT_EQ(after.body().size(), 50000u);
  // Three bursts and the final request share a single connection.
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(KeepAliveTest, NotReusedWhenResponseNotReadToTheEnd) {
  {
    Exchange ex(session, server.url("/a"));
    // Small reads make the first completion arrive with most of the 50000 bytes unread, and the
    // handler closes the request at that point.
    ex.readSize = 100;
    ex.onEvent = [](Exchange &x, const Event &e) {
      if (e.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) x.close();
    };
    ASSERT_TRUE(ex.run());
  }
  Exchange next(session, server.url("/b"));
  ASSERT_TRUE(next.run());
  EXPECT_EQ(next.body().size(), 50000u);
  // The unread rest would be taken for the start of the next response, so the second request needs
  // its own connection.
  EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(KeepAliveTest, NotReusedWhenDisabledOrRefused) {
  {
    Exchange ex(session, server.url("/a"));
    DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
    ASSERT_TRUE(WinHttpSetOption(ex.request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature)));
    ASSERT_TRUE(ex.run());
  }
  {
    Exchange ex(session, server.url("/close"));
    ASSERT_TRUE(ex.run());
  }
  Exchange last(session, server.url("/b"));
  ASSERT_TRUE(last.run());
  // The first connection is ended by the client's option, the second by the server's answer, so
  // the last request opens a third.
  EXPECT_EQ(server.connectionCount(), 3u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  // The second request did not ask for closing, which shows that the server's refusal alone is
  // enough.
  EXPECT_EQ(reqs[1].header("Connection"), "");
}

TEST_F(KeepAliveTest, ConcurrentRequestsEachGetAConnectionAndReturnIt) {
  std::vector<std::unique_ptr<Exchange>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::make_unique<Exchange>(session, server.url("/p" + std::to_string(i))));
    // All eight are started before any is waited for, so they can be in flight together.
    ASSERT_TRUE(all.back()->start());
  }
  for (auto &ex : all) {
    ASSERT_TRUE(ex->wait(std::chrono::seconds(20)));
    EXPECT_EQ(ex->body().size(), 50000u);
  }
  size_t used = server.connectionCount();
  // Fewer than eight is allowed: a request that starts late may take a connection an earlier one
  // has already returned.
  EXPECT_LE(used, 8u);
  all.clear();
  Exchange again(session, server.url("/again"));
  ASSERT_TRUE(again.run());
  EXPECT_EQ(server.connectionCount(), used);
}

}  // namespace
