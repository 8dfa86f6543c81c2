// Script download, cache and evaluation behind WinHttpGetProxyForUrl (see AutoProxy.h).
#include "AutoProxy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "PacEngine.h"
#include "ScriptFile.h"
#include "WinHttpText.h"
#include "Wpad.h"

namespace orvi_winhttp {

namespace {

using Clock = std::chrono::steady_clock;

// Bound on g_cache. fetchScript makes room before it inserts, so the map never holds more than
// this.
const size_t kMaxCacheEntries = 32;
const DWORD kLookupMs = 2000;
// Used for the heap buffer of a download and for the stack buffer of a file read.
const DWORD kReadBlock = 16384;

std::mutex g_limitsLock;  // guards g_limits; a leaf lock
AutoProxyLimits g_limits;

// Returns a copy, so a caller works with one consistent set of limits even if they are replaced
// meanwhile.
AutoProxyLimits limits() {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  return g_limits;
}

// ---- one download over this layer's asynchronous client

// Shared by the waiting caller and the request's callbacks; the callbacks' reference is released at
// HANDLE_CLOSING, the last notification of the handle.
struct Download {
  std::mutex m;  // guards every field below; WinHttp calls made under it never call back inline
  std::condition_variable cv;
  HINTERNET request = nullptr;
  std::string body;
  size_t maxBytes = 0;
  DWORD status = 0;
  // Zero until the first failure; failLocked never overwrites it.
  DWORD error = 0;
  // Set only by a zero-length read, the end of the body. Without it a partly filled body does not
  // count as a script.
  bool complete = false;
  // closeCalled means this side has asked for the close; closed means the handle's last
  // notification has arrived. Between the two, late notifications can still come in and must not
  // touch the request again.
  bool closeCalled = false;
  bool closed = false;
  // Target of the outstanding read. It is sized once before the request is sent and must not be
  // resized while a read may be writing to it.
  std::vector<char> buffer;

