// ctest-label: e2e
// Requests that follow a proxy script end to end: the user's settings name a script served by the test
// server, the script names a real tinyproxy, and the origin (the test server) sees whether the request came
// through it. Scripts that fail, loop, are too large or cannot be fetched leave the request going direct;
// detection that finds nothing falls through to the script and then to the manual list. One case takes the
// settings from GNOME's GSettings (keyfile backend in a temporary XDG_CONFIG_HOME).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "AutoProxy.h"
#include "RequestTestFixture.h"
#include "../xplat/TestSeams.h"
#include "TestServer.h"
#include "Wpad.h"

using namespace reqtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TestServer;

namespace {

// GIO picks its settings backend once per process: set it up before anything else runs.
orvitest::TempDir configHomeDir;  // removed at exit
const orvitest::TempDir *configHome = []() {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", configHomeDir.path().c_str(), 1);
  return &configHomeDir;
}();

std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

class PacRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(name);
    OrviWpadTestSetSearchDomain("");  // detection finds nothing and asks no name server
    orvi_winhttp::AutoProxyLimits limits;
    limits.fetchMs = 2000;
    limits.evaluateMs = 500;
    limits.maxScriptBytes = 64u << 10;
    OrviAutoProxyTestSetLimits(&limits);
    orvitest::TestCa::instance().trustInWinHttp();
    proxy.sendVia(true);
    haveProxy = proxy.start();
    origin.setDefault([](const RecordedRequest &r) { return Response::text(200, "origin " + r.path()); });
  }
  void TearDown() override {
    OrviWinHttpTestSetUserProxyConfig(nullptr);
    OrviAutoProxyTestSetLimits(nullptr);
    OrviWpadTestSetSearchDomain(nullptr);
  }
  void settings(bool autoDetect, const std::string &pacUrl, const std::string &list = "") {
    const std::u16string u = wide(pacUrl), l = wide(list);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    config.fAutoDetect = autoDetect ? TRUE : FALSE;
    config.lpszAutoConfigUrl = pacUrl.empty() ? nullptr : const_cast<LPWSTR>(u.c_str());
    config.lpszProxy = list.empty() ? nullptr : const_cast<LPWSTR>(l.c_str());
    OrviWinHttpTestSetUserProxyConfig(&config);
  }
  // Runs a GET of url; true when the origin saw it arrive through tinyproxy.
  bool fetch(const std::string &url, std::string &body, Harness &h) {
    const size_t before = origin.requestCount();
    auto request = h.make(ORVI_HTTP_VERB_GET, url, downloadToMemory);
    runWithTimeout(*request, std::chrono::seconds(20));
    body = h.handler->body;
    const auto seen = origin.requests();
    return seen.size() > before && seen.back().header("Via").find("tinyproxy") != std::string::npos;
  }
  orvitest::Tinyproxy proxy;
  bool haveProxy = false;
  TestServer origin;
  TestServer scripts;
};

}  // namespace

TEST_F(PacRequests, TheScriptDecidesTheRoute) {
  if (!haveProxy) GTEST_SKIP() << "tinyproxy is not available";
  const std::string tp = proxy.address();
  struct Case {
    const char *name;
    std::string script;  // the body of FindProxyForURL, or a whole script when it starts with "!"
    bool viaProxy;
  } cases[] = {
      {"proxy first", "return 'PROXY " + tp + "; DIRECT';", true},
      {"lower-case keyword", "return 'proxy " + tp + "';", true},
      {"SOCKS skipped", "return 'SOCKS 127.0.0.1:1; PROXY " + tp + "';", true},
      {"dead first proxy, then direct", "return 'PROXY 127.0.0.1:1; DIRECT';", false},
      {"dead first proxy, then tinyproxy", "return 'PROXY 127.0.0.1:1; PROXY " + tp + "';", true},
      {"direct", "return 'DIRECT';", false},
      {"SOCKS only", "return 'SOCKS 127.0.0.1:1';", false},
      {"throws", "throw new Error('broken');", false},
      {"loops forever", "for (;;) {}", false},
      {"oversized", "!function FindProxyForURL() { return 'PROXY " + tp + "'; }" + std::string(100 << 10, ' '), false},
      {"by host", "return dnsDomainIs(host, '127.0.0.1') && isInNet(host, '127.0.0.0', '255.0.0.0') ? 'PROXY " + tp +
                      "' : 'DIRECT';", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/s" + std::to_string(n++) + ".pac";
    const std::string text = c.script[0] == '!' ? c.script.substr(1)
                                                : "function FindProxyForURL(url, host) { " + c.script + " }";
    scripts.route(path, [text](const RecordedRequest &) { return Response::text(200, text); });
    settings(false, scripts.url(path));
    Harness h;
    std::string body;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(origin.url("/page"), body, h), c.viaProxy);
    EXPECT_EQ(body, "origin /page");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  }
  // A script URL that cannot be fetched: direct.
  settings(false, "http://127.0.0.1:1/none.pac");
  Harness h;
  std::string body;
  EXPECT_FALSE(fetch(origin.url("/page"), body, h));
  EXPECT_EQ(body, "origin /page");
}

