// The WinHttp* entry points, second half: request headers and credentials, the calls that drive the exchange
// (send, write, receive, query and read), header and authentication-scheme queries, and the proxy look-up.
// Each checks its arguments and the request's state under the request's lock, then starts the network step.
#include <algorithm>
#include <cstring>

#include "AutoProxy.h"
#include "WinHttpApiInternal.h"
#include "WinHttpText.h"

using namespace orvi_winhttp;

// ---- request headers and credentials

namespace {
// Applies a block of "Name: value" lines to r.added under one set of modifiers. Call it with the
// request's lock held, since it edits the list in place; WinHttpAddRequestHeaders and
// WinHttpSendRequest both do. REPLACE is tested first, then ADD_IF_NEW, then the COALESCE flags,
// so the earlier one wins when several are set.
BOOL addHeaders(Request &r, const std::string &text, DWORD modifiers) {
  std::vector<Header> hs;
  // The whole text is parsed before the list is touched, so one malformed line leaves r.added
  // unchanged.
  if (!parseHeaderText(text, hs)) {
    SetLastError(ERROR_WINHTTP_INVALID_HEADER);
    return FALSE;
  }
  for (auto &h : hs) {
    // Finds the first header of this name, ignoring case. The search runs again for each line, so
    // it also sees headers pushed by earlier lines of the same text.
    auto it = std::find_if(r.added.begin(), r.added.end(), [&](const Header &x) { return iequals(x.name, h.name); });
    // Replacing removes the first match and appends the new header at the end, so its position can
    // change. An empty value only removes: "Accept:" drops an existing Accept header and adds
    // nothing.
    if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
      if (it != r.added.end()) r.added.erase(it);
      if (!h.value.empty() || (modifiers & WINHTTP_ADDREQ_FLAG_ADD)) {
        if (!h.value.empty()) r.added.push_back(h);
      }
      continue;
    }
    if (modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) {
      if (it != r.added.end()) {
        SetLastError(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
        return FALSE;
      }
      r.added.push_back(h);
      continue;
    }
    // Merges into the existing value: "a" followed by "b" becomes "a, b", or "a; b" with the
    // semicolon flag, which wins if both are set. With no header of that name yet, control falls
    // through to the plain append.
    if ((modifiers & (WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) &&
        it != r.added.end()) {
      it->value += (modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) ? "; " : ", ";
      it->value += h.value;
      continue;
    }
    // Reached by a plain ADD, which does not look at an existing header: a second one of the same
    // name becomes its own entry.
    r.added.push_back(h);
  }
  return TRUE;
}
}  // namespace

BOOL WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if (!lpszHeaders) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A length of -1 means the text ends at its NUL; other lengths count wide characters, not bytes.
  // Measuring and converting happen before the lock is taken, so it is held only for the list
  // update.
  size_t len = dwHeadersLength == static_cast<DWORD>(-1) ? wideLength(lpszHeaders) : dwHeadersLength;
  std::string text = toUtf8(lpszHeaders, len);
  std::lock_guard<std::recursive_mutex> lock(r->m);
  return addHeaders(*r, text, dwModifiers);
}

