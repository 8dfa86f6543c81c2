// ctest-label: concurrency
// Redirects: followed per status with REDIRECT notifications, method changes, streamed bodies asking for a
// resend (12032), https to http refused, loops failing with 12156.
#include <gtest/gtest.h>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// Routes on a local server answer with redirects, and the final handler echoes the method and body
// it received, so a test can tell from the response text what was sent after the redirect.
// Exchanges record notifications in order, which lets the tests check both that a redirect was
// followed and where its notification falls. Request counts on the servers show how many hops were
// made, or that none was.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = openSession();
    server.route("/final", [](const RecordedRequest &req) {
      return Response::text(200, "final " + req.method + " " + req.body);
    });
  }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
  TestServer server;
};

TEST_F(RedirectTest, FollowedForEachStatusRelativeAndAbsolute) {
  for (int status : {301, 302, 303, 307, 308}) {
    for (bool absolute : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (absolute ? " absolute" : " relative"));
      // The relative form has no leading slash, so it resolves against the directory of /dir/start
      // and gives /dir/final?q=1. The absolute one goes to /final, and the two handlers answer
      // differently.
      std::string location = absolute ? server.url("/final?q=1") : "final?q=1";
      // Status and location are captured by value, so the handler does not depend on the loop's
      // variables.
      server.route("/dir/start", [=](const RecordedRequest &) { return Response::redirect(status, location); });
      server.route("/dir/final", [](const RecordedRequest &req) { return Response::text(200, "rel " + req.target); });
      Exchange ex(session, server.url("/dir/start"));
      ASSERT_TRUE(ex.run());
      EXPECT_TRUE(ex.errors().empty()) << (ex.errors().empty() ? 0u : ex.errors()[0]);
      EXPECT_EQ(ex.httpStatus(), 200u);
      // The trailing space after GET is followed by the echoed body, which is empty here.
      EXPECT_EQ(ex.body(), absolute ? "final GET " : "rel /dir/final?q=1");
      ASSERT_EQ(ex.count(WINHTTP_CALLBACK_STATUS_REDIRECT), 1u);
      for (const auto &e : ex.events())
        if (e.status == WINHTTP_CALLBACK_STATUS_REDIRECT) {
          EXPECT_EQ(e.text, server.url(absolute ? "/final?q=1" : "/dir/final?q=1"));
        }
      // REDIRECT comes after the send and before the headers of the final response.
      auto st = ex.statuses();
      // The send completes once, before the redirect; the automatic second request adds no further
      // completion between REDIRECT and the headers.
      EXPECT_EQ(st[0], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
      EXPECT_EQ(st[1], WINHTTP_CALLBACK_STATUS_REDIRECT);
      EXPECT_EQ(st[2], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
    }
  }
}

TEST_F(RedirectTest, MethodAndBodyPerStatus) {
  // 301, 302 and 303 turn the POST into a GET and drop its body, so the echo ends after the space.
  // 307 and 308 must keep both, giving "final POST a=1".
  struct Case {
    int status;
    const char *expected;
  } cases[] = {
      {301, "final GET "}, {302, "final GET "}, {303, "final GET "}, {307, "final POST a=1"}, {308, "final POST a=1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    int status = c.status;
    server.route("/post", [=](const RecordedRequest &) { return Response::redirect(status, "/final"); });
    Exchange ex(session, server.url("/post"), "POST");
    ex.optional = "a=1";  // sent with the request itself, so it can be replayed
    ASSERT_TRUE(ex.run());
    EXPECT_TRUE(ex.errors().empty());
    EXPECT_EQ(ex.body(), c.expected);
  }
}

TEST_F(RedirectTest, StreamedBodyOn307AsksForResendAndSucceeds) {
  server.route("/put", [](const RecordedRequest &) { return Response::redirect(307, "/final"); });
  Exchange ex(session, server.url("/put"), "PUT");
  // These blocks are written by the application after the send, so the layer cannot repeat them by
  // itself as it can with an optional body.
  ex.blocks = {"part1-", "part2"};
  ex.resendOn12032 = true;
  ASSERT_TRUE(ex.run());
  // The resend request arrives as an error, yet the same exchange goes on to a normal 200 after
  // sending again.
  EXPECT_EQ(ex.errors(), std::vector<DWORD>{ERROR_WINHTTP_RESEND_REQUEST});
  EXPECT_EQ(ex.count(WINHTTP_CALLBACK_STATUS_REDIRECT), 1u);
  EXPECT_EQ(ex.httpStatus(), 200u);
  EXPECT_EQ(ex.body(), "final PUT part1-part2");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path(), "/put");
  EXPECT_EQ(reqs[1].path(), "/final");
  // The second request must carry both blocks from the beginning, not just what followed the
  // redirect.
  EXPECT_EQ(reqs[1].body, "part1-part2");
  // The order: REDIRECT, then the resend request, then the second send's notifications.
  auto st = ex.statuses();
  auto redirect = std::find(st.begin(), st.end(), WINHTTP_CALLBACK_STATUS_REDIRECT);
  // Stops the test if there is no redirect, because the next two checks step forward from this
  // position.
  ASSERT_NE(redirect, st.end());
  EXPECT_EQ(*(redirect + 1), WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
  EXPECT_EQ(*(redirect + 2), WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
}

TEST_F(RedirectTest, CrossServerAndLoops) {
  TestServer other;
  other.route("/there", [](const RecordedRequest &req) { return Response::text(200, "other " + req.header("Host")); });
  server.route("/away", [&](const RecordedRequest &) { return Response::redirect(302, other.url("/there")); });
  {
    Exchange ex(session, server.url("/away"));
    ASSERT_TRUE(ex.run());
    // Both servers share an address and differ in port, so the Host header must be rebuilt from
    // the new location.
    EXPECT_EQ(ex.body(), "other 127.0.0.1:" + std::to_string(other.port()));
  }
  server.route("/loop", [](const RecordedRequest &) { return Response::redirect(302, "/loop"); });
  Exchange loop(session, server.url("/loop"));
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(loop.errors(), std::vector<DWORD>{ERROR_WINHTTP_REDIRECT_FAILED});
  // The first 1 is the earlier request to /away. The loop adds its own first request and ten
  // redirects, 1 + 10 = 11, for a total of 12.
  EXPECT_EQ(server.requestCount(), 1u + 11u);  // the first request and ten followed redirects
}

TEST_F(RedirectTest, HttpsToHttpIsDeliveredNotFollowed) {
  TestCa::instance().trustInWinHttp();
  TestServer secure(TestServer::Tls::Valid);
  // The target is a working plain server, so a followed redirect would succeed and be seen in its
  // request count.
  secure.route("/down", [&](const RecordedRequest &) { return Response::redirect(302, server.url("/final")); });
  Exchange ex(session, secure.url("/down"));
  ASSERT_TRUE(ex.run());
  EXPECT_TRUE(ex.errors().empty());
  // Refusing the downgrade is not an error: the caller gets the 302 itself and can decide what to
  // do.
  EXPECT_EQ(ex.httpStatus(), 302u);
  EXPECT_EQ(ex.count(WINHTTP_CALLBACK_STATUS_REDIRECT), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RedirectTest, DisabledRedirectsDeliverTheRedirect) {
  server.route("/r", [](const RecordedRequest &) { return Response::redirect(301, "/final"); });
  Exchange ex(session, server.url("/r"));
  // The policy is set on this one request before it is sent; the session's other requests keep the
  // default.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ASSERT_TRUE(WinHttpSetOption(ex.request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)));
  ASSERT_TRUE(ex.run());
  EXPECT_EQ(ex.httpStatus(), 301u);
  // This text comes from the 301 response, whose body stays readable when the redirect is not
  // followed.
  EXPECT_EQ(ex.body(), "moved");
}

}  // namespace
