// WOrviRequest, proxies (worker thread, during set-up): system, auto-detected, PAC and manual
// configuration and discovery.
#include "WOrviRequest.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "ProxyConfig.h"
#include "SharedConnection.h"
#include "Transfer.h"
#include "WinInetUtils.h"
#include "WOrviRequestInternal.h"

using namespace worvi_request;

namespace {

std::string utf8(LPCWSTR text) {
    std::string out;
    if (!text) return out;
    size_t length = 0;
    // Texts from the platform are bounded like every outside text.
    while (length < (1u << 20) && text[length] != WCHAR()) ++length;
    WinORVIUtils::utf8StringFromWideString(WideString(text, length), out);
    return out;
}

#if !defined(_WIN32)
// What the desktop's settings libraries say while the user's proxy settings are read is orvi's to log.
void logDesktopDiagnostic(const char *line) {
    ORVI_LOG(ORVI_LOG_DEBUG, "WOrviRequest::applySystemProxyConfigSettings", "Desktop settings: %s", line);
}

void routeDesktopDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] { OrviPortSetDiagnosticSink(&logDesktopDiagnostic); });
}
#endif

// Proxy lists as WinHTTP reads them: "[scheme=][http://][user@]host[:port]" entries, at most kMaxProxies.
const size_t kMaxProxies = 8;

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> splitList(const std::string &text, const char *separators) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (std::strchr(separators, c)) {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// "host:port" of a list entry (port 80 when absent), without user information; empty for DIRECT or junk.
std::string shownProxy(std::string entry) {
    const size_t sep = entry.find("://");
    if (sep != std::string::npos) entry = entry.substr(sep + 3);
    entry = entry.substr(0, entry.find_first_of("/?#"));
    const size_t at = entry.rfind('@');
    if (at != std::string::npos) entry = entry.substr(at + 1);
    if (entry.empty() || lower(entry) == "direct") return std::string();
    const size_t colon = entry[0] == '[' ? entry.find("]:") : entry.rfind(':');
    if (colon == std::string::npos) return entry + ":80";
    const size_t digits = colon + (entry[0] == '[' ? 2 : 1);
    const std::string port = entry.substr(digits);
    if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::string();
    return entry;
}

bool looksLikeAddress(const std::string &text) {
    return !text.empty() && (text.find(':') != std::string::npos || text.find('[') != std::string::npos ||
                             text.find_first_not_of("0123456789.") == std::string::npos);
}

// Whether a bypass list could cover the host (lower case). In doubt the answer is yes: a failure is then
// reported as the server's, which it may be.
bool mayBypass(const std::string &bypass, const std::string &host) {
    for (std::string item : splitList(lower(bypass), "; \t,")) {
        if (item == "<local>") {
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
            continue;
        }
        const size_t sep = item.find("://");
        if (sep != std::string::npos) item = item.substr(sep + 3);
        if (item.find('/') != std::string::npos && !looksLikeAddress(host)) continue;  // blocks hold addresses
        if (item.find_first_of("*?/") != std::string::npos) {
            // Globs and address blocks: only a plain "*.suffix" or ".suffix" is read here.
            const size_t start = item.compare(0, 2, "*.") == 0 ? 1 : 0;
            const std::string suffix = item.substr(start);
            if (suffix.size() < 2 || suffix[0] != '.' || suffix.find_first_of("*?/[]:", 1) != std::string::npos)
                return true;
            if (host == suffix.substr(1) ||
                (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
                return true;
            continue;
        }
        if (looksLikeAddress(item) || looksLikeAddress(host)) {
            if (looksLikeAddress(item) && looksLikeAddress(host)) return true;  // forms of one address vary
            continue;
        }
        const size_t colon = item.find(':');
        if (colon != std::string::npos) item = item.substr(0, colon);
        if (!item.empty() && item[0] == '.') item = item.substr(1);
        if (item.empty()) continue;
        if (host == item ||
            (host.size() > item.size() && host.compare(host.size() - item.size() - 1, item.size() + 1, "." + item) == 0))
            return true;
    }
    return false;
}

// Both strings must come from GlobalAlloc, as those of WinHttpGetProxyForUrl and
// getProxyInfoFromInet do. The record in applyProxyManualConfig points into local strings and must
// not be passed here.
void freeProxyRecord(WINHTTP_PROXY_INFO &record) {
    if (record.lpszProxy) GlobalFree(record.lpszProxy);
    if (record.lpszProxyBypass) GlobalFree(record.lpszProxyBypass);
    record.lpszProxy = nullptr;
    record.lpszProxyBypass = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Proxy (worker thread, during set-up)

std::string WOrviRequest::proxyTargetUrl() const { return _retryUrl.empty() ? _url : _retryUrl; }

HINTERNET WOrviRequest::sessionHandle() {
    SharedConnection *connection = _transfer->getConnection();
    return connection ? connection->getSession() : nullptr;
}

void WOrviRequest::applyProxyRecord(WINHTTP_PROXY_INFO &record) {
    // A proxy that cannot be set leaves the session's default behaviour; either way the settings were resolved.
    if (WinHttpSetOption(_requestHandle, WINHTTP_OPTION_PROXY, &record, sizeof(record)) &&
        record.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        _proxyList = utf8(record.lpszProxy);
        _proxyBypass = utf8(record.lpszProxyBypass);
    }
    _proxyApplied = true;
}

std::string WOrviRequest::proxiesOfFailedConnect() const {
    if (_proxyList.empty()) return std::string();
    std::string scheme, host, path, extraInfo;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(proxyTargetUrl(), scheme, host, port, path, extraInfo)) return std::string();
    if (mayBypass(_proxyBypass, lower(host))) return std::string();
    const std::string want = lower(scheme);
    std::vector<std::string> generic;
    std::string specific;
    for (const std::string &item : splitList(_proxyList, "; \t")) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            if (generic.size() < kMaxProxies) generic.push_back(item);
        } else if (specific.empty() && lower(item.substr(0, eq)) == want) {
            specific = item.substr(eq + 1);
        }
    }
    if (!specific.empty()) generic.assign(1, specific);
    std::string shown;
    for (const std::string &entry : generic) {
        const std::string proxy = shownProxy(entry);
        if (proxy.empty()) return std::string();  // DIRECT or unreadable: the failure may be the server's
        shown += (shown.empty() ? "" : ", ") + proxy;
    }
    return shown;
}

bool WOrviRequest::applyProxy() { return applySystemProxyConfigSettings(); }

bool WOrviRequest::applySystemProxyConfigSettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings;
    memset(&settings, 0, sizeof(settings));
#if !defined(_WIN32)
    routeDesktopDiagnostics();
#endif
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applySystemProxyConfigSettings",
                     "Failed to get system proxy configuration", GetLastError());
        return true;
    }
    bool result = true;
    ProxyConfig *engineConfig = _transfer->getProxyConfig();
    const std::string pacUrl = utf8(settings.lpszAutoConfigUrl);
    const std::string proxyList = utf8(settings.lpszProxy);
    const std::string bypassList = utf8(settings.lpszProxyBypass);
    _proxyApplied = false;
    _proxyList.clear();
    _proxyBypass.clear();
    if (settings.fAutoDetect && engineConfig && engineConfig->isAutoDetectEnabled())
        result = applyAutoDetectProxyAutoConfigSettings();
    // Detection that is off, switched off or without an answer falls through to the script, then to the
    // list. The switch is turned on again only by settings that do not ask for detection: otherwise its
    // retry interval decides when detection is tried again.
    if (!_proxyApplied && !pacUrl.empty()) {
        result = applyProxyPacURL(pacUrl);
        if (engineConfig && !settings.fAutoDetect) engineConfig->setAutoDetectEnabled(true);
    }
    if (!_proxyApplied && !proxyList.empty()) {
        ProxyConfig manual;
        if (manual.setServerLists(proxyList, bypassList)) result = applyProxyManualConfig(manual);
        if (engineConfig && !settings.fAutoDetect) engineConfig->setAutoDetectEnabled(true);
    }
    if (settings.lpszAutoConfigUrl) GlobalFree(settings.lpszAutoConfigUrl);
    if (settings.lpszProxy) GlobalFree(settings.lpszProxy);
    if (settings.lpszProxyBypass) GlobalFree(settings.lpszProxyBypass);
    return result;
}