// Stores ready-encoded Basic credentials on the request, in separate slots for server and proxy.
// Nothing is sent here, and a later call for the same target overwrites the earlier value.
BOOL WinHttpSetCredentials(HINTERNET hRequest, DWORD AuthTargets, DWORD AuthScheme, LPCWSTR pwszUserName,
                           LPCWSTR pwszPassword, LPVOID pAuthParams) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if ((AuthTargets != WINHTTP_AUTH_TARGET_SERVER && AuthTargets != WINHTTP_AUTH_TARGET_PROXY) || !pwszUserName ||
      pAuthParams) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (AuthScheme != WINHTTP_AUTH_SCHEME_BASIC) {
    // Only Basic is implemented (and only Basic is reported by WinHttpQueryAuthSchemes).
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string user = toUtf8(pwszUserName), pass = toUtf8(pwszPassword);
  // Basic joins user and password with a colon and the receiver splits at the first one, so a
  // colon in the user name would move part of it into the password. The password may contain
  // colons.
  if (user.find(':') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Picks the slot by target and stores the encoded pair; user "a" with password "b" is joined as
  // "a:b" and kept as "YTpi".
  std::lock_guard<std::recursive_mutex> lock(r->m);
  (AuthTargets == WINHTTP_AUTH_TARGET_PROXY ? r->basicProxy : r->basicServer) = base64(user + ":" + pass);
  return TRUE;
}

// ---- the exchange

// Checked under the request's lock by every call that starts an operation: a closed handle, an
// operation already in flight, or a state the call does not accept.
static bool callAllowed(const Request &r, bool stateAccepted) {
  // Tested before the other conditions, so a closed handle reports an invalid handle even while an
  // operation is pending. The look-up alone is not enough, because another thread can close the
  // handle before this one gets the lock.
  if (r.closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Allows one operation at a time. The caller must keep the lock from this test until it has set
  // opInFlight; otherwise two threads could both pass and start overlapping operations.
  if (r.opInFlight || !stateAccepted) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return false;
  }
  return true;
}

// Starts the exchange and resets what the previous one left. Any state but Sending is accepted
// when nothing is in flight, so a request that already has a response can be sent again on the
// same handle.
BOOL WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                        DWORD dwOptionalLength, DWORD dwTotalLength, DWORD_PTR dwContext) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(r->m);
  r->context = dwContext;  // stored first, so HANDLE_CLOSING always carries it
  if (!callAllowed(*r, r->state != Request::State::Sending)) return FALSE;
  // Checked before the request is altered, because the copy below reads dwOptionalLength bytes
  // from this pointer.
  if (dwOptionalLength && !lpOptional) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpszHeaders) {
    size_t len = dwHeadersLength == static_cast<DWORD>(-1) ? wideLength(lpszHeaders) : dwHeadersLength;
    if (!addHeaders(*r, toUtf8(lpszHeaders, len), WINHTTP_ADDREQ_FLAG_ADD)) return FALSE;
  }
  // Copies the leading body bytes into the request, so the send does not depend on the caller's
  // buffer. A null pointer gives an empty range whatever the length.
  r->optional.assign(static_cast<const char *>(lpOptional),
                     static_cast<const char *>(lpOptional) + (lpOptional ? dwOptionalLength : 0));
  // The total is never less than the bytes already supplied. With 100 optional bytes, a total of 0
  // becomes 100 and nothing is streamed; a total of 500 sets streamedBody, leaving 400 bytes for
  // WinHttpWriteData.
  r->totalLength = std::max<uint64_t>(dwTotalLength, dwOptionalLength);
  r->written = dwOptionalLength;
  r->streamedBody = r->totalLength > dwOptionalLength;
  r->state = Request::State::Sending;
  r->opInFlight = true;
  // Drops the earlier response before the new send starts, so header and scheme queries fail with
  // a state error instead of answering from the old exchange.
  r->haveResponse = false;
  r->responseHeaders.clear();
  // The state and flags are complete before this call, and the lock is still held. The mutex is
  // recursive, so code run on this thread can lock the request again.
  startSend(r);
  return TRUE;
}

BOOL WinHttpWriteData(HINTERNET hRequest, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                      LPDWORD lpdwNumberOfBytesWritten) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if (!lpBuffer && dwNumberOfBytesToWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> lock(r->m);
  // Body data is accepted only in the Sent state, so a write issued while the send is still
  // running is refused.
  if (!callAllowed(*r, r->state == Request::State::Sent)) return FALSE;
  // Zeroed only once the call has been accepted; the count of bytes written is not filled in here.
  if (lpdwNumberOfBytesWritten) *lpdwNumberOfBytesWritten = 0;
  // Must be set before startWrite: as that can complete at once, setting the flag afterwards could
  // overwrite what the completion left.
  r->opInFlight = true;
  // Running count of body bytes handed over, continuing from the optional data: 100 sent with the
  // request plus a block of 50 makes 150.
  r->written += dwNumberOfBytesToWrite;
  startWrite(r, lpBuffer, dwNumberOfBytesToWrite);  // completes at once when the block fits the send buffer
  return TRUE;
}