  // Every path that ends the download comes through here, so the request handle is closed exactly
  // once.
  void closeLocked() {
    if (closeCalled) return;
    closeCalled = true;
    WinHttpCloseHandle(request);
  }
  // Keeps the first error and ignores failures after completion: a time-out that fires once the
  // body is whole does not turn success into failure.
  void failLocked(DWORD code) {
    if (!error && !complete) error = code;
    closeLocked();
  }
  // Starts one asynchronous read. The byte count arrives later with READ_COMPLETE, which appends
  // the data and calls this again until a read of length 0.
  void readLocked() {
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr))
      failLocked(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  }
};

void CALLBACK downloadCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto *holder = reinterpret_cast<std::shared_ptr<Download> *>(context);
  if (!holder) return;
  // This local reference keeps the Download, and the mutex locked below, alive after the holder is
  // deleted in the HANDLE_CLOSING case.
  std::shared_ptr<Download> d = *holder;
  std::unique_lock<std::mutex> lock(d->m);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!d->closeCalled && !WinHttpReceiveResponse(d->request, nullptr))
        d->failLocked(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      if (d->closeCalled) break;
      // Stays 0 when the query fails, and so cannot be mistaken for a 200.
      DWORD code = 0, size = sizeof(code);
      if (!WinHttpQueryHeaders(d->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code,
                               &size, nullptr) ||
          code != 200) {
        d->status = code;
        d->failLocked(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
        break;
      }
      d->status = code;
      d->readLocked();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (d->closeCalled) break;
      if (length == 0) {
        d->complete = true;
        d->closeLocked();
      } else if (d->body.size() + length > d->maxBytes) {
        d->failLocked(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);  // too large to be a script
      } else {
        d->body.append(d->buffer.data(), length);
        d->readLocked();
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // Whatever failed (name, connection, certificate, time-out), the script could not be downloaded.
      d->failLocked(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // Only this case wakes the waiting caller, whether the download succeeded or failed, because
      // each of those paths closes the handle. The holder goes last, as no further notification
      // will use it.
      d->closed = true;
      lock.unlock();
      d->cv.notify_all();
      delete holder;
      return;
    default:
      break;
  }
}

// GET url directly; true with the body of a 200 answer.
bool download(const std::string &url, const AutoProxyLimits &lim, std::string &body, DWORD &error) {
  // Default for the early returns and for failures that record no code of their own. It is also
  // left set on success, so error has meaning only when the result is false.
  error = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  const std::u16string wideUrl = toUtf16(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  // A length of -1 with a null pointer asks for pointers into wideUrl instead of copies. The parts
  // are therefore not null-terminated, and wideUrl must outlive their use.
  uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &uc)) {
    error = ERROR_WINHTTP_INVALID_URL;
    return false;
  }
  const std::u16string host(uc.lpszHostName, uc.dwHostNameLength);
  std::u16string path(uc.lpszUrlPath, uc.dwUrlPathLength);
  // The extra info holds query and fragment together: "/p.pac" with "?x=1#top" becomes
  // "/p.pac?x=1" after the cut below.
  if (uc.lpszExtraInfo) path += std::u16string(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path.push_back(u'/');
  // Fragments are not sent.
  const size_t hash = path.find(u'#');
  if (hash != std::u16string::npos) path.resize(hash);

  // Fetched without a proxy, since the script is what decides which proxy to use.
  HINTERNET session = WinHttpOpen(u"orvi-pac/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session) return false;
  HINTERNET connect = WinHttpConnect(session, host.c_str(), uc.nPort, 0);
  HINTERNET request =
      connect ? WinHttpOpenRequest(connect, u"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)
              : nullptr;
  bool ok = false;
  if (request) {
    auto d = std::make_shared<Download>();
    d->request = request;
    d->maxBytes = lim.maxScriptBytes;
    d->buffer.resize(kReadBlock);
    // The timeouts are signed ints, so 3000000000 ms is clamped to 2147483647. They apply to
    // separate phases, which together could take several times fetchMs; the deadline below bounds
    // the sum.
    const int ms = static_cast<int>(std::min<DWORD>(lim.fetchMs, 0x7FFFFFFF));
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
    WinHttpSetStatusCallback(request, downloadCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    // Passed as the request's context and deleted by the callback, not here. If the wait below
    // gives up before HANDLE_CLOSING, this reference still keeps the Download valid for late
    // callbacks.
    auto *holder = new std::shared_ptr<Download>(d);
    // Held across the send, so a callback on another thread cannot change the state until the wait
    // below releases the mutex.
    std::unique_lock<std::mutex> lock(d->m);
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                            reinterpret_cast<DWORD_PTR>(holder))) {
      // The context is stored before anything can fail, so HANDLE_CLOSING still releases the holder.
      d->failLocked(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(lim.fetchMs);
    // closeCalled is part of the condition so that a send that failed at once skips the wait for
    // the deadline.
    if (!d->cv.wait_until(lock, deadline, [&] { return d->closed || d->closeCalled; })) {
      d->failLocked(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);  // the whole download took too long
    }
    // Closing cancels whatever is in flight; HANDLE_CLOSING follows promptly.
    d->cv.wait_for(lock, std::chrono::seconds(10), [&] { return d->closed; });
    ok = d->complete && !d->error;
    if (ok) body.swap(d->body);
    if (!ok && d->error) error = d->error;
  }
  if (connect) WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  return ok;
}

// Value of one hex digit, or -1 for any other character, which readFileUrl uses to recognise a
// malformed escape.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// file:///path or file://localhost/path, percent-decoded.
bool readFileUrl(const std::string &url, const AutoProxyLimits &lim, std::string &body, DWORD &error) {
  error = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  std::string rest = url.substr(7);  // after "file://"
  if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return false;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '?' || rest[i] == '#') break;
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // Read like a download: a file that is not a regular one (a FIFO, say) or does not end in time fails.
  switch (orvi_pac::readScriptFile(path, lim.maxScriptBytes, lim.fetchMs, body)) {
    case orvi_pac::ScriptFileStatus::Ok:
      return true;
    case orvi_pac::ScriptFileStatus::TooLarge:
      error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
      return false;
    default:
      return false;
  }
}

std::string lowerScheme(const std::string &url) {
  const size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (char &ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme;
}

// ---- the per-URL cache

struct CacheEntry {
  bool ok = false;
  std::string script;
  DWORD error = 0;
  Clock::time_point expires;
  Clock::time_point failedRunUntil;  // the script failed (error, time-out, memory): not run again before
};

std::mutex g_cacheLock;  // guards g_cache; a leaf lock, never held while downloading
std::map<std::string, CacheEntry> g_cache;

bool fetchScript(const std::string &url, const AutoProxyLimits &lim, std::string &script, DWORD &error) {
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    auto it = g_cache.find(url);
    if (it != g_cache.end() && it->second.expires > now) {
      if (it->second.ok && it->second.failedRunUntil > now) {
        error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
        return false;
      }
      script = it->second.script;
      error = it->second.error;
      return it->second.ok;
    }
  }
  const std::string scheme = lowerScheme(url);
  bool ok;
  if (scheme == "http" || scheme == "https") {
    ok = download(url, lim, script, error);
  } else if (scheme == "file") {
    ok = readFileUrl(url, lim, script, error);
  } else {
    error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    return false;
  }
  std::lock_guard<std::mutex> guard(g_cacheLock);
  if (g_cache.size() >= kMaxCacheEntries) {
    auto oldest = g_cache.begin();
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
      if (it->second.expires < oldest->second.expires) oldest = it;
    g_cache.erase(oldest);
  }
  CacheEntry &entry = g_cache[url];
  entry.ok = ok;
  entry.script = ok ? script : std::string();
  entry.error = error;
  entry.expires = Clock::now() + std::chrono::milliseconds(ok ? lim.cacheMs : lim.failureCacheMs);
  return ok;
}

// A run of the script at url failed: it is not run again for the failure interval, so that a script that
// loops or throws does not cost every request its time limit.
void rememberFailedRun(const std::string &url, const AutoProxyLimits &lim) {
  std::lock_guard<std::mutex> guard(g_cacheLock);
  auto it = g_cache.find(url);
  if (it != g_cache.end()) it->second.failedRunUntil = Clock::now() + std::chrono::milliseconds(lim.failureCacheMs);
}

// Runs the script at scriptUrl for url; true with the record filled.
bool runScript(const std::string &scriptUrl, const std::string &url, const std::string &host,
               const AutoProxyLimits &lim, WINHTTP_PROXY_INFO *info, DWORD &error) {
  std::string script;
  if (!fetchScript(scriptUrl, lim, script, error)) return false;
  orvi_pac::PacLimits pacLimits;
  pacLimits.timeMs = lim.evaluateMs;
  pacLimits.scriptBytes = lim.maxScriptBytes;
  const orvi_pac::PacResult result = orvi_pac::evaluatePac(script, orvi_pac::scriptUrlFor(url), host, pacLimits);
  if (result.status != orvi_pac::PacStatus::Ok) {
    rememberFailedRun(scriptUrl, lim);
    error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    return false;
  }
  // The proxies in order, up to and with the first DIRECT, which this layer's connections take as the
  // last way to try; DIRECT first (or nothing usable) is a direct connection.
  std::string proxies;
  for (const orvi_pac::PacItem &item : orvi_pac::parsePacAnswer(result.answer)) {
    if (item.kind == orvi_pac::PacItem::Direct) {
      if (!proxies.empty()) proxies += ";DIRECT";
      break;
    }
    if (!proxies.empty()) proxies += ";";
    proxies += item.hostPort;
  }
  WINHTTP_PROXY_INFO out{};
  if (proxies.empty()) {
    out.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else {
    out.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    out.lpszProxy = globalWideCopy(proxies);
    if (!out.lpszProxy) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
  }
  *info = out;
  return true;
}

}  // namespace

// Gathers candidate script URLs and takes the first that downloads and evaluates. On failure the
// last attempt's error is the one reported.
BOOL resolveProxyForUrl(const std::string &url, const WINHTTP_AUTOPROXY_OPTIONS &options, WINHTTP_PROXY_INFO *info) {
  const AutoProxyLimits lim = limits();
  const std::u16string wideUrl = toUtf16(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &uc) || uc.dwHostNameLength == 0) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return FALSE;
  }
  const std::string host = toUtf8(uc.lpszHostName, uc.dwHostNameLength);

  // Detection first, then the configured script, as WinHTTP orders them.
  std::vector<std::string> scripts;
  bool detectionAsked = (options.dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0;
  if (detectionAsked && (options.dwAutoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A)) {
    // DHCP is never asked here: it has no answer.
    for (const std::string &u : orvi_pac::discoverWpadUrls(kLookupMs)) scripts.push_back(u);
  }
  if (options.dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) scripts.push_back(toUtf8(options.lpszAutoConfigUrl));
  // Reported when there is no script to try, for example when detection finds nothing and no URL
  // is configured.
  DWORD error = detectionAsked ? ERROR_WINHTTP_AUTODETECTION_FAILED : ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
  for (const std::string &scriptUrl : scripts) {
    if (scriptUrl.empty()) continue;
    DWORD attempt = 0;
    if (runScript(scriptUrl, url, host, lim, info, attempt)) return TRUE;
    error = attempt;
  }
  SetLastError(error);
  return FALSE;
}

}  // namespace orvi_winhttp

#if defined(ORVI_TEST_HOOKS)
// Null restores the default limits. The cache is emptied as well, so no result obtained under the
// old limits is reused. The two locks are taken one after the other, never nested.
void OrviAutoProxyTestSetLimits(const orvi_winhttp::AutoProxyLimits *limits) {
  {
    std::lock_guard<std::mutex> guard(orvi_winhttp::g_limitsLock);
    orvi_winhttp::g_limits = limits ? *limits : orvi_winhttp::AutoProxyLimits();
  }
  std::lock_guard<std::mutex> guard(orvi_winhttp::g_cacheLock);
  orvi_winhttp::g_cache.clear();
}
#endif
