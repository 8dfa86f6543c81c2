// Proxy choice from WinHTTP proxy and bypass lists: "[scheme=][http://]host[:port]" entries, bypass globs
// and "<local>". Pure functions; called from any thread.
#include "WinHttpProxyChoice.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WinHttpText.h"

namespace orvi_winhttp {

namespace {

bool globMatch(const char *p, const char *s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return true;
      for (; *s; ++s)
        if (globMatch(p, s)) return true;
      return false;
    }
    if (!*s || std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*s)))
      return false;
  }
  return !*s;
}

std::vector<std::string> splitList(const std::string &s, const char *seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::strchr(seps, c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool bypassed(const std::string &bypass, const std::string &host, INTERNET_PORT port) {
  for (const auto &item : splitList(bypass, "; \t,")) {
    if (iequal(item, "<local>")) {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    std::string withPort = host + ":" + std::to_string(port);
    if (globMatch(item.c_str(), host.c_str()) || globMatch(item.c_str(), withPort.c_str())) return true;
    // "http://host" entries name the scheme too; match the host part.
    size_t sep = item.find("://");
    if (sep != std::string::npos && globMatch(item.c_str() + sep + 3, host.c_str())) return true;
  }
  return false;
}

}  // namespace

namespace {

// "[http://][user@]host[:port][/...]" -> host and port (80 when absent or not a port).
bool parseEntry(std::string chosen, std::string &host, INTERNET_PORT &port) {
  if (chosen.empty()) return false;
  size_t sep = chosen.find("://");
  if (sep != std::string::npos) chosen = chosen.substr(sep + 3);
  chosen = chosen.substr(0, chosen.find_first_of("/?#"));
  // User information (up to the last "@": a password may hold one) is never part of the name.
  const size_t at = chosen.rfind('@');
  if (at != std::string::npos) chosen = chosen.substr(at + 1);
  if (chosen.empty()) return false;
  port = INTERNET_DEFAULT_HTTP_PORT;
  size_t colon = chosen[0] == '[' ? chosen.find("]:") : chosen.rfind(':');
  if (colon != std::string::npos) {
    if (chosen[0] == '[') ++colon;
    std::string p = chosen.substr(colon + 1);
    if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long v = std::strtoul(p.c_str(), nullptr, 10);
      if (v > 0 && v <= 65535) port = static_cast<INTERNET_PORT>(v);
    }
    chosen = chosen.substr(0, colon);
  }
  if (chosen.size() > 2 && chosen.front() == '[' && chosen.back() == ']') chosen = chosen.substr(1, chosen.size() - 2);
  if (chosen.empty()) return false;
  host = chosen;
  return true;
}

const size_t kMaxRoutes = 8;

}  // namespace

// Picks the proxy for a target from a WinHTTP proxy list: "[scheme=][http://]host[:port]" entries.
bool chooseProxy(const std::string &list, const std::string &bypass, bool secure, const std::string &targetHost,
                 INTERNET_PORT targetPort, std::string &host, INTERNET_PORT &port) {
  std::vector<ProxyRoute> routes = proxyRoutes(list, bypass, secure, targetHost, targetPort);
  if (routes.empty() || routes[0].direct) return false;
  host = routes[0].host;
  port = routes[0].port;
  return true;
}

std::vector<ProxyRoute> proxyRoutes(const std::string &list, const std::string &bypass, bool secure,
                                    const std::string &targetHost, INTERNET_PORT targetPort) {
  std::vector<ProxyRoute> routes;
  if (!list.empty() && !bypassed(bypass, targetHost, targetPort)) {
    const std::string want = secure ? "https" : "http";
    std::string specific;
    std::vector<std::string> generic;
    for (const auto &item : splitList(list, "; \t")) {
      size_t eq = item.find('=');
      if (eq != std::string::npos) {
        if (lower(item.substr(0, eq)) == want && specific.empty()) specific = item.substr(eq + 1);
      } else if (generic.size() < kMaxRoutes) {
        generic.push_back(item);
      }
    }
    if (!specific.empty()) generic.assign(1, specific);
    for (const std::string &entry : generic) {
      ProxyRoute route;
      if (iequal(entry, "DIRECT")) {
        routes.push_back(route);
      } else if (parseEntry(entry, route.host, route.port)) {
        route.direct = false;
        routes.push_back(route);
      }
    }
  }
  if (routes.empty()) routes.push_back(ProxyRoute());
  return routes;
}

}  // namespace orvi_winhttp
