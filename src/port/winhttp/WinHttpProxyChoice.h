// Proxy choice from WinHTTP proxy and bypass lists. Pure functions; called from any thread.
#pragma once

#include <string>
#include <vector>

#include "winhttp.h"

namespace orvi_winhttp {

// Picks the proxy for a target from a WinHTTP proxy list: "[scheme=][http://]host[:port]" entries, unless
// the bypass list names the target. False when no proxy applies.
bool chooseProxy(const std::string &list, const std::string &bypass, bool secure, const std::string &targetHost,
                 INTERNET_PORT targetPort, std::string &host, INTERNET_PORT &port);

// One way to reach a target: directly, or through the proxy host and port.
struct ProxyRoute {
  bool direct = true;
  std::string host;
  INTERNET_PORT port = 0;
};

// The routes to try in order when one cannot be connected: the target's scheme-specific entry alone, else
// every generic entry in order, where a "DIRECT" entry (any case) is a direct connection. An empty
// list, a bypassed target or a list with nothing usable gives one direct route. At most 8 routes.
std::vector<ProxyRoute> proxyRoutes(const std::string &list, const std::string &bypass, bool secure,
                                    const std::string &targetHost, INTERNET_PORT targetPort);

}  // namespace orvi_winhttp