bool WOrviRequest::applyAutoDetectProxyAutoConfigSettings() {
    WINHTTP_PROXY_INFO record;
    // Zeroed so that freeProxyRecord finds null pointers if no call fills the record.
    memset(&record, 0, sizeof(record));
    WINHTTP_AUTOPROXY_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = nullptr;
    options.fAutoLogonIfChallenged = TRUE;
    // After a redirect this is the retry URL, so the proxy is chosen for the host that is really
    // contacted.
    const std::string target = proxyTargetUrl();
    // Scripts see no user information, and of an https URL only its scheme, host and port.
    const WideString wideTarget = wide(WinInetUtils::scriptUrlFor(target));
    // This call is synchronous and may take long while it looks for a script, which is why it
    // belongs on the worker thread and not in a callback.
    bool ok = WinHttpGetProxyForUrl(sessionHandle(), wideTarget.c_str(), &options, &record) != FALSE;
    if (!ok) {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyAutoDetectProxyAutoConfigSettings",
                     "WOrviRequest::applyAutoDetectProxyAutoConfigSettings Failed to autodetect proxy settings",
                     GetLastError());
        // An empty PAC URL makes this the fallback for detection, where no script address is
        // known.
        ok = getProxyInfoFromInet(std::string(), target, record);
    }
    if (ok) applyProxyRecord(record);
    // Freed after the record was applied, and also when both ways failed.
    freeProxyRecord(record);
    return true;
}

