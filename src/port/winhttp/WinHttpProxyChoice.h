// Proxy choice from WinHTTP proxy and bypass lists. Pure functions; called from any thread.
#pragma once

#include <string>

#include "winhttp.h"

namespace orvi_winhttp {

// Picks the proxy for a target from a WinHTTP proxy list: "[scheme=][http://]host[:port]" entries, unless
// the bypass list names the target. False when no proxy applies.
bool chooseProxy(const std::string &list, const std::string &bypass, bool secure, const std::string &targetHost,
                 INTERNET_PORT targetPort, std::string &host, INTERNET_PORT &port);

}  // namespace orvi_winhttp
