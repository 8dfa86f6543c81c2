// Proxy resolution for WinHttpGetProxyForUrl: the script comes from the options' URL (http, https or a
// local file) or from WPAD detection by DNS, is fetched directly (no proxy) with this layer's own client,
// certificate checks on, bounded in size and time, and cached per URL for a few minutes; it runs in the PAC
// engine for the target. Called from any thread (the caller waits); the cache has its own leaf lock.
#pragma once

#include <string>

#include "winhttp.h"

namespace orvi_winhttp {

// The body of WinHttpGetProxyForUrl once the session handle has been checked: TRUE with *info filled
// (NO_PROXY when DIRECT comes first, else NAMED_PROXY with the usable proxies in order and a closing "DIRECT"
// when the script named one after them), else FALSE with the last error set.
BOOL resolveProxyForUrl(const std::string &url, const WINHTTP_AUTOPROXY_OPTIONS &options, WINHTTP_PROXY_INFO *info);

// Limits of one resolution.
struct AutoProxyLimits {
  DWORD fetchMs = 10000;          // one script download, connection included
  DWORD evaluateMs = 5000;        // one evaluation
  DWORD maxScriptBytes = 1u << 20;
  DWORD cacheMs = 5 * 60 * 1000;  // a fetched script is reused this long
  DWORD failureCacheMs = 30 * 1000;  // a failed download is not retried for this long
};

}  // namespace orvi_winhttp

#if defined(ORVI_TEST_HOOKS)
// Test-only: replace the limits (nullptr restores the defaults) and forget every cached script.
void OrviAutoProxyTestSetLimits(const orvi_winhttp::AutoProxyLimits *limits);
#endif