bool WOrviRequest::applyProxyPacURL(const std::string &pacUrl) {
    if (pacUrl.empty()) return true;
    WINHTTP_PROXY_INFO record;
    memset(&record, 0, sizeof(record));
    const std::string target = proxyTargetUrl();
    const WideString widePac = wide(pacUrl);
    const InetPlatform &platform = WinInetUtils::inetPlatform();
    const std::string shownPac = WinInetUtils::withoutCredentials(pacUrl);  // for log lines
    bool ok;
    // WinHTTP fetches scripts over http and https only. A file URL, or a text that is no URL at
    // all, such as a plain path, therefore goes to WinInet at once.
    if (!platform.urlIsUrl(widePac.c_str()) || platform.urlIsFileUrl(widePac.c_str())) {
        ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::applyProxyPacURL",
                 "WOrviRequest::applyProxyPacURL Using WinInet to get proxy settings from pacURL %s", shownPac.c_str());
        ok = getProxyInfoFromInet(pacUrl, target, record);
    } else {
        ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::applyProxyPacURL",
                 "WOrviRequest::applyProxyPacURL Using WinHTTP to get proxy settings from pacURL %s", shownPac.c_str());
        WINHTTP_AUTOPROXY_OPTIONS options;
        memset(&options, 0, sizeof(options));
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.dwAutoDetectFlags = 0;
        // Points into widePac, which has to stay alive until the call below is done.
        options.lpszAutoConfigUrl = widePac.c_str();
        options.fAutoLogonIfChallenged = FALSE;
        const WideString wideTarget = wide(WinInetUtils::scriptUrlFor(target));
        ok = WinHttpGetProxyForUrl(sessionHandle(), wideTarget.c_str(), &options, &record) != FALSE;
        if (!ok) {
            logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyProxyPacURL",
                         "WinHTTP failed to apply PAC url: " + shownPac + " retrying with WinInet", GetLastError());
            // The second try gets the same record, which may hold what the first one left;
            // getProxyInfoFromInet clears the old proxy string before it stores its own.
            ok = getProxyInfoFromInet(pacUrl, target, record);
        }
    }
    if (ok) applyProxyRecord(record);
    freeProxyRecord(record);
    return true;
}

bool WOrviRequest::applyProxyManualConfig(const ProxyConfig &config) {
    const std::string servers = config.getServers();
    const std::string bypass = config.getBypass();
    if (servers.empty()) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::applyProxyManualConfig",
                 "Ignoring proxy manual config containing no servers");
        return true;
    }
    WideString wideServers = wide(servers);
    WideString wideBypass = wide(bypass);
    WINHTTP_PROXY_INFO record;
    memset(&record, 0, sizeof(record));
    record.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    record.lpszProxy = &wideServers[0];
    record.lpszProxyBypass = bypass.empty() ? nullptr : &wideBypass[0];
    if (WinHttpSetOption(_requestHandle, WINHTTP_OPTION_PROXY, &record, sizeof(record))) {
        _proxyApplied = true;
        _proxyList = servers;
        _proxyBypass = bypass;
    } else {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyProxyManualConfig",
                     "WOrviRequest::applyProxyManualConfig Failed to apply manual proxy with servers: " +
                         WinInetUtils::withoutCredentials(servers) + " bypass: " + bypass,
                     GetLastError());
    }
    return true;
}

// Asks WinInet and turns its answer into a record that freeProxyRecord can release. False leaves
// the caller with nothing to apply.
bool WOrviRequest::getProxyInfoFromInet(const std::string &pacUrl, const std::string &targetUrl,
                                        WINHTTP_PROXY_INFO &record) {
    std::string scheme, host, path, extraInfo;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(targetUrl, scheme, host, port, path, extraInfo)) return false;
    std::string proxy;
    // The switch goes off for a failed PAC script as well as for failed detection. When the system
    // settings do not ask for detection, applySystemProxyConfigSettings turns it on again right
    // after the script was tried.
    if (!WinInetUtils::getProxyForPacFileInet(pacUrl, targetUrl, host, proxy)) {
        // Enabled again only when the system settings name a PAC URL or a proxy list.
        if (ProxyConfig *engineConfig = _transfer->getProxyConfig()) engineConfig->setAutoDetectEnabled(false);
        return false;
    }
    // A string left by an earlier WinHTTP call would leak if it were just overwritten.
    if (record.lpszProxy) {
        GlobalFree(record.lpszProxy);
        record.lpszProxy = nullptr;
    }
    // No proxy for this target is a valid answer: it returns true, so the record is applied and
    // later sources are skipped.
    if (proxy.empty()) {
        record.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        return true;
    }
    const WideString wideProxy = wide(proxy);
    // Room for the terminator is included: a proxy text of 10 characters needs 11 times 2, so 22
    // bytes.
    const size_t bytes = (wideProxy.size() + 1) * sizeof(WCHAR);
    // GMEM_FIXED makes the result a usable pointer without GlobalLock. The record takes ownership
    // and freeProxyRecord gives the memory back.
    LPWSTR copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, bytes));
    if (!copy) {
        logErrorText(ORVI_LOG_ERROR, "WOrviRequest::getProxyInfoFromInet", "Failed to allocate memory for proxy info",
                     GetLastError());
        return false;
    }
    memcpy(copy, wideProxy.c_str(), bytes);
    record.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    record.lpszProxy = copy;
    return true;
}
