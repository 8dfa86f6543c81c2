// ctest-label: e2e
// Proxies seen from the C interface, through a recording proxy of the tests' own: an https request whose
// CONNECT the proxy refuses (404 with a body, 302) or whose proxy cannot be reached gets a proxy error, a
// 407 goes to proxy authentication, never the proxy's body as the origin's; an accepted tunnel gives the
// origin's content. A proxy password holding "@" reaches no
// resolver, log line or error text, and the request still arrives at the proxy. A script location that is a
// FIFO fails at once, and a script that loops costs its time limit once, not once per chunk. Reading the
// desktop's settings through an unusable GSettings backend writes nothing to the process's stderr (checked
// in a child process, as GIO picks its backend once per process) and logs what GLib said at DEBUG.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "../e2e/download_host.h"
#include "AutoProxy.h"
#include "Exchange.h"
#include "FakeProxy.h"
#include "TestServer.h"
#include "winhttp.h"

using namespace std::chrono_literals;
using orvitest::FakeProxy;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TestServer;

namespace {

std::mutex g_seenLock;  // guards the two below
std::vector<std::string> g_resolved, g_logLines;

void observeResolve(const char *name) {
  std::lock_guard<std::mutex> lock(g_seenLock);
  g_resolved.emplace_back(name);
}

void captureLog(int, const char *message, const char *function, const char *, int, void *) {
  std::lock_guard<std::mutex> lock(g_seenLock);
  g_logLines.push_back(std::string(function ? function : "") + " " + (message ? message : ""));
}

void clearEnvironment() {
  for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    ::unsetenv(name);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProxyHost : public ::testing::Test {
 protected:
  void SetUp() override {
    clearEnvironment();
    orvitest::TestCa::instance().trustInWinHttp();
    origin.setDefault([](const RecordedRequest &r) { return Response::text(200, "origin " + r.path()); });
    secureOrigin.setDefault([](const RecordedRequest &r) { return Response::text(200, "secure " + r.path()); });
  }
  void TearDown() override {
    OrviAutoProxyTestSetLimits(nullptr);
    OrviWinHttpTestSetUserProxyConfig(nullptr);
    OrviWinHttpTestObserveResolve(nullptr);
    orviRegisterLoggingCallback(nullptr, nullptr);
    clearEnvironment();
  }
  void useScript(const std::string &url) {
    const std::u16string u(url.begin(), url.end());
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    config.lpszAutoConfigUrl = const_cast<LPWSTR>(u.c_str());
    OrviWinHttpTestSetUserProxyConfig(&config);
  }
  void useProxyList(const std::string &list, const std::string &bypass = std::string()) {
    const std::u16string l(list.begin(), list.end()), b(bypass.begin(), bypass.end());
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    config.lpszProxy = const_cast<LPWSTR>(l.c_str());
    if (!bypass.empty()) config.lpszProxyBypass = const_cast<LPWSTR>(b.c_str());
    OrviWinHttpTestSetUserProxyConfig(&config);
  }
  TestServer origin;
  TestServer secureOrigin{TestServer::Tls::Valid};
  FakeProxy proxy;
  e2e::Engine engine{4};
  orvitest::TempDir dir;
};

TEST_F(ProxyHost, RefusedTunnelNeverPassesForTheOrigin) {
  // A tunnel the proxy refuses, or a proxy that cannot be reached, is a proxy error that names the proxy
  // (never its user information) and keeps the system's code in its text; without a proxy, a server that
  // cannot be reached keeps the platform code.
  const std::string proxyBody = "proxy's own page";
  const std::vector<std::string> secrets = {"agent7", "s3cr", "tW0rd"};
  orvitest::RefusingPort dead;
  const std::string deadAddress = "127.0.0.1:" + std::to_string(dead.port());
  enum Route { ThroughFakeProxy, ThroughDeadProxy, Direct, Bypassed };
  const struct Case {
    Route route;
    FakeProxy::Answer answer;
    bool origin;      // the tunnel is made: the origin answers
    int shownStatus;  // the status the host may see (0: none)
    int code;         // the error reported (0: none, or the 407 case)
  } cases[] = {
      {ThroughFakeProxy, {404, "Not Found", {}, proxyBody}, false, 0, ORVI_PROXY_ERROR},
      {ThroughFakeProxy, {302, "Found", {{"Location", "http://127.0.0.1:1/elsewhere"}}, proxyBody}, false, 0,
       ORVI_PROXY_ERROR},
      {ThroughFakeProxy,
       {407, "Proxy Authentication Required", {{"Proxy-Authenticate", "Basic realm=\"p\""}}, proxyBody},
       false,
       407,
       0},
      {ThroughFakeProxy, {200, "Connection established", {}, ""}, true, 200, 0},
      {ThroughDeadProxy, {}, false, 0, ORVI_PROXY_ERROR},
      {Direct, {}, false, 0, ORVI_PLATFORM_STATUS_BASE + ERROR_WINHTTP_CANNOT_CONNECT},
      {Bypassed, {}, false, 0, ORVI_PLATFORM_STATUS_BASE + ERROR_WINHTTP_CANNOT_CONNECT},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.route) + " " + std::to_string(c.answer.status));
    std::string shownProxy;
    const std::string path = "/resource" + std::to_string(++n);
    std::string target = secureOrigin.url(path);
    if (c.route == ThroughFakeProxy) {
      useProxyList(proxy.address());
      proxy.setConnectAnswer(c.answer);
      shownProxy = proxy.address();
    } else if (c.route == ThroughDeadProxy) {
      useProxyList("http://agent7:s3cr@tW0rd@" + deadAddress);
      shownProxy = deadAddress;
    } else {
      // Straight to a server that cannot be reached: no proxy, or one the bypass list rules out.
      if (c.route == Bypassed) {
        useProxyList(proxy.address(), "localhost;127.0.0.1");
      } else {
        OrviWinHttpTestSetUserProxyConfig(nullptr);
      }
      target = "https://" + deadAddress + path;
    }
    const auto expectError = [&](const e2e::Record &r) {
      EXPECT_EQ(r.errors, 1);
      EXPECT_EQ(r.completions, 0);
      EXPECT_EQ(r.errorCode, c.code) << r.errorText;
      EXPECT_NE(r.errorText.find("12029"), std::string::npos) << r.errorText;
      if (!shownProxy.empty()) {
        EXPECT_NE(r.errorText.find("proxy " + shownProxy), std::string::npos) << r.errorText;
      }
      for (const std::string &secret : secrets) EXPECT_EQ(r.errorText.find(secret), std::string::npos) << r.errorText;
    };
    const std::string expected = "secure " + path;
    {
      e2e::Record r;
      unsigned id = 0;
      ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, target.c_str(), 0, 0, &r, &id), ORVI_SUCCESS);
      ASSERT_TRUE(r.waitFinal(30s));
      EXPECT_EQ(r.body.find(proxyBody), std::string::npos);
      EXPECT_EQ(r.status, c.shownStatus);
      if (c.origin) {
        EXPECT_EQ(r.completions, 1) << r.errorText;
        EXPECT_EQ(r.body, expected);
      } else if (c.shownStatus == 407) {
        EXPECT_TRUE(r.body.empty());  // the challenge is for proxy credentials; its page goes nowhere
      } else {
        expectError(r);
      }
    }
    {
      // A whole-file download: a refused tunnel is an error, never a completed (empty) file.
      e2e::Record r;
      const std::string file = dir.path() + "/out" + std::to_string(n);
      unsigned id = 0;
      ASSERT_EQ(orviDownload(engine.handle, target.c_str(), file.c_str(), ORVI_CHUNKING_NEVER, 0, &r, &id),
                ORVI_SUCCESS);
      ASSERT_TRUE(r.waitFinal(30s));
      EXPECT_EQ(readFile(file).find(proxyBody), std::string::npos);
      if (c.origin) {
        EXPECT_EQ(r.completions, 1) << r.errorText;
        EXPECT_EQ(readFile(file), expected);
      } else if (c.shownStatus != 407) {
        expectError(r);
      }
    }
  }
  ASSERT_FALSE(proxy.heads().empty());
  for (const std::string &head : proxy.heads()) {
    EXPECT_EQ(head.compare(0, 8, "CONNECT "), 0) << head;
    EXPECT_EQ(head.find(deadAddress), std::string::npos) << head;  // the bypassed server was reached directly
  }
  // Only the accepted tunnels reached the origin.
  EXPECT_EQ(secureOrigin.requestCount(), 2u);
}

