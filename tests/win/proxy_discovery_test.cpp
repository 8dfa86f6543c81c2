// ctest-label: concurrency
// Proxy settings and discovery: ProxyConfig's rules, the WinINet path over a replaceable platform table
// (answers, detection and library failures, serialised library use), and requests that follow the user's
// settings from the environment or a PAC script's answer to a real proxy on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "RequestTestFixture.h"
#include "TestServer.h"
#include "OrviClock.h"
#include "WinInetUtils.h"
#include "Wpad.h"

using namespace reqtest;
using orvitest::RecordedRequest;
using orvitest::Response;
using orvitest::TestServer;

namespace {

class EnvGuard {
public:
    EnvGuard() {
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"}) {
            const char *value = getenv(name);
            if (value) _saved[name] = value;
            unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) unsetenv(name);
        for (const auto &s : _saved) setenv(s.first.c_str(), s.second.c_str(), 1);
    }
    void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

private:
    std::map<std::string, std::string> _saved;
};

// A scriptable stand-in for jsproxy.dll and WinINet's detection.
struct FakeInet {
    static FakeInet *current;
    std::atomic<int> loads{0};
    std::atomic<int> inSequence{0};
    std::atomic<int> overlaps{0};
    bool loadFails = false;
    std::string missingEntry;
    bool detectFails = true;
    std::string detected = "file:///tmp/detected.pac";
    bool initialiseFails = false;
    bool queryFails = false;
    bool deinitialiseFails = false;
    std::string answer = "DIRECT";
    std::string lastFileName;
    std::string lastUrl;
    std::string lastHost;
    std::mutex m;

    static void *load(const char16_t *) {
        ++current->loads;
        if (current->loadFails) {
            SetLastError(126);
            return nullptr;
        }
        return current;
    }
    static void *proc(void *, const char *name) {
        if (current->missingEntry == name) {
            SetLastError(127);
            return nullptr;
        }
        if (std::string(name) == "InternetInitializeAutoProxyDll") return reinterpret_cast<void *>(&initialise);
        if (std::string(name) == "InternetGetProxyInfo") return reinterpret_cast<void *>(&query);
        return reinterpret_cast<void *>(&deinitialise);
    }
    static BOOL detect(char *buffer, DWORD length, DWORD) {
        if (current->detectFails) {
            SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
            return FALSE;
        }
        snprintf(buffer, length, "%s", current->detected.c_str());
        return TRUE;
    }
    static BOOL initialise(DWORD, LPSTR fileName, LPSTR, void *, void *) {
        if (current->inSequence.fetch_add(1) != 0) ++current->overlaps;
        std::lock_guard<std::mutex> guard(current->m);
        current->lastFileName = fileName;
        return current->initialiseFails ? FALSE : TRUE;
    }
    static BOOL query(LPCSTR url, DWORD urlLength, LPSTR host, DWORD hostLength, LPSTR *answer, LPDWORD answerLength) {
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> guard(current->m);
            current->lastUrl.assign(url, urlLength);
            current->lastHost.assign(host, hostLength);
        }
        if (current->queryFails) return FALSE;
        const std::string &text = current->answer;
        char *copy = static_cast<char *>(GlobalAlloc(GMEM_FIXED, text.size() + 1));
        memcpy(copy, text.c_str(), text.size() + 1);
        *answer = copy;
        *answerLength = static_cast<DWORD>(text.size());
        return TRUE;
    }
    static BOOL deinitialise(LPSTR, DWORD) {
        current->inSequence.fetch_sub(1);
        return current->deinitialiseFails ? FALSE : TRUE;
    }
};
FakeInet *FakeInet::current = nullptr;

class ProxyDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        OrviWpadTestSetSearchDomain("");  // detection never asks a name server off the machine
        FakeInet::current = &fake;
        table = WinInetUtils::defaultInetPlatform();
        table.loadLibrary = &FakeInet::load;
        table.getProcAddress = &FakeInet::proc;
        table.detectAutoProxyUrl = &FakeInet::detect;
    }
    void install() { WinInetUtils::setInetPlatformForTest(&table); }
    void TearDown() override {
        WinInetUtils::setInetPlatformForTest(nullptr);
        FakeInet::current = nullptr;
        OrviWpadTestSetSearchDomain(nullptr);
    }
    FakeInet fake;
    InetPlatform table;
    EnvGuard env;
};

