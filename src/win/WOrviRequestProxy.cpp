// WOrviRequest, proxies (worker thread, during set-up): system, auto-detected, PAC and manual
// configuration and discovery.
#include "WOrviRequest.h"

#include <cstring>
#include <mutex>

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
    WinHttpSetOption(_requestHandle, WINHTTP_OPTION_PROXY, &record, sizeof(record));
    _proxyApplied = true;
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
    memset(&record, 0, sizeof(record));
    WINHTTP_AUTOPROXY_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = nullptr;
    options.fAutoLogonIfChallenged = TRUE;
    const std::string target = proxyTargetUrl();
    // Scripts see no user information, and of an https URL only its scheme, host and port.
    const WideString wideTarget = wide(WinInetUtils::scriptUrlFor(target));
    bool ok = WinHttpGetProxyForUrl(sessionHandle(), wideTarget.c_str(), &options, &record) != FALSE;
    if (!ok) {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyAutoDetectProxyAutoConfigSettings",
                     "WOrviRequest::applyAutoDetectProxyAutoConfigSettings Failed to autodetect proxy settings",
                     GetLastError());
        ok = getProxyInfoFromInet(std::string(), target, record);
    }
    if (ok) applyProxyRecord(record);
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
        options.lpszAutoConfigUrl = widePac.c_str();
        options.fAutoLogonIfChallenged = FALSE;
        const WideString wideTarget = wide(WinInetUtils::scriptUrlFor(target));
        ok = WinHttpGetProxyForUrl(sessionHandle(), wideTarget.c_str(), &options, &record) != FALSE;
        if (!ok) {
            logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyProxyPacURL",
                         "WinHTTP failed to apply PAC url: " + shownPac + " retrying with WinInet", GetLastError());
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
    } else {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyProxyManualConfig",
                     "WOrviRequest::applyProxyManualConfig Failed to apply manual proxy with servers: " +
                         WinInetUtils::withoutCredentials(servers) + " bypass: " + bypass,
                     GetLastError());
    }
    return true;
}

bool WOrviRequest::getProxyInfoFromInet(const std::string &pacUrl, const std::string &targetUrl,
                                        WINHTTP_PROXY_INFO &record) {
    std::string scheme, host, path, extraInfo;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(targetUrl, scheme, host, port, path, extraInfo)) return false;
    std::string proxy;
    if (!WinInetUtils::getProxyForPacFileInet(pacUrl, targetUrl, host, proxy)) {
        // Enabled again only when the system settings name a PAC URL or a proxy list.
        if (ProxyConfig *engineConfig = _transfer->getProxyConfig()) engineConfig->setAutoDetectEnabled(false);
        return false;
    }
    if (record.lpszProxy) {
        GlobalFree(record.lpszProxy);
        record.lpszProxy = nullptr;
    }
    if (proxy.empty()) {
        record.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        return true;
    }
    const WideString wideProxy = wide(proxy);
    const size_t bytes = (wideProxy.size() + 1) * sizeof(WCHAR);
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
