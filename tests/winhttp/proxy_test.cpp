// ctest-label: concurrency
// Proxies: absolute-form http and CONNECT for https through a real tinyproxy, 407 answered with Basic
// credentials on the next attempt, proxy lists and bypass lists, and the user's settings from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Exchange.h"
#include "TestServer.h"
#include "WinHttpProxyChoice.h"

using namespace orvitest;

namespace {

// Proxy settings are applied to individual requests, and the result is read from what the proxy or
// the origin server received. A scripted server plays the proxy when the request line matters, and
// tinyproxy is used for real forwarding and for authentication. Dead entries on port 1 tell direct
// from proxied traffic: success means the proxy was skipped, a connect error means it was tried.
// The last test needs no server; it changes environment variables under a guard and compares the
// proxy and bypass strings derived from them.
void setProxy(HINTERNET request, const std::u16string &list, const std::u16string &bypass = u"") {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  // The structure only borrows these pointers, and both strings outlive the option call.
  info.lpszProxy = const_cast<LPWSTR>(list.c_str());
  info.lpszProxyBypass = bypass.empty() ? nullptr : const_cast<LPWSTR>(bypass.c_str());
  ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info)));
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secure origin's certificate comes from the test authority, so the trust must be in place
    // before an https request is made.
    TestCa::instance().trustInWinHttp();
    session = openSession();
    origin.setDefault([](const RecordedRequest &req) { return Response::text(200, "origin " + req.path()); });
    secureOrigin.setDefault([](const RecordedRequest &req) { return Response::text(200, "secure " + req.path()); });
  }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
  TestServer origin;
  TestServer secureOrigin{TestServer::Tls::Valid};
};

TEST_F(ProxyTest, PlainHttpUsesAbsoluteFormWithProxyCredentials) {
  // The test server stands in for the proxy here, so the request line can be seen as the proxy sees it.
  TestServer fakeProxy;
  fakeProxy.setDefault([](const RecordedRequest &) { return Response::text(200, "via proxy"); });
  Exchange ex(session, "http://example.test:8080/p?q=1");
  setProxy(ex.request, wide("http=" + fakeProxy.url("").substr(7) + ";https=127.0.0.1:1"));
  ASSERT_TRUE(WinHttpSetCredentials(ex.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, u"user",
                                    u"pa:ss", nullptr));
  ASSERT_TRUE(ex.run());
  EXPECT_EQ(ex.body(), "via proxy");
  auto reqs = fakeProxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The proxy receives the full URL, while Host still names the origin with its port. The name
  // never has to resolve on this side.
  EXPECT_EQ(reqs[0].target, "http://example.test:8080/p?q=1");
  EXPECT_EQ(reqs[0].header("Host"), "example.test:8080");
  // Basic joins user and password with a colon before encoding; a colon within the password is
  // fine because the user name ends at the first one.
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");
}

TEST_F(ProxyTest, ThroughTinyproxyHttpAndHttps) {
  Tinyproxy proxy;
  if (!proxy.start()) GTEST_SKIP() << "tinyproxy is not available";
  {
    Exchange ex(session, origin.url("/plain"));
    setProxy(ex.request, wide(proxy.address()));
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(ex.body(), "origin /plain");
  }
  {
    Exchange ex(session, secureOrigin.url("/tunnel"));
    setProxy(ex.request, wide(proxy.address()));
    ASSERT_TRUE(ex.run());
    EXPECT_TRUE(ex.errors().empty());
    EXPECT_EQ(ex.body(), "secure /tunnel");
  }
  // One request at each origin shows that both really went through to their target.
  EXPECT_EQ(origin.requestCount(), 1u);
  EXPECT_EQ(secureOrigin.requestCount(), 1u);
}