TEST(ProxyConfigRules, ServersAndCredentials) {
    ProxyConfig config;
    EXPECT_TRUE(config.isAutoDetectEnabled());
    EXPECT_FALSE(config.isUseCredentials());
    EXPECT_FALSE(config.setServerLists("", "bypass"));
    EXPECT_EQ("", config.getBypass());
    EXPECT_TRUE(config.setServerLists("proxy:8080", ""));
    EXPECT_EQ("proxy:8080", config.getServers());
    EXPECT_FALSE(config.setCredentials("", "pw"));
    EXPECT_EQ("", config.getPassword());
    // Credentials count only with the flag set and a user name stored.
    config.setUseCredentials(true);
    EXPECT_FALSE(config.hasCredentials());
    EXPECT_TRUE(config.setCredentials("user", ""));
    EXPECT_TRUE(config.hasCredentials());
    config.setUseCredentials(false);
    EXPECT_FALSE(config.hasCredentials());
    std::map<std::string, std::string> credentials;
    config.getCredentials(credentials);
    EXPECT_EQ((std::map<std::string, std::string>{{"user", ""}}), credentials);
}

TEST(ProxyAnswers, TheFirstUsableItemCounts) {
    struct Case {
        const char *answer;
        const char *proxy;
    } cases[] = {
        {"PROXY proxy.example:3128; DIRECT", "proxy.example:3128"},
        {"  PROXY    p:1  ", "p:1"},
        {"DIRECT", ""},
        {" DIRECT ; PROXY p:1", ""},
        {"SOCKS s:1080", ""},
        {"SOCKS s:1080; PROXY p:2", "p:2"},  // a SOCKS item is skipped, not taken for DIRECT
        {"SOCKS5 s:1; direct; PROXY p:3", ""},
        {"proxy p:1", "p:1"},  // keywords in any case
        {"Direct", ""},
        {"", ""},
        {";", ""},
        {"PROXY", ""},
        {"PROXY; PROXY q:4", "q:4"},
        {"DIRECTLY; PROXY r:5", "r:5"},
    };
    for (const Case &c : cases) {
        std::string proxy = "unchanged";
        WinInetUtils::parseProxyAnswer(c.answer, proxy);
        EXPECT_EQ(c.proxy, proxy) << "'" << c.answer << "'";
    }
}

TEST(ProxyTexts, ScriptUrlsAndLogTextsCarryNoSecrets) {
    struct Case {
        const char *in, *out;
    } scriptUrls[] = {
        {"https://www.example.com/private/path?token=1#f", "https://www.example.com/"},
        {"https://user:pw@www.example.com:8443/x", "https://www.example.com:8443/"},
        {"http://user:pw@www.example.com/x?q=1", "http://www.example.com/x?q=1"},
        {"http://www.example.com/x", "http://www.example.com/x"},
        {"not a url", "not a url"},
    };
    for (const Case &c : scriptUrls) EXPECT_EQ(c.out, WinInetUtils::scriptUrlFor(c.in)) << c.in;
    Case logTexts[] = {
        {"http://user:secret@proxy.example/p.pac", "http://proxy.example/p.pac"},
        {"http=alice:pw@p1:8080;https=bob:pw2@p2:8443", "http=p1:8080;https=p2:8443"},
        {"alice:pw@p1:8080", "p1:8080"},
        {"PROXY u:p@h:1; DIRECT", "PROXY h:1; DIRECT"},
        {"http://plain.example/x", "http://plain.example/x"},
    };
    for (const Case &c : logTexts) EXPECT_EQ(c.out, WinInetUtils::withoutCredentials(c.in)) << c.in;
}

TEST(ProxyConfigRules, DisabledDetectionIsRetriedAfterAnInterval) {
    struct Clock : OrviClock {
        uint64_t now = 1700000000000ULL;
        uint64_t currentTimeMillis() override { return now; }
    } clock;
    ProxyConfig config;
    config.setClock(&clock);
    config.setAutoDetectEnabled(false);
    EXPECT_FALSE(config.isAutoDetectEnabled());
    clock.now += ProxyConfig::kAutoDetectRetryMs - 1;
    EXPECT_FALSE(config.isAutoDetectEnabled());
    clock.now += 1;
    EXPECT_TRUE(config.isAutoDetectEnabled());
    // A new failure starts a new interval.
    config.setAutoDetectEnabled(false);
    EXPECT_FALSE(config.isAutoDetectEnabled());
    clock.now -= 1000;  // the clock was set back
    EXPECT_TRUE(config.isAutoDetectEnabled());
}

TEST(ProxyScriptPaths, FileUrlsBecomePathsAndOthersStay) {
    struct Case {
        const char *url;
        bool ok;
        const char *path;
    } cases[] = {
        {"file:///etc/proxy.pac", true, "/etc/proxy.pac"},
        {"file://localhost/etc/p%20q.pac", true, "/etc/p q.pac"},
        {"FILE:///tmp/x.pac", true, "/tmp/x.pac"},
        {"/etc/proxy.pac", true, "/etc/proxy.pac"},
        {"http://wpad.example/wpad.dat", true, "http://wpad.example/wpad.dat"},
        {"file://otherhost/share/x.pac", false, ""},
        {"file:///tmp/caf\xc3\xa9.pac", true, "/tmp/caf\xc3\xa9.pac"},  // UTF-8, not one character per byte
        {"file:///tmp/bad\xff.pac", false, ""},
    };
    for (const Case &c : cases) {
        std::string path;
        EXPECT_EQ(c.ok, WinInetUtils::pathFromUrl(c.url, path)) << c.url;
        if (c.ok) {
            EXPECT_EQ(c.path, path) << c.url;
        }
    }
}

