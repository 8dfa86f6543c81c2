// The desktop's proxy settings (GNOME's org.gnome.system.proxy through GSettings, with the keyfile backend
// in a temporary XDG_CONFIG_HOME) as WinHttpGetIEProxyConfigForCurrentUser reports them, and the
// environment's precedence over them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "DesktopProxy.h"
#include "TestServer.h"
#include "WinHttpProxyChoice.h"
#include "winhttp.h"

namespace {

// GIO picks its settings backend once per process: set it up before anything else runs.
orvitest::TempDir configHomeDir;  // removed at exit
const orvitest::TempDir *configHome = []() {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", configHomeDir.path().c_str(), 1);
  return &configHomeDir;
}();

bool schemaInstalled() {
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

std::string utf8(const WCHAR *text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

struct Snapshot {
  bool autoDetect;
  std::string url, proxy, bypass;
};

Snapshot current() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  EXPECT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  Snapshot s{config.fAutoDetect != FALSE, utf8(config.lpszAutoConfigUrl), utf8(config.lpszProxy),
             utf8(config.lpszProxyBypass)};
  GlobalFree(config.lpszAutoConfigUrl);
  GlobalFree(config.lpszProxy);
  GlobalFree(config.lpszProxyBypass);
  return s;
}

class DesktopProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY",
                             "NO_PROXY"})
      unsetenv(name);
    if (!schemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    root = g_settings_new("org.gnome.system.proxy");
    http = g_settings_get_child(root, "http");
    https = g_settings_get_child(root, "https");
    g_settings_reset(root, "mode");
    g_settings_reset(root, "autoconfig-url");
    g_settings_reset(root, "ignore-hosts");
    g_settings_reset(root, "use-same-proxy");
    for (GSettings *s : {http, https}) {
      g_settings_reset(s, "host");
      g_settings_reset(s, "port");
    }
  }
  void TearDown() override {
    for (GSettings *s : {http, https, root})
      if (s) g_object_unref(s);
    unsetenv("http_proxy");
  }
  void mode(const char *m) { g_settings_set_string(root, "mode", m); }
  void server(GSettings *s, const char *host, int port) {
    g_settings_set_string(s, "host", host);
    g_settings_set_int(s, "port", port);
  }
  GSettings *root = nullptr, *http = nullptr, *https = nullptr;
};

TEST_F(DesktopProxy, ModesMapOntoTheCurrentUserConfiguration) {
  Snapshot s = current();
  EXPECT_FALSE(s.autoDetect);
  EXPECT_EQ(s.url + s.proxy + s.bypass, "");  // "none" by default

  mode("auto");
  s = current();
  EXPECT_TRUE(s.autoDetect);
  EXPECT_EQ(s.url, "");

  g_settings_set_string(root, "autoconfig-url", "http://127.0.0.1:8080/proxy.pac");
  s = current();
  EXPECT_FALSE(s.autoDetect);
  EXPECT_EQ(s.url, "http://127.0.0.1:8080/proxy.pac");
  EXPECT_EQ(s.proxy, "");

  mode("manual");
  g_settings_set_boolean(root, "use-same-proxy", FALSE);
  server(http, "proxy.example.com", 3128);
  const char *ignore[] = {"localhost", "127.0.0.0/8", "::1", ".corp.example.com", "*.lan", "10.1.0.0/12",
                          "192.168.1.7/32", nullptr};
  g_settings_set_strv(root, "ignore-hosts", ignore);
  s = current();
  EXPECT_FALSE(s.autoDetect);
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.proxy, "http=proxy.example.com:3128");
  EXPECT_EQ(s.bypass,
            "localhost;*.localhost;127.0.0.0/8;::1;corp.example.com;*.corp.example.com;lan;*.lan;10.1.0.0/12;"
            "192.168.1.7/32");
  // The same matching as no_proxy: names with everything below them, address blocks, IPv6 literals.
  for (const char *host : {"corp.example.com", "a.corp.example.com", "127.9.9.9", "::1", "10.15.0.1", "192.168.1.7"})
    EXPECT_TRUE(orvi_winhttp::proxyRoutes(s.proxy, s.bypass, false, host, 80)[0].direct) << host;
  for (const char *host : {"example.com", "10.16.0.1", "192.168.1.8", "::2"})
    EXPECT_FALSE(orvi_winhttp::proxyRoutes(s.proxy, s.bypass, false, host, 80)[0].direct) << host;

  g_settings_set_boolean(root, "use-same-proxy", TRUE);
  EXPECT_EQ(current().proxy, "proxy.example.com:3128");
  server(https, "secure.example.com", 443);
  EXPECT_EQ(current().proxy, "http=proxy.example.com:3128;https=secure.example.com:443");

  server(http, "", 0);
  server(https, "", 0);
  s = current();
  EXPECT_EQ(s.proxy + s.bypass, "");  // manual without a server is no proxy

  // The keyfile backend really wrote where the test pointed it.
  g_settings_sync();
  struct stat st{};
  EXPECT_EQ(stat((configHome->path() + "/glib-2.0/settings/keyfile").c_str(), &st), 0);
}

TEST_F(DesktopProxy, TheEnvironmentWins) {
  mode("auto");
  g_settings_set_string(root, "autoconfig-url", "http://127.0.0.1:8080/proxy.pac");
  setenv("http_proxy", "http://user:secret@envproxy:3128", 1);
  Snapshot s = current();
  EXPECT_FALSE(s.autoDetect);
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.proxy, "http=envproxy:3128");
  unsetenv("http_proxy");
  EXPECT_EQ(current().url, "http://127.0.0.1:8080/proxy.pac");
}

}  // namespace
