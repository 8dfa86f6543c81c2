#include "DesktopProxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <arpa/inet.h>
#include <gio/gsettingsbackend.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>


namespace orvi_pac {

namespace {

const char kSchema[] = "org.gnome.system.proxy";
const size_t kMaxText = 8192;
const size_t kMaxEntries = 256;

// Null becomes an empty string and longer text is cut at kMaxText bytes; strnlen keeps the scan
// itself within that bound.
std::string boundedText(const gchar *text) { return text ? std::string(text, strnlen(text, kMaxText)) : std::string(); }

std::string stringKey(GSettings *settings, GSettingsSchema *schema, const char *key) {
  if (!g_settings_schema_has_key(schema, key)) return std::string();
  gchar *value = g_settings_get_string(settings, key);
  std::string out = boundedText(value);
  g_free(value);
  return out;
}

// A child schema's settings (http, https), or nullptr when the schema has no such child.
GSettings *childSettings(GSettings *parent, GSettingsSchema *parentSchema, const char *child) {
  // g_settings_get_child also aborts on an unknown name, so the list of children is searched
  // first. The caller owns the reference returned.
  gchar **children = g_settings_schema_list_children(parentSchema);
  bool hasChild = false;
  for (gchar **c = children; c && *c; ++c) hasChild = hasChild || std::strcmp(*c, child) == 0;
  g_strfreev(children);
  return hasChild ? g_settings_get_child(parent, child) : nullptr;
}

// "host:port" of a child's settings, "" when it names no host.
std::string hostPort(GSettings *settings) {
  if (!settings) return std::string();
  std::string out;
  GSettingsSchema *childSchema = nullptr;
  // g_object_get hands over a reference to the schema, which has to be released below.
  g_object_get(settings, "settings-schema", &childSchema, nullptr);
  if (childSchema) {
    std::string host = stringKey(settings, childSchema, "host");
    while (!host.empty() && (host.back() == ' ' || host.back() == '/')) host.pop_back();
    const bool valid = !host.empty() && host.find_first_of(" \t;=@/") == std::string::npos;
    if (valid && g_settings_schema_has_key(childSchema, "port")) {
      const int port = g_settings_get_int(settings, "port");
      // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1" with
      // port 3128 gives "[::1]:3128". A port outside 1 to 65535 is replaced by 8080.
      const bool bracket = host.find(':') != std::string::npos && host[0] != '[';
      out = (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port > 0 && port <= 65535 ? port : 8080);
    }
    g_settings_schema_unref(childSchema);
  }
  return out;
}

bool boolKey(GSettings *settings, GSettingsSchema *schema, const char *key) {
  return g_settings_schema_has_key(schema, key) && g_settings_get_boolean(settings, key);
}

}  // namespace

namespace {

// An IPv4 or IPv6 literal (brackets dropped), or "" when text is none.
std::string ipLiteral(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1) return text;
  return std::string();
}

}  // namespace