TEST_F(ProxyHost, PasswordWithAtSignStaysOutOfNamesLogsAndErrors) {
  const std::string user = "agent7", password = "s3cr@tW0rd";
  const std::vector<std::string> secrets = {user, "s3cr", "tW0rd"};
  OrviWinHttpTestObserveResolve(observeResolve);
  orviSetLogLevel(ORVI_LOG_TRACE);
  orviRegisterLoggingCallback(captureLog, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_resolved.clear();
    g_logLines.clear();
  }
  ::setenv("http_proxy", ("http://" + user + ":" + password + "@" + proxy.address() + "/").c_str(), 1);
  e2e::Record through;
  unsigned id = 0;
  ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, origin.url("/via").c_str(), 0, 0, &through, &id),
            ORVI_SUCCESS);
  ASSERT_TRUE(through.waitFinal(30s));
  EXPECT_EQ(through.completions, 1) << through.errorText;
  EXPECT_EQ(through.body, "via proxy");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].compare(0, 4 + origin.url("/via").size(), "GET " + origin.url("/via")), 0);

  // The same user information in front of a proxy that refuses connections: the error says nothing of it.
  orvitest::RefusingPort dead;
  ::setenv("http_proxy", ("http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(dead.port())).c_str(), 1);
  e2e::Record refused;
  ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, origin.url("/dead").c_str(), 0, 0, &refused, &id),
            ORVI_SUCCESS);
  ASSERT_TRUE(refused.waitFinal(30s));
  EXPECT_EQ(refused.errors, 1);
  EXPECT_EQ(origin.requestCount(), 0u);
  orviRegisterLoggingCallback(nullptr, nullptr);
  orviSetLogLevel(ORVI_LOG_WARN);

  std::lock_guard<std::mutex> lock(g_seenLock);
  EXPECT_FALSE(g_resolved.empty());
  EXPECT_FALSE(g_logLines.empty());
  for (const std::string &secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(through.errorText.find(secret), std::string::npos);
    EXPECT_EQ(refused.errorText.find(secret), std::string::npos) << refused.errorText;
    for (const std::string &name : g_resolved) EXPECT_EQ(name.find(secret), std::string::npos) << name;
    for (const std::string &line : g_logLines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  for (const std::string &name : g_resolved) EXPECT_EQ(name, "127.0.0.1");
}

TEST_F(ProxyHost, ScriptAtAFifoFailsAtOnceAndACancelLands) {
  orvi_winhttp::AutoProxyLimits limits;
  limits.fetchMs = 2000;
  OrviAutoProxyTestSetLimits(&limits);
  const std::string fifo = dir.path() + "/proxy.pac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string scriptUrl = "file://" + fifo;
  {
    // Straight through WinHTTP's resolution: a fetch failure, not a wait for a writer.
    HINTERNET session = orvitest::openSession();
    const std::u16string target = u"http://example.test/", script(scriptUrl.begin(), scriptUrl.end());
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
    WINHTTP_PROXY_INFO info{};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, target.c_str(), &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    WinHttpCloseHandle(session);
  }
  useScript(scriptUrl);
  origin.route("/slow", [](const RecordedRequest &) {
    Response r = Response::text(200, "late");
    r.delayBeforeHeaders = 3000ms;
    return r;
  });
  e2e::Record r;
  unsigned id = 0;
  ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, origin.url("/slow").c_str(), 0, 0, &r, &id),
            ORVI_SUCCESS);
  // The request gets past the script (going direct) within the fetch limit, and a cancel then lands.
  ASSERT_TRUE(origin.waitForHeads(1, std::chrono::milliseconds(limits.fetchMs)));
  EXPECT_EQ(orviCancel(engine.handle, id), ORVI_SUCCESS);
  ASSERT_TRUE(r.waitFinal(30s));
  EXPECT_EQ(r.cancellations, 1);
  EXPECT_EQ(r.completions, 0);
}

