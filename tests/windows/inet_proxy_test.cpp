// The WinINet branch of proxy discovery under Wine, with Wine's jsproxy.dll and WinINet: a proxy script
// served by the test server runs from a local file (named by a file URL or a path) and names the proxy
// that a second test server plays; detection that finds no script fails cleanly. (Wine's WinHTTP takes a proxy from the session only, not from a request handle, so a download
// through the engine cannot follow the script here.)
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "S3Server.h"
#include "TestServer.h"
#include "WinInetUtils.h"

namespace {

using orvitest::RecordedRequest;
using orvitest::Response;

const char kTarget[] = "orvi-through-proxy.invalid";

// The script names the proxy for the one target host and sends everything else direct.
std::string scriptNaming(uint16_t proxyPort) {
    return std::string("function FindProxyForURL(url, host) {\n  if (host == \"") + kTarget +
           "\") return \"PROXY 127.0.0.1:" + std::to_string(proxyPort) + "; DIRECT\";\n  return \"DIRECT\";\n}\n";
}

class InetProxy : public ::testing::Test {
protected:
    void SetUp() override {
        origin.route("/proxy.pac", [this](const RecordedRequest &) {
            return Response::text(200, scriptNaming(proxy.port()), "application/x-ns-proxy-autoconfig");
        });
        // The script as the origin serves it, in a local file (jsproxy.dll runs files only).
        orvitest::HttpExchange script = orvitest::httpExchange(origin.port(), "GET", "/proxy.pac");
        ASSERT_TRUE(script.ok && script.status == 200) << script.error;
        scriptPath = dir.path() + "/proxy.pac";
        std::ofstream(scriptPath, std::ios::binary) << script.body;
#if defined(_WIN32)
        for (char &c : scriptPath)
            if (c == '/') c = '\\';
        scriptUrl = "file:///" + dir.path() + "/proxy.pac";
#else
        scriptUrl = "file://" + dir.path() + "/proxy.pac";
#endif
    }
    void TearDown() override { WinInetUtils::setInetPlatformForTest(nullptr); }

    orvitest::TestServer proxy;   // plays the proxy the script names
    orvitest::TestServer origin;  // serves the script
    orvitest::TempDir dir;
    std::string scriptPath, scriptUrl;
};

TEST_F(InetProxy, TheAutoProxyLibraryRunsTheScriptFromAFile) {
    ASSERT_TRUE(WinInetUtils::initInetAutoProxy()) << "jsproxy.dll and its three entry points";
    struct Case {
        const char *location;
        std::string url, host, expected;
    } cases[] = {
        {"file URL", "http://" + std::string(kTarget) + "/file", kTarget, "127.0.0.1:" + std::to_string(proxy.port())},
        {"file URL, another host", "http://elsewhere.invalid/file", "elsewhere.invalid", ""},
        {"plain path", "http://" + std::string(kTarget) + "/file", kTarget, "127.0.0.1:" + std::to_string(proxy.port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        const std::string location = std::string(c.location) == "plain path" ? scriptPath : scriptUrl;
        std::string found = "unchanged";
        ASSERT_TRUE(WinInetUtils::getProxyForPacFileInet(location, c.url, c.host, found));
        EXPECT_EQ(c.expected, found);
    }
    // A script location that is no file fails in the library and resolves nothing.
    std::string found = "unchanged";
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet(dir.path() + "/missing.pac", "http://a.invalid/", "a.invalid",
                                                      found));
    EXPECT_EQ("unchanged", found);
}

TEST_F(InetProxy, DetectionWithoutAScriptResolvesNothing) {
    std::string found = "unchanged";
    EXPECT_FALSE(WinInetUtils::getProxyForPacFileInet("", "http://a.invalid/", "a.invalid", found));
    EXPECT_EQ("unchanged", found);
}

}  // namespace