std::string bypassFromIgnoreHosts(const char *const *hosts, size_t count) {
  std::string out;
  auto add = [&out](const std::string &entry) {
    if (!out.empty()) out += ";";
    out += entry;
  };
  for (size_t i = 0; i < count && i < kMaxEntries; ++i) {
    if (!hosts[i]) break;
    std::string item = boundedText(hosts[i]);
    const size_t blank = item.find_first_not_of(" \t");
    item = blank == std::string::npos ? std::string() : item.substr(blank);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (item.empty() || item.find_first_of(";, \t") != std::string::npos) continue;
    if (item == "*") {
      add(item);  // everything
      continue;
    }
    const size_t slash = item.find('/');
    if (slash != std::string::npos) {
      // An address block: kept for the bypass matcher, which compares IP targets against it.
      const std::string network = ipLiteral(item.substr(0, slash));
      const std::string bits = item.substr(slash + 1);
      if (network.empty() || bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const unsigned long prefix = std::strtoul(bits.c_str(), nullptr, 10);
      if (prefix > (network.find(':') == std::string::npos ? 32u : 128u)) continue;
      add(network + "/" + bits);
      continue;
    }
    const std::string ip = ipLiteral(item);
    if (!ip.empty()) {
      add(ip);
      continue;
    }
    // "example.com", ".example.com" and "*.example.com" all cover the name and every name below it.
    std::string name = item;
    if (name.compare(0, 2, "*.") == 0) {
      name = name.substr(2);
    } else if (name[0] == '.') {
      name = name.substr(1);
    }
    if (name.empty()) continue;
    if (name.find('*') != std::string::npos) {
      add(name);  // another pattern: matched as it is
      continue;
    }
    add(name);
    add("*." + name);
  }
  return out;
}

namespace {

// One settings object for the process, made at the first read and never freed: making one per read would
// subscribe to the backend (a D-Bus call with dconf) every time. GSettings objects are not meant for
// concurrent use, so every read holds g_settingsLock (a leaf lock).
std::mutex g_settingsLock;
bool g_looked = false;
GSettingsSchema *g_schema = nullptr;
GSettings *g_settings = nullptr;
GSettings *g_http = nullptr;
GSettings *g_https = nullptr;

std::atomic<void (*)(const char *)> g_sink{nullptr};

void diagnostic(const std::string &line) {
  if (auto sink = g_sink.load()) sink(line.c_str());
}

void glibMessage(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer) {
  diagnostic(boundedText(domain) + ": " + std::string(message ? message : "", message ? strnlen(message, 1024) : 0));
}

// While it lives, what GLib and dconf log goes to the sink instead of their default handler (stderr).
class CapturedMessages {
 public:
  CapturedMessages() {
    for (size_t i = 0; i < kDomains; ++i)
      ids_[i] = g_log_set_handler(domains_[i],
                                  static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                  glibMessage, nullptr);
  }
  ~CapturedMessages() {
    for (size_t i = 0; i < kDomains; ++i) g_log_remove_handler(domains_[i], ids_[i]);
  }
  CapturedMessages(const CapturedMessages &) = delete;
  CapturedMessages &operator=(const CapturedMessages &) = delete;

 private:
  static const size_t kDomains = 4;
  const char *domains_[kDomains] = {"dconf", "GLib", "GLib-GIO", "GLib-GObject"};
  guint ids_[kDomains] = {};
};

// Whether the backend can serve reads without failing on every one: GLib's null backend holds nothing, and
// dconf needs its folder under the user's runtime folder (it creates it at the first read).
bool backendUsable(GSettingsBackend *backend) {
  const std::string type = G_OBJECT_TYPE_NAME(backend);
  if (type == "GNullSettingsBackend") return false;
  if (type != "DConfSettingsBackend") return true;
  const gchar *runtime = g_get_user_runtime_dir();
  if (!runtime || !*runtime) return false;
  const std::string folder = std::string(runtime) + "/dconf";
  if (access(folder.c_str(), F_OK) == 0) return access(folder.c_str(), R_OK | W_OK | X_OK) == 0;
  return access(runtime, W_OK | X_OK) == 0;
}

}  // namespace

void setDiagnosticSink(void (*sink)(const char *line)) { g_sink = sink; }

bool readDesktopProxySettings(DesktopProxySettings &out) {
  out = DesktopProxySettings();
  std::lock_guard<std::mutex> guard(g_settingsLock);
  CapturedMessages captured;
  if (!g_looked) {
    g_looked = true;
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    g_schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    GSettingsBackend *backend = g_schema ? g_settings_backend_get_default() : nullptr;
    if (backend && !backendUsable(backend)) {
      diagnostic(std::string("desktop proxy settings not read: the ") + G_OBJECT_TYPE_NAME(backend) +
                 " settings backend cannot work here");
    } else if (backend) {
      g_settings = g_settings_new_full(g_schema, backend, nullptr);
      g_http = childSettings(g_settings, g_schema, "http");
      g_https = childSettings(g_settings, g_schema, "https");
    }
    if (backend) g_object_unref(backend);
  }
  if (!g_settings) return false;
  GSettings *settings = g_settings;
  GSettingsSchema *schema = g_schema;
  bool found = false;
  const std::string mode = stringKey(settings, schema, "mode");
  if (mode == "auto") {
    out.autoConfigUrl = stringKey(settings, schema, "autoconfig-url");
    out.autoDetect = out.autoConfigUrl.empty();
    found = true;
  } else if (mode == "manual") {
    const std::string http = hostPort(g_http);
    std::string https = hostPort(g_https);
    if (https.empty() && boolKey(settings, schema, "use-same-proxy")) https = http;
    if (!http.empty() && http == https) {
      out.proxy = http;
    } else {
      if (!http.empty()) out.proxy = "http=" + http;
      if (!https.empty()) out.proxy += (out.proxy.empty() ? "" : ";") + std::string("https=") + https;
    }
    if (!out.proxy.empty() && g_settings_schema_has_key(schema, "ignore-hosts")) {
      gchar **hosts = g_settings_get_strv(settings, "ignore-hosts");
      out.bypass = bypassFromIgnoreHosts(hosts, hosts ? g_strv_length(hosts) : 0);
      g_strfreev(hosts);
    }
    found = !out.proxy.empty();
  }
  if (!found) out = DesktopProxySettings();
  return found;
}

}  // namespace orvi_pac