// Moves the request from Sent to Receiving and starts reading the response. The state changes
// before the network step starts, so a second call is refused by the state as well as by
// opInFlight.
BOOL WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if (lpReserved) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> lock(r->m);
  if (!callAllowed(*r, r->state == Request::State::Sent)) return FALSE;
  r->opInFlight = true;
  r->state = Request::State::Receiving;
  startReceive(r);
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable) {
  // The handle is still looked up first, so a bad handle gets its own error rather than
  // ERROR_NOT_SUPPORTED.
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  // Data-available notifications are not part of this layer; reads report their own sizes.
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if (!lpBuffer || !dwNumberOfBytesToRead) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> lock(r->m);
  // Done is accepted too, so a caller may read once more after the body has ended instead of
  // getting a state error.
  if (!callAllowed(*r, r->state == Request::State::HeadersAvailable || r->state == Request::State::Done)) return FALSE;
  if (lpdwNumberOfBytesRead) *lpdwNumberOfBytesRead = 0;
  r->opInFlight = true;
  startRead(r, lpBuffer, dwNumberOfBytesToRead);
  return TRUE;
}

// ---- header queries

namespace {
// Maps a query level to the header name searched for. Null means the level names no header here,
// which WinHttpQueryHeaders turns into ERROR_WINHTTP_INVALID_QUERY_REQUEST.
const char *headerNameFor(DWORD level) {
  switch (level) {
    case WINHTTP_QUERY_MIME_VERSION: return "MIME-Version";
    case WINHTTP_QUERY_CONTENT_TYPE: return "Content-Type";
    case WINHTTP_QUERY_CONTENT_TRANSFER_ENCODING: return "Content-Transfer-Encoding";
    case WINHTTP_QUERY_CONTENT_LENGTH: return "Content-Length";
    case WINHTTP_QUERY_CONTENT_LANGUAGE: return "Content-Language";
    case WINHTTP_QUERY_ALLOW: return "Allow";
    case WINHTTP_QUERY_DATE: return "Date";
    case WINHTTP_QUERY_EXPIRES: return "Expires";
    case WINHTTP_QUERY_LAST_MODIFIED: return "Last-Modified";
    case WINHTTP_QUERY_PRAGMA: return "Pragma";
    case WINHTTP_QUERY_CONNECTION: return "Connection";
    case WINHTTP_QUERY_ACCEPT: return "Accept";
    case WINHTTP_QUERY_CONTENT_ENCODING: return "Content-Encoding";
    case WINHTTP_QUERY_LOCATION: return "Location";
    case WINHTTP_QUERY_SERVER: return "Server";
    case WINHTTP_QUERY_WWW_AUTHENTICATE: return "WWW-Authenticate";
    case WINHTTP_QUERY_PROXY_AUTHENTICATE: return "Proxy-Authenticate";
    case WINHTTP_QUERY_ACCEPT_RANGES: return "Accept-Ranges";
    case WINHTTP_QUERY_SET_COOKIE: return "Set-Cookie";
    case WINHTTP_QUERY_CACHE_CONTROL: return "Cache-Control";
    case WINHTTP_QUERY_CONTENT_LOCATION: return "Content-Location";
    case WINHTTP_QUERY_CONTENT_MD5: return "Content-MD5";
    case WINHTTP_QUERY_CONTENT_RANGE: return "Content-Range";
    case WINHTTP_QUERY_ETAG: return "ETag";
    case WINHTTP_QUERY_HOST: return "Host";
    case WINHTTP_QUERY_RANGE: return "Range";
    case WINHTTP_QUERY_TRANSFER_ENCODING: return "Transfer-Encoding";
    default: return nullptr;
  }
}

// Copies text out as UTF-16 and reports sizes in bytes. On failure the length includes the
// terminator, on success it does not: "abc" asks for 8 bytes and then reports 6. The length
// pointer must not be null; the caller checks that.
BOOL giveText(const std::string &utf8, LPVOID buffer, LPDWORD length) {
  std::u16string w = toUtf16(utf8);
  DWORD need = static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR));
  if (!buffer || *length < need) {
    *length = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Copies by counted size, not up to the first NUL, so the NUL-separated raw header list arrives
  // whole.
  std::memcpy(buffer, w.c_str(), need);
  *length = need - static_cast<DWORD>(sizeof(WCHAR));
  return TRUE;
}
}  // namespace

