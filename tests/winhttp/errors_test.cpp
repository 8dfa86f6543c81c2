// ctest-label: concurrency
// Failures reach the caller as REQUEST_ERROR with WinHTTP's numbers and the failed call, then HANDLE_CLOSING.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// Provokes failures while resolving, connecting, waiting for the response head and reading the
// body, and checks which error and which call the callback reports. A test sets up a faulty route,
// a dead address or a one-shot hook, runs an Exchange to its end and hands it to expectFailure.
// Proxy discovery is synchronous, so its test needs neither fixture nor Exchange and reads
// GetLastError instead.
class ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override { session = openSession(); }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
  TestServer server;
};

// The ASSERT ends only this helper; the calling test continues with the failure recorded.
void setDword(HINTERNET h, DWORD option, DWORD value) {
  ASSERT_TRUE(WinHttpSetOption(h, option, &value, sizeof(value)));
}

// Binding to port 0 makes the system choose a free port, and once it is released a connection to
// it is refused. That holds only until someone else binds it, so call this right before use.
uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// The error must be the only one and directly precede HANDLE_CLOSING, hence the look at the last
// but one event and the size check before it.
void expectFailure(Exchange &ex, DWORD error, DWORD api) {
  auto events = ex.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(ex.errors(), std::vector<DWORD>{error});
  const Event &last = events[events.size() - 2];
  EXPECT_EQ(last.status, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  EXPECT_EQ(last.api, api);
  EXPECT_EQ(events.back().status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
  EXPECT_EQ(ex.closingCount(), 1);
}

TEST_F(ErrorsTest, ServerFaultsMapToWinHttpCodes) {
  // Far more than the 5000 bytes after which two routes break off, so the head has arrived and the
  // failure falls on a read. The handlers hold a reference, so this string must outlive the
  // exchanges.
  std::string body(200000, 'b');
  server.route("/reset", [&](const RecordedRequest &) {
    Response r = Response::text(200, body);
    r.resetAfter = 5000;
    return r;
  });
  server.route("/cut", [&](const RecordedRequest &) {
    Response r = Response::text(200, body);
    r.closeAfter = 5000;
    return r;
  });
  server.route("/garbage", [](const RecordedRequest &) {
    Response r;
    r.raw = "GARBAGE LINE\r\nX: y\r\n\r\n";
    return r;
  });
  server.route("/silent", [](const RecordedRequest &) {
    Response r;
    r.silent = true;
    return r;
  });
  server.route("/slowbody", [](const RecordedRequest &) {
    Response r = Response::text(200, "late");
    // The head arrives in time and only the body is late, so the 400 ms limit set below strikes
    // the read rather than the wait for the response.
    r.delayBeforeBody = std::chrono::milliseconds(3000);
    return r;
  });
  server.route("/huge", [](const RecordedRequest &) {
    Response r = Response::text(200, "x");
    // A single value of 71680 bytes takes the head over its size limit, so the call fails before
    // any read.
    r.headers.push_back({"X-Big", std::string(70 * 1024, 'h')});
    return r;
  });
  struct Case {
    const char *path;
    DWORD error, api;
  } cases[] = {
      {"/reset", ERROR_WINHTTP_CONNECTION_ERROR, API_READ_DATA},
      {"/cut", ERROR_WINHTTP_CONNECTION_ERROR, API_READ_DATA},
      {"/garbage", ERROR_WINHTTP_INVALID_SERVER_RESPONSE, API_RECEIVE_RESPONSE},
      {"/silent", ERROR_WINHTTP_TIMEOUT, API_RECEIVE_RESPONSE},
      {"/slowbody", ERROR_WINHTTP_TIMEOUT, API_READ_DATA},
      {"/huge", ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, API_RECEIVE_RESPONSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Exchange ex(session, server.url(c.path));
    // The first limit covers the wait for the response head ("/silent"), the second the reads of
    // the body ("/slowbody").
    setDword(ex.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 400);
    setDword(ex.request, WINHTTP_OPTION_RECEIVE_TIMEOUT, 400);
    ASSERT_TRUE(ex.run());
    expectFailure(ex, c.error, c.api);
  }
}

TEST_F(ErrorsTest, ConnectAndResolveFailures) {
  {
    Exchange ex(session, "http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
    ASSERT_TRUE(ex.run());
    expectFailure(ex, ERROR_WINHTTP_CANNOT_CONNECT, API_SEND_REQUEST);
  }
  {
    // The .invalid domain is reserved and never resolves. The long wait allows for a slow
    // resolver. WinHttpConnect does no network work, so both failures here belong to the send.
    Exchange ex(session, "http://no-such-host.invalid/x");
    ASSERT_TRUE(ex.run(std::chrono::seconds(60)));
    expectFailure(ex, ERROR_WINHTTP_NAME_NOT_RESOLVED, API_SEND_REQUEST);
  }
}

TEST_F(ErrorsTest, TestHooksFailNextConnectAndRead) {
  server.setDefault([](const RecordedRequest &) { return Response::text(200, "fine"); });
  OrviWinHttpTestFailNextConnect(ERROR_WINHTTP_CANNOT_CONNECT);
  {
    Exchange ex(session, server.url("/a"));
    ASSERT_TRUE(ex.run());
    expectFailure(ex, ERROR_WINHTTP_CANNOT_CONNECT, API_SEND_REQUEST);
  }
  // The connect hook is used up by now, so "/b" connects and gets as far as its read.
  OrviWinHttpTestFailNextRead(ERROR_WINHTTP_CONNECTION_ERROR);
  {
    Exchange ex(session, server.url("/b"));
    ASSERT_TRUE(ex.run());
    expectFailure(ex, ERROR_WINHTTP_CONNECTION_ERROR, API_READ_DATA);
  }
  // Each hook fires once.
  Exchange ok(session, server.url("/c"));
  ASSERT_TRUE(ok.run());
  EXPECT_TRUE(ok.errors().empty());
  EXPECT_EQ(ok.body(), "fine");
}

TEST(ProxyDiscovery, AutomaticDetectionAndScriptsFailAsUnavailable) {
  HINTERNET s = openSession();
  WINHTTP_AUTOPROXY_OPTIONS o{};
  WINHTTP_PROXY_INFO info{};
  o.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  SetLastError(0);
  EXPECT_FALSE(WinHttpGetProxyForUrl(s, u"http://example.com/", &o, &info));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);
  o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  o.lpszAutoConfigUrl = u"http://127.0.0.1/proxy.pac";
  // The last error isn't cleared again: the code left by the first call differs from the one
  // expected here and can't pass for it.
  EXPECT_FALSE(WinHttpGetProxyForUrl(s, u"http://example.com/", &o, &info));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  // `info` began zeroed, and after both failures there is still no proxy string to free.
  EXPECT_EQ(info.lpszProxy, nullptr);
  WinHttpCloseHandle(s);
}

}  // namespace