TEST_F(PacRequests, HttpsTargetsTunnelAndTheScriptSeesOnlyTheOrigin) {
  if (!haveProxy) GTEST_SKIP() << "tinyproxy is not available";
  TestServer secure(TestServer::Tls::Valid);
  secure.setDefault([](const RecordedRequest &) { return Response::text(200, "secure"); });
  const std::string expected = "https://127.0.0.1:" + std::to_string(secure.port()) + "/";
  scripts.route("/tls.pac", [&](const RecordedRequest &) {
    return Response::text(200, "function FindProxyForURL(url, host) { return url === '" + expected + "' ? 'PROXY " +
                                   proxy.address() + "' : 'PROXY 127.0.0.1:1'; }");
  });
  settings(false, scripts.url("/tls.pac"));
  Harness h;
  auto request = h.make(ORVI_HTTP_VERB_GET, secure.url("/private/path?token=secret"), downloadToMemory);
  runWithTimeout(*request, std::chrono::seconds(20));
  EXPECT_EQ(h.handler->body, "secure");  // only the reduced URL leads to the working proxy
}

TEST_F(PacRequests, FailedDetectionFallsThroughToTheScriptThenTheList) {
  if (!haveProxy) GTEST_SKIP() << "tinyproxy is not available";
  scripts.route("/ok.pac", [&](const RecordedRequest &) {
    return Response::text(200, "function FindProxyForURL() { return 'PROXY " + proxy.address() + "'; }");
  });
  std::string body;
  {
    // Detection finds nothing: the script still routes the request.
    settings(true, scripts.url("/ok.pac"), "127.0.0.1:1");
    Harness h;
    EXPECT_TRUE(fetch(origin.url("/a"), body, h));
    EXPECT_EQ(body, "origin /a");
  }
  {
    // Detection and the script fail: the manual list is used.
    settings(true, "http://127.0.0.1:1/none.pac", proxy.address());
    Harness h;
    EXPECT_TRUE(fetch(origin.url("/b"), body, h));
    EXPECT_EQ(body, "origin /b");
    // Detection is now off for a while, and the list still applies without asking it.
    EXPECT_FALSE(h.transfer->proxyConfig.isAutoDetectEnabled());
    auto again = h.make(ORVI_HTTP_VERB_GET, origin.url("/c"), downloadToMemory);
    runWithTimeout(*again, std::chrono::seconds(20));
    EXPECT_NE(origin.requests().back().header("Via").find("tinyproxy"), std::string::npos);
  }
}

TEST_F(PacRequests, TheDesktopsScriptSettingIsFollowed) {
  if (!haveProxy) GTEST_SKIP() << "tinyproxy is not available";
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  g_settings_schema_unref(schema);
  scripts.route("/desktop.pac", [&](const RecordedRequest &) {
    return Response::text(200, "function FindProxyForURL() { return 'PROXY " + proxy.address() + "'; }");
  });
  GSettings *root = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(root, "mode", "auto");
  g_settings_set_string(root, "autoconfig-url", scripts.url("/desktop.pac").c_str());
  Harness h;
  std::string body;
  EXPECT_TRUE(fetch(origin.url("/d"), body, h));
  EXPECT_EQ(body, "origin /d");
  g_settings_set_string(root, "mode", "none");
  g_object_unref(root);
}

TEST_F(PacRequests, LogLinesCarryNoCredentials) {
  LogCapture log;
  settings(true, "http://alice:secret1@127.0.0.1:1/p.pac", "http=bob:secret2@127.0.0.1:1");
  Harness h;
  std::string body;
  fetch(origin.url("/e"), body, h);
  EXPECT_GE(log.count("Using WinHTTP to get proxy settings from pacURL http://127.0.0.1:1/p.pac"), 1u);
  EXPECT_GE(log.count("WinHTTP failed to apply PAC url: http://127.0.0.1:1/p.pac"), 1u);
  for (const auto &line : log.lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("alice"), std::string::npos) << line.message;
  }
}
