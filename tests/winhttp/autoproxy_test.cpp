// ctest-label: concurrency
// Proxy resolution by script: WinHttpGetProxyForUrl with a script URL served by the test server (plain and
// TLS), a local file and WPAD detection; answers, failures and their codes, the limits on size and time,
// the per-URL cache, and what the script is shown of the target URL.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <fstream>

#include "AutoProxy.h"
#include "WinHttpProxyChoice.h"
#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

struct Outcome {
  bool ok = false;
  DWORD error = 0;
  DWORD access = 0;
  std::string proxy;
};

class AutoProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCa::instance().trustInWinHttp();
    session = openSession();
    orvi_winhttp::AutoProxyLimits limits;
    limits.fetchMs = 2000;
    limits.evaluateMs = 500;
    limits.maxScriptBytes = 64u << 10;
    OrviAutoProxyTestSetLimits(&limits);
  }
  void TearDown() override {
    OrviAutoProxyTestSetLimits(nullptr);
    WinHttpCloseHandle(session);
  }
  // Serves script at /proxy.pac on server (a fresh route per test).
  static void serve(TestServer &server, const std::string &script) {
    server.route("/proxy.pac", [script](const RecordedRequest &) {
      return Response::text(200, script, "application/x-ns-proxy-autoconfig");
    });
  }
  Outcome resolve(const std::string &target, const std::string &scriptUrl, DWORD flags = WINHTTP_AUTOPROXY_CONFIG_URL,
                  DWORD detectFlags = 0) {
    const std::u16string wideTarget = wide(target), wideScript = wide(scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = flags;
    options.dwAutoDetectFlags = detectFlags;
    options.lpszAutoConfigUrl = scriptUrl.empty() ? nullptr : wideScript.c_str();
    WINHTTP_PROXY_INFO info{};
    Outcome o;
    o.ok = WinHttpGetProxyForUrl(session, wideTarget.c_str(), &options, &info) != FALSE;
    o.error = o.ok ? 0 : GetLastError();
    o.access = info.dwAccessType;
    if (info.lpszProxy) o.proxy = narrow(info.lpszProxy, 4096);
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
    return o;
  }
  HINTERNET session = nullptr;
};

}  // namespace

