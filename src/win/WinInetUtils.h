// The WinINet side of proxy discovery: detection of a PAC script location, and the system's auto-proxy
// library (jsproxy.dll, loaded at run time) that runs a PAC script from a local file. Process-wide state
// (the module and its three entry points) under inetAutoProxyLock; called from worker threads that set
// requests up. On this platform the library, detection and URL tests come through InetPlatform below,
// whose default is the platform's own library and detection.
#pragma once

#include <string>

#include <windows.h>
#include <winhttp.h>

// The platform calls the WinINet path makes, as one replaceable table (tests install fakes).
struct InetPlatform {
    // jsproxy.dll entry points.
    typedef BOOL(CALLBACK *InitializeAutoProxyDllFn)(DWORD version, LPSTR fileName, LPSTR mimeType, void *callbacks,
                                                     void *scriptBuffer);
    typedef BOOL(CALLBACK *GetProxyInfoFn)(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength,
                                           LPSTR *proxyHostName, LPDWORD proxyHostNameLength);
    typedef BOOL(CALLBACK *DeInitializeAutoProxyDllFn)(LPSTR mimeType, DWORD reserved);

    // LoadLibraryW: a module handle, or null with the last error set.
    void *(*loadLibrary)(LPCWSTR name);
    // GetProcAddress: an entry point, or null with the last error set.
    void *(*getProcAddress)(void *module, const char *name);
    // DetectAutoProxyUrl: the script location into buffer, FALSE with the last error set.
    BOOL (*detectAutoProxyUrl)(char *buffer, DWORD bufferLength, DWORD flags);
    // UrlIsW with URLIS_URL / URLIS_FILEURL.
    bool (*urlIsUrl)(LPCWSTR text);
    bool (*urlIsFileUrl)(LPCWSTR text);
    // PathCreateFromUrlW into path (capacity *length characters); S_OK or a failure code.
    HRESULT (*pathCreateFromUrl)(LPCWSTR url, LPWSTR path, DWORD *length);
};

namespace WinInetUtils {

// Runs the PAC script (pacUrl, or the detected one when empty) for targetUrl; proxyOut is the first
// answer's proxy ("" for DIRECT or an answer that is not understood). False when nothing was resolved.
bool getProxyForPacFileInet(const std::string &pacUrl, const std::string &targetUrl, const std::string &host,
                            std::string &proxyOut);
// A file URL becomes its local path; any other text is handed on unchanged.
bool pathFromUrl(const std::string &url, std::string &pathOut);
// Loads the auto-proxy library once; true when all three entry points are present.
bool initInetAutoProxy();
// The text of a PAC answer reduced to the proxy of its first usable item ("" for DIRECT or nothing usable).
void parseProxyAnswer(const std::string &answer, std::string &proxyOut);
// The URL a script is shown for a target: without user information; an https URL as scheme://host:port/.
std::string scriptUrlFor(const std::string &targetUrl);
// The text with every "user:password@" in front of a host removed (URLs, proxy lists), for log lines.
std::string withoutCredentials(const std::string &text);

// The platform table in use, and a test seam to replace it (nullptr restores the default). Replacing it
// also forgets a loaded module, so the next initInetAutoProxy loads again.
const InetPlatform &inetPlatform();
void setInetPlatformForTest(const InetPlatform *platform);
// The default table: the platform's auto-proxy library, detection and URL tests.
const InetPlatform &defaultInetPlatform();

}  // namespace WinInetUtils