TEST_F(ProxyTest, ProxyChallengeAnsweredWithBasicOnTheNextAttempt) {
  Tinyproxy proxy("orvi", "s3cret");
  if (!proxy.start()) GTEST_SKIP() << "tinyproxy is not available";
  // For the plain origin the 407 answers the GET itself; for the secure one it answers CONNECT,
  // before any TLS with the origin.
  for (TestServer *target : {&origin, &secureOrigin}) {
    SCOPED_TRACE(target->url("/"));
    // The target starts at a value other than the expected one, so an output left unwritten fails
    // the check.
    DWORD supported = 0, first = 0, authTarget = 99;
    {
      Exchange ex(session, target->url("/auth"));
      setProxy(ex.request, wide(proxy.address()));
      ex.onEvent = [&](Exchange &x, const Event &e) {
        if (e.status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) {
          // The schemes are queried inside the callback, while the request handle is open and the
          // 407 headers have arrived.
          EXPECT_TRUE(WinHttpQueryAuthSchemes(x.request, &supported, &first, &authTarget));
        }
      };
      ASSERT_TRUE(ex.run());
      EXPECT_EQ(ex.httpStatus(), 407u);  // an ordinary response, also when it answers CONNECT
      EXPECT_TRUE(ex.errors().empty());
    }
    EXPECT_EQ(supported, WINHTTP_AUTH_SCHEME_BASIC);
    EXPECT_EQ(first, WINHTTP_AUTH_SCHEME_BASIC);
    EXPECT_EQ(authTarget, WINHTTP_AUTH_TARGET_PROXY);
    Exchange again(session, target->url("/auth"));
    setProxy(again.request, wide(proxy.address()));
    // The scheme and target reported by the first attempt are passed straight back, as a client
    // reacting to the challenge would do.
    ASSERT_TRUE(WinHttpSetCredentials(again.request, authTarget, first, u"orvi", u"s3cret", nullptr));
    ASSERT_TRUE(again.run());
    EXPECT_EQ(again.httpStatus(), 200u);
    // The rejected attempt stopped at the proxy, so the origin has seen just the authorised one.
    EXPECT_EQ(target->requestCount(), 1u);
  }
}

TEST_F(ProxyTest, BypassListsAndPerSchemeEntries) {
  // Each case must reach the origin directly although a dead proxy is configured: by exact
  // address, by wildcard, or because the list has no entry for http.
  struct Case {
    const char16_t *list, *bypass;
  } cases[] = {
      {u"127.0.0.1:1", u"<local>;127.0.0.1"},
      {u"127.0.0.1:1", u"127.0.0.*"},
      {u"https=127.0.0.1:1", u""},  // no entry for http: direct
  };
  for (const auto &c : cases) {
    Exchange ex(session, origin.url("/direct"));
    setProxy(ex.request, c.list, c.bypass);
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(ex.body(), "origin /direct");
  }
  // Not bypassed: the dead proxy is tried.
  Exchange ex(session, origin.url("/direct"));
  // An address with dots does not count as local and the wildcard names another domain, so neither
  // entry matches.
  setProxy(ex.request, u"127.0.0.1:1", u"*.example.com;<local>");
  ASSERT_TRUE(ex.run());
  // The run itself still completes; the failure shows up as a recorded error.
  EXPECT_EQ(ex.errors(), std::vector<DWORD>{ERROR_WINHTTP_CANNOT_CONNECT});
}