TEST_F(AutoProxy, ScriptAnswersBecomeProxyRecords) {
  struct Case {
    const char *body;
    bool ok;
    DWORD access;  // or the error when not ok
    const char *proxy;
  } cases[] = {
      {"return 'PROXY a.example:1';", true, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "a.example:1"},
      {"return 'PROXY a:1; proxy b:2; DIRECT; PROXY c:3';", true, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "a:1;b:2;DIRECT"},
      {"return 'DIRECT';", true, WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
      {"return 'direct; PROXY a:1';", true, WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
      {"return 'SOCKS s:1080';", true, WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
      {"return 'SOCKS s:1080; PROXY p:3128';", true, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "p:3128"},
      {"throw new Error('broken');", false, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, ""},
      {"for (;;) {}", false, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, ""},
      {"return 42;", false, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    TestServer server;
    serve(server, std::string("function FindProxyForURL(url, host) { ") + c.body + " }");
    const auto started = std::chrono::steady_clock::now();
    Outcome o = resolve("http://origin.example/x" + std::to_string(n++), server.url("/proxy.pac"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.body;
    EXPECT_EQ(o.ok, c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(o.access, c.access) << c.body;
      EXPECT_EQ(o.proxy, c.proxy) << c.body;
    } else {
      EXPECT_EQ(o.error, c.access) << c.body;
    }
  }
}

TEST_F(AutoProxy, DownloadFailuresAndLimits) {
  {
    TestServer server;
    server.route("/proxy.pac", [](const RecordedRequest &) { return Response::text(404, "no"); });
    EXPECT_EQ(resolve("http://o/", server.url("/proxy.pac")).error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  }
  {
    // Nothing listens there any more.
    std::string url;
    {
      TestServer gone;
      url = gone.url("/proxy.pac");
    }
    EXPECT_EQ(resolve("http://o/", url).error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  }
  {
    TestServer server;
    serve(server, "function FindProxyForURL() { return 'DIRECT'; }" + std::string(100 << 10, ' '));
    EXPECT_EQ(resolve("http://o/", server.url("/proxy.pac")).error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  }
  {
    // A server that never answers costs the download time-out, not more.
    TestServer server;
    server.route("/proxy.pac", [](const RecordedRequest &) {
      Response r;
      r.silent = true;
      return r;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("http://o/", server.url("/proxy.pac")).error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  }
  {
    // Certificates are checked: an untrusted server's script is not used.
    TestServer selfSigned(TestServer::Tls::SelfSigned);
    serve(selfSigned, "function FindProxyForURL() { return 'PROXY evil:1'; }");
    EXPECT_EQ(resolve("http://o/", selfSigned.url("/proxy.pac")).error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    TestServer trusted(TestServer::Tls::Valid);
    serve(trusted, "function FindProxyForURL() { return 'PROXY good:1'; }");
    EXPECT_EQ(resolve("http://o/", trusted.url("/proxy.pac")).proxy, "good:1");
  }
  EXPECT_EQ(resolve("http://o/", "ftp://127.0.0.1/proxy.pac").error, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  EXPECT_EQ(resolve("not a url", "http://127.0.0.1:1/proxy.pac").error, ERROR_WINHTTP_INVALID_URL);
  // Detection by DHCP alone never finds anything.
  EXPECT_EQ(resolve("http://o/", "", WINHTTP_AUTOPROXY_AUTO_DETECT, WINHTTP_AUTO_DETECT_TYPE_DHCP).error,
            ERROR_WINHTTP_AUTODETECTION_FAILED);
}

TEST_F(AutoProxy, LocalFilesCacheAndTheUrlTheScriptSees) {
  TempDir dir;
  const std::string file = dir.path() + "/local proxy.pac";
  std::ofstream(file) << "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':8'; }";
  EXPECT_EQ(resolve("http://from.file/x", "file://" + dir.path() + "/local%20proxy.pac").proxy, "from.file:8");

  // The script sees https targets as scheme://host:port/ only, and never user information.
  TestServer server;
  serve(server,
        "function FindProxyForURL(url, host) {"
        "  if (url === 'https://secure.example:8443/') return 'PROXY hidden:1';"
        "  if (url === 'http://plain.example/path?q=1') return 'PROXY plain:1';"
        "  return 'DIRECT'; }");
  EXPECT_EQ(resolve("https://user:pw@secure.example:8443/secret/path?token=1", server.url("/proxy.pac")).proxy,
            "hidden:1");
  EXPECT_EQ(resolve("http://user:pw@plain.example/path?q=1", server.url("/proxy.pac")).proxy, "plain:1");
  // Both answers came from one download: the script is cached per URL.
  EXPECT_EQ(server.requestCount(), 1u);
  const auto heads = server.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0].target, "/proxy.pac");  // fetched directly, in origin form
}

// A list names several ways to the target: when one cannot be reached, the next is tried.
TEST_F(AutoProxy, ProxyListsFailOverToTheNextRoute) {
  struct RouteCase {
    const char *list;
    bool secure;
    std::vector<std::string> routes;  // "DIRECT" or host:port
  } routeCases[] = {
      {"a:1;b:2;DIRECT", false, {"a:1", "b:2", "DIRECT"}},
      {"http=h:1;https=s:2;g:3", true, {"s:2"}},
      {"http=h:1", true, {"DIRECT"}},
      {"direct;a:1", false, {"DIRECT", "a:1"}},
      {"", false, {"DIRECT"}},
      {"a;b;c;d;e;f;g;h;i;j", false, {"a:80", "b:80", "c:80", "d:80", "e:80", "f:80", "g:80", "h:80"}},
  };
  for (const RouteCase &c : routeCases) {
    std::vector<std::string> got;
    for (const auto &r : orvi_winhttp::proxyRoutes(c.list, "", c.secure, "t.example", 80))
      got.push_back(r.direct ? "DIRECT" : r.host + ":" + std::to_string(r.port));
    EXPECT_EQ(got, c.routes) << c.list;
  }

  TestServer origin, fakeProxy;
  origin.setDefault([](const RecordedRequest &) { return Response::text(200, "direct"); });
  fakeProxy.setDefault([](const RecordedRequest &) { return Response::text(200, "via proxy"); });
  const std::string dead = "127.0.0.1:1";
  struct Case {
    std::string list;
    const char *body;  // "" when the request fails
  } cases[] = {
      {dead + ";DIRECT", "direct"},
      {dead + ";" + fakeProxy.url("").substr(7), "via proxy"},
      {dead, ""},
  };
  for (const Case &c : cases) {
    Exchange ex(session, origin.url("/x"));
    const std::u16string list = wide(c.list);
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = const_cast<LPWSTR>(list.c_str());
    ASSERT_TRUE(WinHttpSetOption(ex.request, WINHTTP_OPTION_PROXY, &info, sizeof(info)));
    ASSERT_TRUE(ex.run()) << c.list;
    EXPECT_EQ(ex.body(), c.body) << c.list;
    if (!*c.body) {
      EXPECT_EQ(ex.errors(), std::vector<DWORD>{ERROR_WINHTTP_CANNOT_CONNECT}) << c.list;
    }
  }
}

// Requests on many threads resolve through one script at once; it is downloaded once and cached.
TEST_F(AutoProxy, ConcurrentResolutionsShareTheCachedScript) {
  TestServer server;
  serve(server, "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }");
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string host = "h" + std::to_string(t) + "x" + std::to_string(i);
        good[t] += resolve("http://" + host + "/", server.url("/proxy.pac")).proxy == host + ":1";
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 10) << t;
  EXPECT_LE(server.requestCount(), 8u);  // at most one download per thread that missed the cache at first
}