TEST_F(ProxyDiscovery, TheDefaultPlatformRunsLocalScriptsWithThePacEngine) {
    WinInetUtils::setInetPlatformForTest(nullptr);
    EXPECT_TRUE(WinInetUtils::initInetAutoProxy());
    orvitest::TempDir dir;
    const std::string file = dir.path() + "/proxy.pac";
    std::ofstream(file) << "function FindProxyForURL(url, host) {"
                           "  if (url === 'https://t.example/' && host === 't.example') return 'socks x:1; proxy p.example:81';"
                           "  return 'DIRECT'; }";
    std::string proxy;
    EXPECT_TRUE(WinInetUtils::getProxyForPacFileInet("file://" + file, "https://u:pw@t.example/secret?k=1", "t.example",
                                                     proxy));
    EXPECT_EQ("p.example:81", proxy);
    EXPECT_TRUE(WinInetUtils::getProxyForPacFileInet(file, "http://t.example/", "t.example", proxy));
    EXPECT_EQ("", proxy);
    // A script that fails, a missing file, and detection without a search domain: nothing is resolved.
    std::ofstream(file, std::ios::trunc) << "function FindProxyForURL() { throw 1; }";
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet(file, "http://t.example/", "t.example", proxy));
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet(dir.path() + "/none.pac", "http://t.example/", "t.example", proxy));
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet("", "http://t.example/", "t.example", proxy));
}

TEST_F(ProxyDiscovery, LibraryLoadingRetriesOnlyAFailedLoad) {
    fake.loadFails = true;
    install();
    EXPECT_FALSE(WinInetUtils::initInetAutoProxy());
    EXPECT_FALSE(WinInetUtils::initInetAutoProxy());
    EXPECT_EQ(2, fake.loads.load());
    fake.loadFails = false;
    fake.missingEntry = "InternetGetProxyInfo";
    EXPECT_FALSE(WinInetUtils::initInetAutoProxy());
    EXPECT_FALSE(WinInetUtils::initInetAutoProxy());
    EXPECT_EQ(3, fake.loads.load());  // the module stays loaded: no further attempts
}

TEST_F(ProxyDiscovery, ScriptAnswersAndFailures) {
    install();
    std::string proxy;
    fake.answer = "PROXY cache.example:8080; DIRECT";
    EXPECT_TRUE(WinInetUtils::getProxyForPacFileInet("file:///tmp/a.pac", "http://t.example/x", "t.example", proxy));
    EXPECT_EQ("cache.example:8080", proxy);
    EXPECT_EQ("/tmp/a.pac", fake.lastFileName);
    EXPECT_EQ("http://t.example/x", fake.lastUrl);
    EXPECT_EQ("t.example", fake.lastHost);

    // An empty PAC URL asks detection: failure ends the attempt.
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet("", "http://t.example/x", "t.example", proxy));
    fake.detectFails = false;
    fake.answer = "DIRECT";
    EXPECT_TRUE(WinInetUtils::getProxyForPacFileInet("", "http://t.example/x", "t.example", proxy));
    EXPECT_EQ("", proxy);
    EXPECT_EQ("/tmp/detected.pac", fake.lastFileName);

    fake.initialiseFails = true;
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet("/a.pac", "http://t.example/", "t.example", proxy));
    fake.initialiseFails = false;
    fake.inSequence = 0;
    fake.queryFails = true;
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet("/a.pac", "http://t.example/", "t.example", proxy));
    fake.queryFails = false;
    fake.deinitialiseFails = true;
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet("/a.pac", "http://t.example/", "t.example", proxy));
}

TEST_F(ProxyDiscovery, TheLibrarySequenceRunsOneAtATime) {
    install();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j) {
                std::string proxy;
                WinInetUtils::getProxyForPacFileInet("/a.pac", "http://t.example/", "t.example", proxy);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, fake.overlaps.load());
}