// Finds the value as text first, from the status fields, the raw list or a named header, and then
// returns it as a number or as UTF-16. The lock is held throughout because the header list is used
// by reference.
BOOL WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                         LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if (!lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD level = dwInfoLevel & WINHTTP_QUERY_HEADER_MASK;
  DWORD mods = dwInfoLevel & WINHTTP_QUERY_MODIFIER_FLAGS_MASK;
  bool requestSide = (mods & WINHTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
  std::lock_guard<std::recursive_mutex> lock(r->m);
  // Request-side queries work before any response, as they read the headers added by the caller.
  if (!requestSide && !r->haveResponse) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  const std::vector<Header> &headers = requestSide ? r->added : r->responseHeaders;
  std::string value;
  bool found = false;
  DWORD index = lpdwIndex ? *lpdwIndex : 0;
  bool indexed = false;
  std::string statusLine = "HTTP/" + std::to_string(r->versionMajor) + "." + std::to_string(r->versionMinor) + " " +
                           std::to_string(r->status) + (r->reason.empty() ? "" : " " + r->reason);
  if (!requestSide && level == WINHTTP_QUERY_STATUS_CODE) {
    value = std::to_string(r->status);
    found = true;
  } else if (!requestSide && level == WINHTTP_QUERY_STATUS_TEXT) {
    value = r->reason;
    found = true;
  } else if (!requestSide && level == WINHTTP_QUERY_VERSION) {
    value = "HTTP/" + std::to_string(r->versionMajor) + "." + std::to_string(r->versionMinor);
    found = true;
  } else if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF || level == WINHTTP_QUERY_RAW_HEADERS) {
    // CRLF between lines, or one NUL after each line (the list ends with an empty one).
    const std::string s = level == WINHTTP_QUERY_RAW_HEADERS_CRLF ? std::string("\r\n") : std::string(1, '\0');
    if (!requestSide) value = statusLine + s;
    for (auto &h : headers) value += h.name + ": " + h.value + s;
    // The extra separator closes the list: "HTTP/1.1 200 OK", CRLF, "Server: x", CRLF, CRLF. In
    // the NUL form the last line is followed by two NULs, and giveText adds its own terminator.
    value += s;
    found = true;
    if (mods & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) {
      SetLastError(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
      return FALSE;
    }
  } else {
    std::string name;
    if (level == WINHTTP_QUERY_CUSTOM) {
      name = toUtf8(pwszName);
      if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
    } else if (const char *n = headerNameFor(level)) {
      name = n;
    } else {
      SetLastError(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
      return FALSE;
    }
    DWORD seen = 0;
    for (auto &h : headers) {
      if (!iequals(h.name, name)) continue;
      // Counts only headers of the wanted name, from zero. With three Set-Cookie headers and index
      // 1, the first is passed over and the second is returned.
      if (seen++ == index) {
        value = h.value;
        found = true;
        indexed = true;
        break;
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (mods & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) {
    bool wide = (mods & WINHTTP_QUERY_FLAG_NUMBER64) != 0;
    DWORD need = wide ? sizeof(uint64_t) : sizeof(DWORD);
    std::string t = trim(value);
    // Only plain digits are accepted, so signs, inner blanks and empty values are refused. Twenty
    // digits are enough for the largest 64-bit value.
    if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) {
      SetLastError(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
      return FALSE;
    }
    uint64_t n = 0;
    for (char ch : t) {
      uint64_t next = n * 10 + static_cast<uint64_t>(ch - '0');
      // If the multiplication wrapped, dividing by ten no longer gives back n. The result then
      // sticks at the 64-bit maximum instead of a small wrong number.
      if (next / 10 != n) {
        n = UINT64_MAX;
        break;
      }
      n = next;
    }
    if (!lpBuffer || *lpdwBufferLength < need) {
      *lpdwBufferLength = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    if (wide) {
      std::memcpy(lpBuffer, &n, sizeof(n));
    } else {
      // The 32-bit form is capped as well: 5000000000 is returned as 4294967295.
      DWORD d = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(n);
      std::memcpy(lpBuffer, &d, sizeof(d));
    }
    *lpdwBufferLength = need;
    // The index advances only after a successful copy, so a caller told its buffer is too small
    // can retry and get the same header. Repeated calls walk through the duplicates until
    // ERROR_WINHTTP_HEADER_NOT_FOUND.
    if (indexed && lpdwIndex) ++*lpdwIndex;
    return TRUE;
  }
  if (!giveText(value, lpBuffer, lpdwBufferLength)) return FALSE;
  if (indexed && lpdwIndex) ++*lpdwIndex;
  return TRUE;
}

BOOL WinHttpQueryAuthSchemes(HINTERNET hRequest, LPDWORD lpdwSupportedSchemes, LPDWORD lpdwFirstScheme,
                             LPDWORD pdwAuthTarget) {
  auto r = findTyped<Request>(hRequest, HandleType::Request);
  if (!r) return FALSE;
  if (!lpdwSupportedSchemes || !lpdwFirstScheme || !pdwAuthTarget) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> lock(r->m);
  if (!r->haveResponse) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // Status 407 selects the proxy's challenge and 401 the server's. Any other status leaves the
  // name null, so no scheme is found and the call fails.
  const char *name = r->status == 407 ? "Proxy-Authenticate" : r->status == 401 ? "WWW-Authenticate" : nullptr;
  DWORD supported = 0;
  if (name) {
    for (auto &h : r->responseHeaders) {
      if (!iequals(h.name, name)) continue;
      std::string v = trim(h.value);
      // Takes the leading token as the scheme, so a value of Basic followed by a realm gives
      // "Basic". With no separator the whole value is used.
      std::string scheme = v.substr(0, v.find_first_of(" \t,"));
      if (iequals(scheme, "Basic")) supported |= WINHTTP_AUTH_SCHEME_BASIC;
    }
  }
  // The output parameters are written only past this point, so a failed call leaves them
  // untouched.
  if (!supported) {
    SetLastError(ERROR_INVALID_OPERATION);
    return FALSE;
  }
  *lpdwSupportedSchemes = supported;
  *lpdwFirstScheme = WINHTTP_AUTH_SCHEME_BASIC;
  *pdwAuthTarget = r->status == 407 ? WINHTTP_AUTH_TARGET_PROXY : WINHTTP_AUTH_TARGET_SERVER;
  return TRUE;
}

BOOL WinHttpGetProxyForUrl(HINTERNET hSession, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS *pAutoProxyOptions,
                           WINHTTP_PROXY_INFO *pProxyInfo) {
  auto s = findTyped<Session>(hSession, HandleType::Session);
  if (!s) return FALSE;
  // At least one of auto-detection and a configuration URL must be requested. The null tests come
  // first because the flags are read through the options pointer.
  if (!lpcwszUrl || !pAutoProxyOptions || !pProxyInfo ||
      !(pAutoProxyOptions->dwFlags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A configuration URL is required only when its flag is set; auto-detection alone needs none.
  if ((pAutoProxyOptions->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) &&
      (!pAutoProxyOptions->lpszAutoConfigUrl || !*pAutoProxyOptions->lpszAutoConfigUrl)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller waits: the script is fetched and run on this thread, bounded in time.
  return resolveProxyForUrl(toUtf8(lpcwszUrl), *pAutoProxyOptions, pProxyInfo);
}
