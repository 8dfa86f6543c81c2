#include "WinInetUtils.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "InetDetection.h"
#include "Mutex.h"
#include "OrviLog.h"
#include "WinORVIUtils.h"
#include <windows.h>
#include <shlobj.h>
#if defined(_WIN32)
#include <shlwapi.h>
#endif

namespace {

// Counted in characters with the terminator, so a converted path can have at most 259.
const DWORD kMaxPath = 260;
const DWORD kDetectBufferSize = 1048576;
// Combines two WinINet detection flags, 1 for DHCP and 2 for DNS A records.
const DWORD kProxyAutoDetectTypeDhcpDnsA = 3;

// Created when the library is loaded, deleted when it is unloaded. Guards every field below, and is held
// across the initialise, query and de-initialise sequence of the library, whose state is process-wide.
Mutex inetAutoProxyLock;
const InetPlatform *currentPlatform = nullptr;
void *autoProxyModule = nullptr;
InetPlatform::InitializeAutoProxyDllFn initializeAutoProxyDll = nullptr;
InetPlatform::GetProxyInfoFn getProxyInfo = nullptr;
InetPlatform::DeInitializeAutoProxyDllFn deInitializeAutoProxyDll = nullptr;

void logError(int level, const char *function, const std::string &message, DWORD error) {
    // Tested first so that the system's error text is not looked up for a message nobody will see.
    if (!orviLogEnabled(level)) return;
    const std::string text = WinORVIUtils::getErrorString(message, error);
    // The text is passed as an argument of "%s", since a percent sign in it would otherwise be
    // read as a format.
    orviLog(function, __FILE__, __LINE__, level, "%s", text.c_str());
}

std::string trim(const std::string &text) {
    const char *blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    // A text of blanks only gives an empty string; without this return the substr below would
    // start beyond the end and throw.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The platform's auto-proxy library and detection (the port's stand-ins on Linux).
void *platformLoadLibrary(LPCWSTR name) {
    std::string ascii;
    WinORVIUtils::utf8StringFromWideString(WideString(name), ascii);
    return InetDetection::loadLibrary(ascii.c_str());
}

void *platformGetProcAddress(void *module, const char *name) { return InetDetection::getProcAddress(module, name); }

BOOL platformDetectAutoProxyUrl(char *buffer, DWORD length, DWORD flags) {
    return InetDetection::detectAutoProxyUrl(buffer, length, flags) ? TRUE : FALSE;
}

#if defined(_WIN32)
// The platform's URL tests and file-URL conversion.
bool defaultUrlIsUrl(LPCWSTR text) { return text && UrlIsW(text, URLIS_URL); }

bool defaultUrlIsFileUrl(LPCWSTR text) { return text && UrlIsW(text, URLIS_FILEURL); }

HRESULT defaultPathCreateFromUrl(LPCWSTR url, LPWSTR path, DWORD *length) {
    return PathCreateFromUrlW(url, path, length, 0);
}
#else
// UTF-8, with bytes outside ASCII percent-encoded so that the URL parser takes them (it decodes them back).
std::string utf8Of(LPCWSTR text) {
    std::string utf8;
    if (text) WinORVIUtils::utf8StringFromWideString(WideString(text), utf8);
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char ch : utf8) {
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

// A URL has a scheme of two characters or more (a drive letter is not a scheme).
bool parsedScheme(LPCWSTR text, std::string &scheme) {
    const std::string utf8 = utf8Of(text);  // the view refers to it
    boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(utf8);
    // The length test makes "C:/proxy.pac" a path and not a URL with the scheme "C".
    if (!parsed || parsed->scheme().size() < 2) return false;
    scheme = std::string(parsed->scheme());
    return true;
}

bool defaultUrlIsUrl(LPCWSTR text) {
    std::string scheme;
    return parsedScheme(text, scheme);
}

bool defaultUrlIsFileUrl(LPCWSTR text) {
    std::string scheme;
    if (!parsedScheme(text, scheme)) return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "FILE" matches as well.
    // The size is tested first, which keeps the four indexes in range.
    return scheme.size() == 4 && (scheme[0] | 0x20) == 'f' && (scheme[1] | 0x20) == 'i' &&
           (scheme[2] | 0x20) == 'l' && (scheme[3] | 0x20) == 'e';
}

// file:///path and file://localhost/path give the decoded path; other hosts are refused.
HRESULT defaultPathCreateFromUrl(LPCWSTR url, LPWSTR path, DWORD *length) {
    if (!url || !path || !length || !defaultUrlIsFileUrl(url)) return E_INVALIDARG;
    const std::string utf8 = utf8Of(url);  // the view refers to it
    boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(utf8);
    if (!parsed) return E_INVALIDARG;
    const std::string host = parsed->host();
    if (!host.empty() && host != "localhost") return E_INVALIDARG;
    WideString wide;
    if (!WinORVIUtils::wideStringfromUT8String(parsed->path(), wide) || wide.empty()) return E_INVALIDARG;
    if (wide.size() + 1 > *length) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    wide.copy(path, wide.size());
    path[wide.size()] = WCHAR();
    *length = static_cast<DWORD>(wide.size());
    return S_OK;
}

#endif

const InetPlatform kDefaultPlatform = {platformLoadLibrary, platformGetProcAddress, platformDetectAutoProxyUrl,
                                       defaultUrlIsUrl,     defaultUrlIsFileUrl,    defaultPathCreateFromUrl};

const InetPlatform &platformLocked() {
    // The caller must hold the lock, since setInetPlatformForTest may change the pointer at any
    // other time.
    ORVI_ASSERT_HELD(inetAutoProxyLock);
    return currentPlatform ? *currentPlatform : kDefaultPlatform;
}

}  // namespace

namespace WinInetUtils {

const InetPlatform &defaultInetPlatform() { return kDefaultPlatform; }

const InetPlatform &inetPlatform() {
    ScopedLock guard(inetAutoProxyLock);
    return platformLocked();
}

void setInetPlatformForTest(const InetPlatform *platform) {
    ScopedLock guard(inetAutoProxyLock);
    // Only the pointer is kept, so the table must outlive its use; null brings the default back.
    // The entry points belong to the former table and are cleared, which makes the next
    // initInetAutoProxy load them through the new one.
    currentPlatform = platform;
    autoProxyModule = nullptr;
    initializeAutoProxyDll = nullptr;
    getProxyInfo = nullptr;
    deInitializeAutoProxyDll = nullptr;
}

bool initInetAutoProxy() {
    ScopedLock guard(inetAutoProxyLock);
    // After a first load the result depends on the three entry points alone. If one was missing,
    // each later call returns false here without another lookup or log entry.
    if (autoProxyModule) return initializeAutoProxyDll && getProxyInfo && deInitializeAutoProxyDll;
    const InetPlatform &platform = platformLocked();
    void *module = platform.loadLibrary(TEXT("jsproxy.dll"));
    if (!module) {
        logError(ORVI_LOG_ERROR, "WinInetUtils::initInetAutoProxy", "LoadLibrary failed to load jsproxy.dll",
                 GetLastError());
        return false;
    }
    // Once loaded, the module stays loaded: a missing entry point is not looked up again.
    autoProxyModule = module;
    initializeAutoProxyDll = reinterpret_cast<InetPlatform::InitializeAutoProxyDllFn>(
        platform.getProcAddress(module, "InternetInitializeAutoProxyDll"));
    if (!initializeAutoProxyDll) {
        logError(ORVI_LOG_ERROR, "WinInetUtils::initInetAutoProxy",
                 "GetProcAddress failed to find InternetInitializeAutoProxyDll", GetLastError());
        return false;
    }
    getProxyInfo =
        reinterpret_cast<InetPlatform::GetProxyInfoFn>(platform.getProcAddress(module, "InternetGetProxyInfo"));
    if (!getProxyInfo) {
        logError(ORVI_LOG_ERROR, "WinInetUtils::initInetAutoProxy",
                 "GetProcAddress failed to find InternetGetProxyInfo", GetLastError());
        return false;
    }
    deInitializeAutoProxyDll = reinterpret_cast<InetPlatform::DeInitializeAutoProxyDllFn>(
        platform.getProcAddress(module, "InternetDeInitializeAutoProxyDll"));
    if (!deInitializeAutoProxyDll) {
        logError(ORVI_LOG_ERROR, "WinInetUtils::initInetAutoProxy",
                 "GetProcAddress failed to find InternetDeInitializeAutoProxyDll", GetLastError());
        return false;
    }
    return true;
}

namespace {

void logUrlFailure(const std::string &url, HRESULT result) {
    if (!orviLogEnabled(ORVI_LOG_WARN)) return;
    // User names and passwords are taken out before the URL goes into the log.
    const std::string shown = withoutCredentials(url);
    orviLog("WinInetUtils::pathFromUrl", __FILE__, __LINE__, ORVI_LOG_WARN, "Failed to convert URL into path: %s Error: %ld",
            shown.c_str(), static_cast<long>(result));
}

bool iequalsAscii(const std::string &a, const char *b) {
    // Only the first text is converted, so the second must be given in capitals, as "DIRECT" and
    // "PROXY" are.
    const size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

}  // namespace

std::string withoutCredentials(const std::string &text) {
    // Every "user:password@" in front of a host goes: in URLs (after "://") and in proxy list items
    // (after "=", ";", a blank or at the start).
    std::string out;
    size_t itemStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '@') {
            out.erase(std::min(out.size(), itemStart));
            continue;
        }
        out.push_back(ch);
        if (ch == '=' || ch == ';' || ch == ' ' || ch == '\t' || ch == ',' || ch == '/' || ch == '?' || ch == '#')
            itemStart = out.size();
    }
    return out;
}

std::string scriptUrlFor(const std::string &targetUrl) {
    boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(targetUrl);
    if (!parsed) return targetUrl;
    if (parsed->scheme_id() == boost::urls::scheme::https)
        return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port()) + "/";
    boost::urls::url url(*parsed);
    url.remove_userinfo();
    return std::string(url.buffer());
}

bool pathFromUrl(const std::string &url, std::string &pathOut) {
    // Decoded as UTF-8, so a path with non-ASCII characters names the same file.
    WideString wide;
    if (!WinORVIUtils::wideStringfromUT8String(url, wide)) {
        logUrlFailure(url, E_INVALIDARG);
        return false;
    }
    HRESULT result;
    WCHAR path[kMaxPath];
    DWORD length = kMaxPath;
    {
        ScopedLock guard(inetAutoProxyLock);
        const InetPlatform &platform = platformLocked();
        // A location that is not a file URL, such as an http URL or a plain path, is handed back
        // unchanged and counts as success.
        if (!platform.urlIsFileUrl(wide.c_str())) {
            pathOut = url;
            return true;
        }
        // The path is written to a local buffer, and pathOut is set only on success, so a failed
        // conversion leaves the caller's string alone.
        result = platform.pathCreateFromUrl(wide.c_str(), path, &length);
    }
    if (result == S_OK) {
        std::string utf8;
        WinORVIUtils::utf8StringFromWideString(WideString(path, length), utf8);
        pathOut = utf8;
        return true;
    }
    logUrlFailure(url, result);
    return false;
}

void parseProxyAnswer(const std::string &answer, std::string &proxyOut) {
    // The first usable item counts: DIRECT, or PROXY with a host; keywords in any case; SOCKS and other
    // kinds are skipped. At most 32 items are looked at.
    size_t start = 0;
    // The comparison with the size allows an empty last item, as after a trailing semicolon. For
    // "SOCKS s:1080; PROXY p:80" the first item is skipped and the second sets the proxy to
    // "p:80".
    for (int items = 0; start <= answer.size() && items < 32; ++items) {
        size_t end = answer.find(';', start);
        if (end == std::string::npos) end = answer.size();
        const std::string item = trim(answer.substr(start, end - start));
        start = end + 1;
        const size_t blank = item.find_first_of(" \t");
        const std::string keyword = item.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : trim(item.substr(blank));
        // DIRECT is expressed as an empty proxy string. It must stand alone, and PROXY must have a
        // host, or the item is skipped.
        if (iequalsAscii(keyword, "DIRECT") && rest.empty()) {
            proxyOut.clear();
            return;
        }
        if (iequalsAscii(keyword, "PROXY") && !rest.empty()) {
            proxyOut = rest;
            return;
        }
        if (end == answer.size()) break;
    }
    if (orviLogEnabled(ORVI_LOG_WARN)) {
        const std::string shown = withoutCredentials(answer);
        orviLog("WinInetUtils::getProxyForPacFileInet", __FILE__, __LINE__, ORVI_LOG_WARN,
                "Failed to parse inet proxy info string: %s", shown.c_str());
    }
    // An answer without a usable item ends like DIRECT, with an empty proxy; only the warning in
    // the log tells the two apart.
    proxyOut.clear();
}

bool getProxyForPacFileInet(const std::string &pacUrl, const std::string &targetUrl, const std::string &host,
                            std::string &proxyOut) {
    // The library's state is process-wide between initialise and de-initialise: one sequence at a time.
    ScopedLock guard(inetAutoProxyLock);
    if (!initInetAutoProxy()) return false;
    std::string location = pacUrl;
    // An empty PAC URL asks for detection. The buffer is a megabyte, so it lives on the heap and
    // not on the stack.
    if (location.empty()) {
        std::vector<char> buffer(kDetectBufferSize, '\0');
        if (!platformLocked().detectAutoProxyUrl(buffer.data(), kDetectBufferSize, kProxyAutoDetectTypeDhcpDnsA)) {
            logError(ORVI_LOG_WARN, "WinInetUtils::getProxyForPacFileInet", "Failed to autodetect PAC URL",
                     GetLastError());
            return false;
        }
        // Ends the text inside the buffer even if the detection filled it completely.
        buffer[kDetectBufferSize - 1] = '\0';
        location.assign(buffer.data(), strnlen(buffer.data(), kDetectBufferSize));
    }
    std::string fileName;
    if (!pathFromUrl(location, fileName)) return false;

    // The library takes a pointer to writable characters, so the name is copied with its own
    // terminator; the host is treated the same way below.
    std::vector<char> fileNameBuffer(fileName.begin(), fileName.end());
    fileNameBuffer.push_back('\0');
    if (!initializeAutoProxyDll(0, fileNameBuffer.data(), nullptr, nullptr, nullptr)) {
        logError(ORVI_LOG_ERROR, "WinInetUtils::getProxyForPacFileInet", "Failed to call InternetInitializeAutoProxyDll",
                 GetLastError());
        return false;
    }
    std::vector<char> hostBuffer(host.begin(), host.end());
    hostBuffer.push_back('\0');
    LPSTR answer = nullptr;
    DWORD answerLength = 0;
    bool result;
    // The script sees no user information, and of an https URL only its scheme, host and port.
    const std::string scriptUrl = scriptUrlFor(targetUrl);
    // The host length passed here leaves out the terminator that was added to the buffer.
    if (!getProxyInfo(scriptUrl.c_str(), static_cast<DWORD>(scriptUrl.size()), hostBuffer.data(),
                      static_cast<DWORD>(host.size()), &answer, &answerLength)) {
        logError(ORVI_LOG_WARN, "WinInetUtils::getProxyForPacFileInet", "Failed to call InternetGetProxyInfo",
                 GetLastError());
        result = false;
    } else {
        result = true;
        // The answer is read up to its first zero or its reported length, whichever comes first,
        // so it need not be terminated. A null answer is parsed as an empty text.
        parseProxyAnswer(answer ? std::string(answer, strnlen(answer, answerLength)) : std::string(), proxyOut);
    }
    // The answer was allocated by the library and is released here, after parseProxyAnswer has
    // worked on its own copy.
    if (answer) GlobalFree(answer);
    // Runs after a failed query too, because every successful initialise needs its counterpart
    // before the lock is released. If it fails the function returns false, though proxyOut may
    // already be set, so callers should use proxyOut only on true.
    if (!deInitializeAutoProxyDll(nullptr, 0)) {
        logError(ORVI_LOG_ERROR, "WinInetUtils::getProxyForPacFileInet",
                 "Failed to call InternetDeInitializeAutoProxyDll", GetLastError());
        result = false;
    }
    return result;
}

}  // namespace WinInetUtils