TEST_F(ProxyHost, LoopingScriptCostsItsTimeLimitOnceNotPerChunk) {
  orvi_winhttp::AutoProxyLimits limits;
  limits.evaluateMs = 2000;
  OrviAutoProxyTestSetLimits(&limits);
  const std::string loop = "function FindProxyForURL(url, host) { for (;;) {} }";
  TestServer scripts;
  scripts.route("/loop.pac", [loop](const RecordedRequest &) {
    return Response::text(200, loop, "application/x-ns-proxy-autoconfig");
  });
  const std::string file = dir.path() + "/loop.pac";
  std::ofstream(file) << loop;
  const uint64_t chunk = 64 * 1024;
  origin.route("/big", [chunk](const RecordedRequest &) {
    Response r = Response::bytes(16 * chunk);
    r.ranges = true;
    return r;
  });
  const struct {
    std::string url;
    long long limitMs;  // one run's time limit: a local file is run with the library's default
  } cases[] = {{scripts.url("/loop.pac"), limits.evaluateMs}, {"file://" + file, 5000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    useScript(c.url);
    e2e::Engine chunked(4, chunk);
    e2e::Record r;
    unsigned id = 0;
    const size_t before = origin.requestCount();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(orviDownloadToMemory(chunked.handle, origin.url("/big").c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(120s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(r.finishedAt - started);
    EXPECT_EQ(r.completions, 1) << r.errorText;
    EXPECT_EQ(r.body.size(), 16 * chunk);
    EXPECT_GE(origin.requestCount() - before, 16u);
    // One run of the script times out; every later request knows it failed and goes direct at once.
    EXPECT_LT(took.count(), 2 * c.limitMs);
  }
}

// The child half of the next test: runs only in the process that test starts.
TEST(DesktopSettingsChild, RequestThroughTheUserSettings) {
  if (!std::getenv("ORVI_STDERR_CHILD")) GTEST_SKIP() << "runs as a child of DesktopSettings";
  orviRegisterLoggingCallback(captureLog, nullptr);
  {
    orvitest::RefusingPort gone;
    e2e::Engine engine{2};
    orviSetLogLevel(ORVI_LOG_DEBUG);  // after the engine, which sets the level from its options file
    for (int i = 0; i < 3; ++i) {
      e2e::Record r;
      unsigned id = 0;
      ASSERT_EQ(orviSendRequest(engine.handle, ORVI_HTTP_VERB_GET, gone.url("/x").c_str(), 0, 0, &r, &id),
                ORVI_SUCCESS);
      ASSERT_TRUE(r.waitFinal(30s));
    }
  }
  orviRegisterLoggingCallback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g_seenLock);
  for (const std::string &line : g_logLines)
    if (line.find("Desktop settings: ") != std::string::npos) std::cout << "logged: " << line << "\n";
  std::cout.flush();
}

TEST(DesktopSettings, UnusableBackendWritesNothingToStderr) {
  orvitest::TempDir dir;
  const struct {
    const char *name;
    std::vector<std::string> env;
    bool logs;  // the check or GLib has something to say (a backend that works may say nothing)
  } cases[] = {
      {"dconf without a runtime folder", {"GSETTINGS_BACKEND=dconf", "XDG_RUNTIME_DIR=/proc/nonexistent",
                                          "XDG_CACHE_HOME=/proc/nonexistent", "HOME=/proc/nonexistent"}, true},
      {"no such backend", {"GSETTINGS_BACKEND=no-such-backend", "XDG_RUNTIME_DIR=/proc/nonexistent",
                           "HOME=/proc/nonexistent"}, false},
      {"without HOME", {"GSETTINGS_BACKEND=dconf", "XDG_CACHE_HOME=/proc/nonexistent"}, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.path() + "/out" + std::to_string(n), err = dir.path() + "/err" + std::to_string(n);
    ++n;
    std::vector<std::string> env = c.env;
    env.push_back("ORVI_STDERR_CHILD=1");
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("XDG_DATA_HOME=" + dir.path());
    // Under a sanitizer the child reports as the parent does, but its exit is no leak check.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
    if (const char *ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    std::vector<char *> envp, argv;
    for (auto &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=DesktopSettingsChild.*";
    argv = {&self[0], &filter[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
    EXPECT_EQ(readFile(err), "");
    if (c.logs) {
      EXPECT_NE(readFile(out).find("logged: "), std::string::npos) << readFile(out);
    }
  }
}

}  // namespace