// Clears the proxy variables for its lifetime and puts them back afterwards, so the machine's own
// settings cannot affect a case or be lost.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char *n : names) {
      const char *v = std::getenv(n);
      // The flag separates a variable that was unset from one set to an empty string, which must
      // be restored differently.
      saved.push_back(v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string()));
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < saved.size(); ++i) {
      if (saved[i].first) {
        ::setenv(names[i], saved[i].second.c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
  }
  static constexpr const char *names[] = {"http_proxy", "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  // Entry i belongs to names[i]; the constructor fills it in that order and the destructor relies
  // on it.
  std::vector<std::pair<bool, std::string>> saved;
};

// Takes ownership of a returned string: copies it, then frees it with GlobalFree. A null pointer
// becomes a visible marker, so it can be compared with the table.
std::string take(LPWSTR p) {
  std::string s = p ? narrow(p, 4096) : "<null>";
  GlobalFree(p);
  return s;
}

TEST(UserProxySettings, FromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> env;
    const char *proxy, *bypass;
  } cases[] = {
      {{}, "<null>", "<null>"},
      {{{"http_proxy", "http://user:pw@proxy.local:3128/"}}, "http=proxy.local:3128", "<null>"},
      {{{"http_proxy", "http://user:pa@ss@proxy.local:3128/"}}, "http=proxy.local:3128", "<null>"},
      {{{"http_proxy", "user:p@ss:x@proxy.local:3128"}}, "http=proxy.local:3128", "<null>"},
      {{{"HTTP_PROXY", "http://cgi.example:80"}}, "<null>", "<null>"},
      {{{"all_proxy", "proxy:8080"}, {"no_proxy", "localhost,.corp.example"}}, "proxy:8080",
       "localhost;*.localhost;corp.example;*.corp.example"},
      {{{"http_proxy", "a:1"}, {"https_proxy", "b:2"}}, "http=a:1;https=b:2", "<null>"},
      {{{"http_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "http=a:1;https=b:2", "<null>"},
      {{{"https_proxy", "socks5://s:1080"}}, "<null>", "<null>"},
  };
  for (const auto &c : cases) {
    EnvGuard guard;
    std::string trace;
    for (const auto &kv : c.env) {
      ::setenv(kv.first, kv.second, 1);
      trace += std::string(kv.first) + "=" + kv.second + " ";
    }
    SCOPED_TRACE(trace);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
    ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&cfg));
    EXPECT_FALSE(cfg.fAutoDetect);
    EXPECT_EQ(take(cfg.lpszAutoConfigUrl), "<null>");
    EXPECT_EQ(take(cfg.lpszProxy), c.proxy);
    EXPECT_EQ(take(cfg.lpszProxyBypass), c.bypass);
  }
}

TEST(UserProxySettings, NoProxyConventions) {
  // no_proxy as Linux tools read it: a name covers itself and every name below it (a leading "." or "*."
  // changes nothing), address blocks and IPv6 literals match IP targets by value, names are never resolved,
  // "*" bypasses everything.
  struct Case {
    const char *noProxy, *host;
    INTERNET_PORT port;
    bool bypassed;
  } cases[] = {
      {"example.com", "example.com", 80, true},        {"example.com", "www.example.com", 80, true},
      {"example.com", "a.b.EXAMPLE.com", 80, true},    {"example.com", "notexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},  {".example.com", "example.com", 80, true},
      {".example.com", "www.example.com", 80, true},   {"*.example.com", "example.com", 80, true},
      {"*.example.com", "x.example.com", 80, true},    {"*.example.com", "xexample.com", 80, false},
      {"127.0.0.0/8", "127.0.0.1", 80, true},          {"127.0.0.0/8", "127.255.1.2", 80, true},
      {"127.0.0.0/8", "128.0.0.1", 80, false},         {"127.0.0.0/8", "localhost", 80, false},
      {"10.1.0.0/12", "10.15.255.255", 80, true},      {"10.1.0.0/12", "10.16.0.0", 80, false},
      {"::1/128", "::1", 80, true},                    {"::1/128", "[::1]", 80, true},
      {"::1/128", "0:0::1", 80, true},                 {"::1/128", "::2", 80, false},
      {"fd00::/8", "fd12:3456::1", 80, true},          {"fd00::/8", "fe80::1", 80, false},
      {"::1", "::1", 80, true},                        {"[::1]", "::1", 80, true},
      {"::1", "127.0.0.1", 80, false},                 {"192.168.1.7", "192.168.1.7", 80, true},
      {"*", "anything.example", 80, true},             {"*", "10.0.0.1", 80, true},
      {"example.com:8080", "example.com", 8080, true}, {"example.com:8080", "example.com", 80, false},
      {"a.test, 10.0.0.0/8 ;b.test", "b.test", 80, true}, {"a.test, 10.0.0.0/8 ;b.test", "10.9.9.9", 80, true},
      {"", "example.com", 80, false},                  {"/8, ::1/129, 300.0.0.0/8", "127.0.0.1", 80, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " " + c.host + ":" + std::to_string(c.port));
    EnvGuard guard;
    ::setenv("http_proxy", "http://proxy.test:3128", 1);
    ::setenv("no_proxy", c.noProxy, 1);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
    ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&cfg));
    const std::string list = take(cfg.lpszProxy), bypass = take(cfg.lpszProxyBypass);
    GlobalFree(cfg.lpszAutoConfigUrl);
    const auto routes = orvi_winhttp::proxyRoutes(list, bypass == "<null>" ? "" : bypass, false, c.host, c.port);
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes[0].direct, c.bypassed) << bypass;
  }
}

}  // namespace
