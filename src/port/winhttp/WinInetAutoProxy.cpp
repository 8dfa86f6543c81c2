// The auto-proxy library and WinINet's detection (see wininet.h).
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "PacEngine.h"
#include "ScriptFile.h"
#include "WinHttpText.h"
#include "Wpad.h"
#include "wininet.h"

namespace {

const size_t kMaxScript = 1u << 20;
const uint32_t kLookupMs = 2000;
const uint32_t kReadMs = 10000;

const size_t kMaxFailedRuns = 32;
const auto kFailedRunMemory = std::chrono::seconds(30);

// The library's script, between initialise and de-initialise.
std::mutex g_scriptLock;  // guards the four fields below; a leaf lock
std::string g_script;
std::string g_scriptPath;
bool g_initialised = false;
// Script files whose run failed (error, time-out, memory), until when they are not run again: a script that
// loops would otherwise cost every request its time limit.
std::map<std::string, std::chrono::steady_clock::time_point> g_failedRuns;

int g_moduleTag = 0;  // its address is the module handle

bool readBounded(const char *path, std::string &out, DWORD &error) {
  switch (orvi_pac::readScriptFile(path, kMaxScript, kReadMs, out)) {
    case orvi_pac::ScriptFileStatus::Ok:
      return true;
    case orvi_pac::ScriptFileStatus::Missing:
      error = ERROR_FILE_NOT_FOUND;
      return false;
    case orvi_pac::ScriptFileStatus::TooLarge:
      error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
      return false;
    default:
      error = ERROR_ACCESS_DENIED;  // not a regular file, unreadable, or not read in time
      return false;
  }
}

}  // namespace

BOOL DetectAutoProxyUrl(LPSTR buffer, DWORD bufferLength, DWORD flags) {
  if (!buffer || bufferLength == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // DHCP never answers here; DNS is asked when its flag is set.
  const std::vector<std::string> urls =
      (flags & PROXY_AUTO_DETECT_TYPE_DNS_A) ? orvi_pac::discoverWpadUrls(kLookupMs) : std::vector<std::string>();
  // Also reached without a lookup when the DNS flag is absent, so a DHCP-only request fails like a
  // search that found nothing.
  if (urls.empty()) {
    SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
    return FALSE;
  }
  // The terminating NUL needs room: a 30-character URL takes a bufferLength of 31. Only the first
  // URL is tried, and buffer stays untouched on failure.
  if (urls[0].size() + 1 > bufferLength) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, urls[0].c_str(), urls[0].size() + 1);
  return TRUE;
}

BOOL InternetInitializeAutoProxyDll(DWORD, LPSTR fileName, LPSTR, void *, void *) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string script;
  DWORD error = 0;
  if (!readBounded(fileName, script, error)) {
    SetLastError(error);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_scriptLock);
  g_script = std::move(script);
  g_scriptPath.assign(fileName, strnlen(fileName, 4096));
  g_initialised = true;
  return TRUE;
}

BOOL InternetGetProxyInfo(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength, LPSTR *proxy,
                          LPDWORD proxyLength) {
  if (!url || !hostName || !proxy || !proxyLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string script, path;
  {
    std::lock_guard<std::mutex> guard(g_scriptLock);
    if (!g_initialised) {
      SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      return FALSE;
    }
    auto failed = g_failedRuns.find(g_scriptPath);
    if (failed != g_failedRuns.end() && failed->second > std::chrono::steady_clock::now()) {
      SetLastError(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
      return FALSE;
    }
    script = g_script;
    path = g_scriptPath;
  }
  const std::string target(url, strnlen(url, urlLength));
  const std::string host(hostName, strnlen(hostName, hostNameLength));
  const orvi_pac::PacResult result = orvi_pac::evaluatePac(script, orvi_pac::scriptUrlFor(target), host);
  if (result.status != orvi_pac::PacStatus::Ok) {
    std::lock_guard<std::mutex> guard(g_scriptLock);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = g_failedRuns.begin(); it != g_failedRuns.end();) it = it->second <= now ? g_failedRuns.erase(it) : ++it;
    if (g_failedRuns.size() < kMaxFailedRuns || g_failedRuns.count(path)) g_failedRuns[path] = now + kFailedRunMemory;
    SetLastError(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    return FALSE;
  }
  auto *copy = static_cast<LPSTR>(GlobalAlloc(GMEM_FIXED, result.answer.size() + 1));
  if (!copy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(copy, result.answer.c_str(), result.answer.size() + 1);
  *proxy = copy;
  *proxyLength = static_cast<DWORD>(result.answer.size());
  return TRUE;
}

// Succeeds even when nothing was initialised.
BOOL InternetDeInitializeAutoProxyDll(LPSTR, DWORD) {
  std::lock_guard<std::mutex> guard(g_scriptLock);
  g_script.clear();
  g_initialised = false;
  return TRUE;
}

HMODULE LoadLibraryW(LPCWSTR name) {
  std::string text = name ? orvi_winhttp::toUtf8(name) : std::string();
  for (char &ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // The whole name must match, so a path before it fails, as does a null name, which became an
  // empty text.
  if (text != "jsproxy.dll") {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &g_moduleTag;
}

// The module is checked first, so a wrong handle is reported even if name is null too. Names are
// case-sensitive here, unlike in LoadLibraryW. The caller must cast the result back to the entry
// point's real signature before calling it.
FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module != &g_moduleTag || !name) {
    SetLastError(module != &g_moduleTag ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (std::strcmp(name, "InternetInitializeAutoProxyDll") == 0)
    return reinterpret_cast<FARPROC>(&InternetInitializeAutoProxyDll);
  if (std::strcmp(name, "InternetGetProxyInfo") == 0) return reinterpret_cast<FARPROC>(&InternetGetProxyInfo);
  if (std::strcmp(name, "InternetDeInitializeAutoProxyDll") == 0)
    return reinterpret_cast<FARPROC>(&InternetDeInitializeAutoProxyDll);
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}
