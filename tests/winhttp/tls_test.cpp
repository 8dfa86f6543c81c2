// ctest-label: concurrency
// TLS: certificate checks against a certificate authority made at test time, SECURE_FAILURE flags then 12175,
// each ignore flag letting exactly its own failure through, and no reuse of relaxed connections.
#include <gtest/gtest.h>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

using Tls = TestServer::Tls;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCa::instance().trustInWinHttp();
    session = openSession();
  }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
};

void setFlags(HINTERNET request, DWORD flags) {
  ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
}

// Runs one GET; returns the SECURE_FAILURE flags (0 when none) and whether the body arrived.
DWORD fetch(HINTERNET session, TestServer &server, DWORD securityFlags, bool &ok) {
  Exchange ex(session, server.url("/t"));
  setFlags(ex.request, securityFlags);
  EXPECT_TRUE(ex.run());
  ok = ex.body() == "secret" && ex.errors().empty();
  DWORD flags = 0;
  for (const auto &e : ex.events())
    if (e.status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) flags |= e.value;
  if (!ok) {
    // A certificate failure is SECURE_FAILURE followed by 12175 on the send.
    auto events = ex.events();
    EXPECT_GE(events.size(), 3u);
    if (events.size() >= 3) {
      EXPECT_EQ(events[events.size() - 3].status, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE);
      EXPECT_EQ(events[events.size() - 2].value, ERROR_WINHTTP_SECURE_FAILURE);
      EXPECT_EQ(events[events.size() - 2].api, API_SEND_REQUEST);
    }
  }
  return flags;
}

void serveSecret(TestServer &s) {
  s.setDefault([](const RecordedRequest &) { return Response::text(200, "secret"); });
}

TEST_F(TlsTest, ValidCertificateWorks) {
  TestServer server(Tls::Valid);
  serveSecret(server);
  bool ok = false;
  EXPECT_EQ(fetch(session, server, 0, ok), 0u);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(server.requests().at(0).secure);
}

TEST_F(TlsTest, EachFailureAndItsIgnoreFlag) {
  struct Case {
    Tls kind;
    DWORD failure, ignore;
  } cases[] = {
      {Tls::Expired, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
      {Tls::WrongHost, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
      {Tls::SelfSigned, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
      {Tls::WrongUsage, WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TestServer server(c.kind);
    serveSecret(server);
    bool ok = true;
    EXPECT_EQ(fetch(session, server, 0, ok), c.failure);
    EXPECT_FALSE(ok);
    // Every other ignore flag leaves the failure in place.
    EXPECT_EQ(fetch(session, server, SECURITY_FLAG_IGNORE_ALL_CERT_ERRORS & ~c.ignore, ok), c.failure);
    EXPECT_FALSE(ok);
    // Its own flag lets it through.
    EXPECT_EQ(fetch(session, server, c.ignore, ok), 0u);
    EXPECT_TRUE(ok);
    // No request reached the server unless it was allowed.
    EXPECT_EQ(server.requestCount(), 1u);
  }
}

TEST_F(TlsTest, UntrustedAuthorityIsInvalidCa) {
  OrviWinHttpTestTrustCaPem(nullptr, 0);
  TestServer server(Tls::Valid);
  serveSecret(server);
  bool ok = true;
  EXPECT_EQ(fetch(session, server, 0, ok), WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
  EXPECT_FALSE(ok);
  TestCa::instance().trustInWinHttp();
  EXPECT_EQ(fetch(session, server, 0, ok), 0u);
  EXPECT_TRUE(ok);
}

TEST_F(TlsTest, RelaxedConnectionNeverServesAValidatingRequest) {
  TestServer server(Tls::SelfSigned);
  serveSecret(server);
  bool ok = false;
  EXPECT_EQ(fetch(session, server, SECURITY_FLAG_IGNORE_ALL_CERT_ERRORS, ok), 0u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(OrviWinHttpTestIdleConnections(), 1u);  // kept alive for requests with the same checks
  EXPECT_EQ(fetch(session, server, 0, ok), WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
  EXPECT_FALSE(ok);
  EXPECT_EQ(fetch(session, server, SECURITY_FLAG_IGNORE_ALL_CERT_ERRORS, ok), 0u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(server.connectionCount(), 2u);  // relaxed (kept, then reused), validating (refused)
  EXPECT_EQ(server.requestCount(), 2u);
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

}  // namespace
