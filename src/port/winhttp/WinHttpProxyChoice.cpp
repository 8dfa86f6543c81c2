// Proxy choice from WinHTTP proxy and bypass lists: "[scheme=][http://]host[:port]" entries, bypass globs,
// "<local>", IP literals and address blocks ("10.0.0.0/8", "::1/128"). Pure functions; called from any thread.
#include "WinHttpProxyChoice.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WinHttpText.h"

namespace orvi_winhttp {

namespace {

// Compares whole strings without regard to ASCII case; `*` stands for any run of characters, even
// an empty one, and is the only wildcard. "*.corp.test" matches "a.corp.test" but not "corp.test",
// because the dot is literal.
bool globMatch(const char *p, const char *s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return true;
      // Tries the rest of the pattern at every remaining position. The empty tail needs no try:
      // the pattern still holds a literal here, which needs a character to match.
      for (; *s; ++s)
        if (globMatch(p, s)) return true;
      return false;
    }
    // The casts matter: `tolower` is undefined for negative values, which a plain `char` above 127
    // can give.
    if (!*s || std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*s)))
      return false;
  }
  return !*s;
}

std::vector<std::string> splitList(const std::string &s, const char *seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    // `strchr` also finds the terminating NUL, so a NUL inside the string separates items as well.
    // Empty items are dropped: "a;;b" gives two.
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

// An IP literal, bracketed or not: its family and its bytes in network order.
bool parseIp(std::string text, int &family, unsigned char (&bytes)[16]) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // An IPv4 address fills just the first 4 of the 16 bytes and leaves the rest unset, so callers
  // must compare by family.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

// "network/bits" (IPv4 or IPv6): whether the address lies in that block.
bool inBlock(const std::string &item, int family, const unsigned char *address) {
  // The caller has already checked that the item holds a slash.
  const size_t slash = item.find('/');
  const std::string bits = item.substr(slash + 1);
  // Digits only, since `strtoul` would accept signs and leading blanks; three digits are enough
  // for 128.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  int blockFamily = 0;
  unsigned char network[16];
  if (!parseIp(item.substr(0, slash), blockFamily, network) || blockFamily != family) return false;
  const unsigned prefix = static_cast<unsigned>(std::strtoul(bits.c_str(), nullptr, 10));
  // This bound keeps the index `i / 8` below inside the 4 or 16 bytes of the family.
  if (prefix > (family == AF_INET ? 32u : 128u)) return false;
  for (unsigned i = 0; i < prefix; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((network[i / 8] & mask) != (address[i / 8] & mask)) return false;
  }
  return true;
}

bool bypassed(const std::string &bypass, const std::string &host, INTERNET_PORT port) {
  int family = 0;
  unsigned char address[16];
  const bool ip = parseIp(host, family, address);
  for (const auto &item : splitList(bypass, "; \t,")) {
    if (iequal(item, "<local>")) {
      // The colon test keeps IPv6 literals such as "::1", which have no dot, from counting as
      // local names.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    // Address blocks and IP literals match IP targets by value ("::1" is "[0::1]"); names are never resolved.
    if (item.find('/') != std::string::npos && item.find("://") == std::string::npos) {
      if (ip && inBlock(item, family, address)) return true;
      continue;
    }
    int itemFamily = 0;
    unsigned char itemAddress[16];
    if (parseIp(item, itemFamily, itemAddress)) {
      if (ip && itemFamily == family && std::memcmp(itemAddress, address, family == AF_INET ? 4 : 16) == 0) return true;
      continue;
    }
    std::string withPort = host + ":" + std::to_string(port);
    // The second form lets an entry name a port: "*:8080" bypasses every host on that port.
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
  // Cut before the "@" search, so that an "@" in a path is not taken for the end of user
  // information.
  chosen = chosen.substr(0, chosen.find_first_of("/?#"));
  // User information (up to the last "@": a password may hold one) is never part of the name.
  const size_t at = chosen.rfind('@');
  if (at != std::string::npos) chosen = chosen.substr(at + 1);
  if (chosen.empty()) return false;
  port = INTERNET_DEFAULT_HTTP_PORT;
  size_t colon = chosen[0] == '[' ? chosen.find("]:") : chosen.rfind(':');
  if (colon != std::string::npos) {
    // Steps from "]" to the ":". For "[::1]:3128", `find` gives 4 and this makes it 5, so the port
    // reads 3128 and the host keeps its closing bracket for the stripping below.
    if (chosen[0] == '[') ++colon;
    std::string p = chosen.substr(colon + 1);
    // Five digits at most, so the conversion cannot overflow; 99999 still fails the range check
    // and leaves port 80.
    if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long v = std::strtoul(p.c_str(), nullptr, 10);
      if (v > 0 && v <= 65535) port = static_cast<INTERNET_PORT>(v);
    }
    chosen = chosen.substr(0, colon);
  }
  if (chosen.size() > 2 && chosen.front() == '[' && chosen.back() == ']') chosen = chosen.substr(1, chosen.size() - 2);
  // An entry such as ":8080" has no host left and is refused.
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
  // Just the first route counts here: "DIRECT;proxy:8080" gives false, and `host` and `port` stay
  // untouched.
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
        // The first non-empty entry for the scheme wins; entries for other schemes are ignored.
        if (lower(item.substr(0, eq)) == want && specific.empty()) specific = item.substr(eq + 1);
      } else if (generic.size() < kMaxRoutes) {
        generic.push_back(item);
      }
    }
    // With "http=a:1;https=b:2;c:3", a secure target gets b:2 alone and c:3 is no fallback.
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