TEST_F(ProxyDiscovery, FailedDetectionDisablesItAndAPacPathReEnablesNothingByItself) {
    Harness h;
    auto request = h.make(ORVI_HTTP_VERB_GET, "http://t.example/x", downloadToMemory);
    // WinHTTP detection is unavailable, and so is WinINet's on the default platform.
    EXPECT_TRUE(request->applyAutoDetectProxyAutoConfigSettings());
    EXPECT_FALSE(h.transfer->proxyConfig.isAutoDetectEnabled());

    h.transfer->proxyConfig.setAutoDetectEnabled(true);
    EXPECT_TRUE(request->applyProxyPacURL(""));  // nothing to do
    EXPECT_TRUE(h.transfer->proxyConfig.isAutoDetectEnabled());
    EXPECT_TRUE(request->applyProxyPacURL("file:///tmp/none.pac"));
    EXPECT_FALSE(h.transfer->proxyConfig.isAutoDetectEnabled());
}

TEST_F(ProxyDiscovery, AnHttpPacUrlThatWinHttpCannotApplyGoesToWinInetUnchanged) {
    install();
    Harness h;
    auto request = h.make(ORVI_HTTP_VERB_GET, "http://t.example/x", downloadToMemory);
    EXPECT_TRUE(request->applyProxyPacURL("http://127.0.0.1:1/proxy.pac"));
    EXPECT_EQ("http://127.0.0.1:1/proxy.pac", fake.lastFileName);
    EXPECT_TRUE(h.transfer->proxyConfig.isAutoDetectEnabled());
    // A plain path is the script's file name as it stands.
    EXPECT_TRUE(request->applyProxyPacURL("/etc/wpad.dat"));
    EXPECT_EQ("/etc/wpad.dat", fake.lastFileName);
}

// A request whose proxy step runs a PAC script instead of the user's settings.
class PacRequest : public WOrviRequest {
public:
    PacRequest(Harness &h, const std::string &url, std::string pac)
        : WOrviRequest(h.transfer.get(), ORVI_HTTP_VERB_GET, url, downloadToMemory, "", false, h.handler),
          _pac(std::move(pac)) {}
    bool applyProxy() override { return applyProxyPacURL(_pac); }

private:
    std::string _pac;
};

TEST_F(ProxyDiscovery, APacAnswerRoutesTheRequest) {
    install();
    TestServer proxy;
    proxy.setDefault([](const RecordedRequest &) { return Response::text(200, "via proxy"); });
    TestServer origin;
    origin.setDefault([](const RecordedRequest &) { return Response::text(200, "direct"); });
    struct Case {
        std::string answer;
        const char *body;
    } cases[] = {{"PROXY 127.0.0.1:" + std::to_string(proxy.port()) + "; DIRECT", "via proxy"},
                 {"DIRECT", "direct"},
                 {"SOCKS 127.0.0.1:1", "direct"}};
    for (const Case &c : cases) {
        fake.answer = c.answer;
        Harness h;
        PacRequest request(h, origin.url("/page"), "file:///tmp/p.pac");
        runWithTimeout(request);
        EXPECT_EQ(c.body, h.handler->body) << c.answer;
    }
    ASSERT_EQ(1u, proxy.requestCount());
    EXPECT_EQ(origin.url("/page"), proxy.requests()[0].target);
}

TEST_F(ProxyDiscovery, TheUsersManualListIsFollowed) {
    // The test server plays the proxy, so that the requests it receives show the proxy was used.
    TestServer proxy;
    proxy.setDefault([](const RecordedRequest &) { return Response::text(200, "via proxy"); });
    TestServer origin;
    origin.setDefault([](const RecordedRequest &) { return Response::text(200, "direct"); });
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char *name;
        const char *variable;
        std::string bypass;
        bool viaProxy;
    } cases[] = {{"no settings", nullptr, "", false},
                 {"proxy list", "http_proxy", "", true},
                 {"all_proxy", "all_proxy", "", true},
                 {"proxy list with bypass", "http_proxy", "127.0.0.1", false},
                 {"bypass of another host", "http_proxy", "other.example", true}};
    size_t proxied = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"http_proxy", "all_proxy", "no_proxy"}) unsetenv(name);
        if (c.variable) env.set(c.variable, "http://" + proxyAddress);
        if (!c.bypass.empty()) env.set("no_proxy", c.bypass);
        Harness h;
        h.transfer->proxyConfig.setAutoDetectEnabled(false);
        auto request = h.make(ORVI_HTTP_VERB_GET, origin.url("/p"), downloadToMemory);
        runWithTimeout(*request);
        EXPECT_EQ(c.viaProxy ? "via proxy" : "direct", h.handler->body);
        if (c.viaProxy) {
            ++proxied;
            ASSERT_EQ(proxied, proxy.requestCount());
            EXPECT_EQ(origin.url("/p"), proxy.requests().back().target);
            // A proxy list in the settings enables detection again.
            EXPECT_TRUE(h.transfer->proxyConfig.isAutoDetectEnabled());
        }
    }
    EXPECT_EQ(proxied, proxy.requestCount());
}

}  // namespace
