// WinHttpCrackUrl on Boost.URL, the user's proxy settings from the environment, text helpers and GlobalAlloc.
// This file also holds Boost.URL's compiled part for the whole program (header-only mode).
#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopProxy.h"
#include "WinHttpText.h"
#include "winhttp.h"

namespace orvi_winhttp {

// A null text counts as length 0. The scan stops at limit, so a buffer without a terminator is
// read no further than that many units.
size_t wideLength(LPCWSTR text, size_t limit) {
  if (!text) return 0;
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

// Decodes UTF-16 into code points and writes each as one to four UTF-8 bytes. A surrogate without
// its partner becomes U+FFFD, so the output has no encoded surrogates.
std::string toUtf8(const char16_t *text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The pair test has to come before the lone-surrogate test, which would match the high half
      // as well. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step
      // of i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Decodes by lead byte: its high bits give the number of continuation bytes, its low bits start
// the value. Malformed input never fails the call; it leaves U+FFFD in the result.
std::u16string toUtf16(const std::string &text) {
  std::u16string out;
  out.reserve(text.size());
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07;
      extra = 3;
    } else {
      // A stray continuation byte or a lead byte of F8 and above costs one U+FFFD, and decoding
      // resumes at the next byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Holds only for a multi-byte sequence that would run past the end of the text. E2 82 as the
    // last two bytes has extra = 2 and 0 + 2 >= 2, so one U+FFFD ends the result.
    if (i + extra >= n + (extra ? 0 : 1) && extra) {
      out.push_back(0xFFFD);
      break;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded on its
    // own: E2 41 42 gives U+FFFD, "A", "B".
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // Splits a value above the 16-bit range into a surrogate pair: 0x1F600 - 0x10000 = 0xF600,
      // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// The result belongs to the caller, who releases it with GlobalFree. Null stands for an empty text
// as well as for exhausted memory, so a caller that must tell the two apart has to look at the
// text it passed in.
LPWSTR globalWideCopy(const std::string &text) {
  if (text.empty()) return nullptr;
  std::u16string w = toUtf16(text);
  auto *p = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (w.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
  p[w.size()] = 0;
  return p;
}

}  // namespace orvi_winhttp

using namespace orvi_winhttp;

// The handle is the plain heap pointer, and GMEM_ZEROINIT is the one flag acted on. A request for
// 0 bytes takes 1, so that null can only mean failure.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  void *p = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// Null is accepted, since free ignores it; the failure path of
// WinHttpGetIEProxyConfigForCurrentUser relies on this.
HGLOBAL GlobalFree(HGLOBAL memory) {
  std::free(memory);
  return nullptr;
}

namespace {

// A component's place in the URL, in UTF-16 units. The same offsets hold for the caller's text and
// for the ASCII image that is parsed.
struct Span {
  size_t offset = 0;
  size_t length = 0;
};

bool needsMask(char16_t c) {
  switch (c) {
    case u' ': case u'"': case u'<': case u'>': case u'\\': case u'^': case u'`': case u'{': case u'|': case u'}':
      return true;
    default:
      return false;
  }
}

bool isHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Hands one component to the caller: a pointer into the URL when the caller gave no buffer, else a copy.
bool giveComponent(LPCWSTR url, const Span &span, bool present, LPWSTR &buffer, DWORD &length, bool &tooSmall) {
  // With no buffer, a non-zero length asks for a pointer into the URL itself. That text is not
  // terminated, so the returned length must be used with it, and it lives only as long as the
  // caller's URL. A length of 0 means the component is not wanted.
  if (buffer == nullptr) {
    if (length != 0) {
      buffer = present ? const_cast<LPWSTR>(url + span.offset) : nullptr;
      length = present ? static_cast<DWORD>(span.length) : 0;
    }
    return true;
  }
  size_t need = present ? span.length : 0;
  // The buffer must hold the terminator too: a host of 11 units needs a length of 12, and a length
  // of 11 is answered with 12.
  if (length <= need) {
    length = static_cast<DWORD>(need + 1);
    tooSmall = true;
    return false;
  }
  if (need) std::memcpy(buffer, url + span.offset, need * sizeof(WCHAR));
  buffer[need] = 0;
  length = static_cast<DWORD>(need);
  return true;
}

}  // namespace

// Parses a masked ASCII copy of the URL, then cuts the components out of the caller's own text by
// offset, so masked characters come back as they were written. The caller sets dwStructSize and,
// for each component, the buffer and length before the call.
BOOL WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTS lpUrlComponents) {
  if (!pwszUrl || !lpUrlComponents || lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags & (ICU_ESCAPE | ICU_DECODE)) {
    // Decoding and escaping are not offered by this layer.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A length of 0 means the URL is null-terminated.
  size_t len = dwUrlLength ? dwUrlLength : wideLength(pwszUrl);
  // Boost.URL sees an ASCII image of the text, one character per UTF-16 unit, so offsets carry over. Units
  // WinHTTP accepts in a path or query but RFC 3986 does not are masked with a neutral letter.
  std::string image(len, 'x');
  size_t authorityStart = std::string::npos, authorityEnd = len;
  for (size_t i = 0; i + 2 < len; ++i) {
    if (pwszUrl[i] == u':' && pwszUrl[i + 1] == u'/' && pwszUrl[i + 2] == u'/') {
      authorityStart = i + 3;
      break;
    }
    if (pwszUrl[i] == u'/' || pwszUrl[i] == u'?' || pwszUrl[i] == u'#') break;
  }
  if (authorityStart != std::string::npos) {
    for (size_t i = authorityStart; i < len; ++i) {
      if (pwszUrl[i] == u'/' || pwszUrl[i] == u'?' || pwszUrl[i] == u'#') {
        authorityEnd = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < len; ++i) {
    char16_t c = pwszUrl[i];
    // One control character anywhere rejects the whole URL.
    if (c < 0x20 || c == 0x7F) {
      SetLastError(ERROR_WINHTTP_INVALID_URL);
      return FALSE;
    }
    if (c >= 0x80) {
      image[i] = 'x';
    } else if (i >= authorityEnd && (needsMask(c) ||
                                     (c == u'%' && !(i + 2 < len && isHex(pwszUrl[i + 1]) && isHex(pwszUrl[i + 2]))))) {
      image[i] = 'x';
    } else {
      image[i] = static_cast<char>(c);
    }
  }
  // The result is a set of views into image, which must stay alive and unchanged until the last
  // span has been taken.
  auto parsed = boost::urls::parse_uri(image);
  if (!parsed) {
    bool hasScheme = authorityStart != std::string::npos;
    SetLastError(hasScheme ? ERROR_WINHTTP_INVALID_URL : ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  boost::urls::url_view u = *parsed;
  const char *base = image.data();
  // Works only on views that point into image; for any other string the pointer difference has no
  // meaning.
  auto spanOf = [base](boost::core::string_view v) {
    Span s;
    s.offset = static_cast<size_t>(v.data() - base);
    s.length = v.size();
    return s;
  };
  std::string scheme(u.scheme());
  for (auto &ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  INTERNET_SCHEME nScheme;
  INTERNET_PORT defaultPort;
  if (scheme == "http") {
    nScheme = INTERNET_SCHEME_HTTP;
    defaultPort = INTERNET_DEFAULT_HTTP_PORT;
  } else if (scheme == "https") {
    nScheme = INTERNET_SCHEME_HTTPS;
    defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return FALSE;
  }
  INTERNET_PORT port = defaultPort;
  if (u.has_port() && !u.port().empty()) {
    std::string p(u.port());
    // The digit count is limited before conversion, leading zeros included; a five-digit value
    // such as 70000 is caught by the range check after it.
    if (p.size() > 5) {
      SetLastError(ERROR_WINHTTP_INVALID_URL);
      return FALSE;
    }
    unsigned long value = std::strtoul(p.c_str(), nullptr, 10);
    if (value > 65535) {
      SetLastError(ERROR_WINHTTP_INVALID_URL);
      return FALSE;
    }
    port = static_cast<INTERNET_PORT>(value);
  }
  if ((dwFlags & ICU_REJECT_USERPWD) && u.has_userinfo()) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return FALSE;
  }
  // Taken from u and not from the lower-case copy, whose characters lie outside image.
  Span schemeSpan = spanOf(u.scheme());
  Span hostSpan = spanOf(u.encoded_host());
  Span userSpan, passSpan;
  bool hasUser = u.has_userinfo(), hasPass = u.has_password();
  if (hasUser) userSpan = spanOf(u.encoded_user());
  if (hasPass) passSpan = spanOf(u.encoded_password());
  Span pathSpan = spanOf(u.encoded_path());
  Span extraSpan;
  bool hasExtra = false;
  if (u.has_query()) {
    extraSpan.offset = static_cast<size_t>(u.encoded_query().data() - base) - 1;
    hasExtra = true;
  } else if (u.has_fragment()) {
    extraSpan.offset = static_cast<size_t>(u.encoded_fragment().data() - base) - 1;
    hasExtra = true;
  }
  if (hasExtra) extraSpan.length = len - extraSpan.offset;

  URL_COMPONENTS &c = *lpUrlComponents;
  bool tooSmall = false;
  // Check every buffer before writing any, so a failure leaves the caller's buffers untouched; on failure
  // only the lengths of the buffers that were too small change (to the size needed, terminator included).
  URL_COMPONENTS trial = c;
  bool small[6] = {};
  giveComponent(pwszUrl, schemeSpan, true, trial.lpszScheme, trial.dwSchemeLength, small[0]);
  giveComponent(pwszUrl, hostSpan, true, trial.lpszHostName, trial.dwHostNameLength, small[1]);
  giveComponent(pwszUrl, userSpan, hasUser, trial.lpszUserName, trial.dwUserNameLength, small[2]);
  giveComponent(pwszUrl, passSpan, hasPass, trial.lpszPassword, trial.dwPasswordLength, small[3]);
  giveComponent(pwszUrl, pathSpan, true, trial.lpszUrlPath, trial.dwUrlPathLength, small[4]);
  giveComponent(pwszUrl, extraSpan, hasExtra, trial.lpszExtraInfo, trial.dwExtraInfoLength, small[5]);
  // All six components are tried before this point, so one failed call reports every length that
  // has to grow.
  for (bool b : small) tooSmall = tooSmall || b;
  if (tooSmall) {
    if (small[0]) c.dwSchemeLength = trial.dwSchemeLength;
    if (small[1]) c.dwHostNameLength = trial.dwHostNameLength;
    if (small[2]) c.dwUserNameLength = trial.dwUserNameLength;
    if (small[3]) c.dwPasswordLength = trial.dwPasswordLength;
    if (small[4]) c.dwUrlPathLength = trial.dwUrlPathLength;
    if (small[5]) c.dwExtraInfoLength = trial.dwExtraInfoLength;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  c = trial;
  // Scheme and port numbers are filled in whether or not the caller asked for the matching text.
  c.nScheme = nScheme;
  c.nPort = port;
  return TRUE;
}

namespace {

// A variable that is set but empty counts as unset and lets the upper-case name be tried; a null
// upper means there is no second name. The result points into the environment and is not to be
// freed.
const char *envValue(const char *lower, const char *upper) {
  const char *v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return (v && *v) ? v : nullptr;
}

// "http://user:pw@host:port/" -> "host:port"; empty when the value is not an http proxy. The user
// information ends at the authority's last "@" (a password may hold one) and goes no further.
std::string proxyHostPort(const char *value) {
  std::string v(value, strnlen(value, 4096));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  // Without a scheme, "proxy:3128" would be parsed as a URL whose scheme is "proxy".
  if (v.find("://") == std::string::npos) v = "http://" + v;
  const size_t authority = v.find("://") + 3;
  const size_t end = std::min(v.find_first_of("/?#", authority), v.size());
  const size_t at = v.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= authority) v.erase(authority, at + 1 - authority);
  auto parsed = boost::urls::parse_uri(v);
  if (!parsed) return std::string();
  std::string scheme(parsed->scheme());
  for (auto &ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" || parsed->encoded_host().empty()) return std::string();
  std::string out(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty()) out += ":" + std::string(parsed->port());
  return out;
}

// Splits on commas, semicolons, spaces and tabs; runs of separators give no empty entries.
std::string bypassList(const char *value) {
  std::string v(value, strnlen(value, 8192)), item;
  std::vector<std::string> items;
  for (char ch : v) {
    if (ch == ',' || ch == ';' || ch == ' ' || ch == '\t') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item.push_back(ch);
    }
  }
  if (!item.empty()) items.push_back(item);
  // The pointers refer to the strings in items, so they are gathered only once items is complete:
  // a later push_back could move the strings and leave them dangling.
  std::vector<const char *> entries;
  for (const std::string &e : items) entries.push_back(e.c_str());
  return orvi_pac::bypassFromIgnoreHosts(entries.data(), entries.size());
}

}  // namespace

#if defined(ORVI_TEST_HOOKS)
namespace {
std::mutex g_userConfigLock;  // guards the three below; a leaf lock
bool g_userConfigSet = false;
bool g_userAutoDetect = false;
std::string g_userTexts[3];  // script URL, proxy list, bypass list
}  // namespace

// Null switches the override off; the stored texts then stay behind but are not read.
void OrviWinHttpTestSetUserProxyConfig(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG *config) {
  std::lock_guard<std::mutex> guard(g_userConfigLock);
  g_userConfigSet = config != nullptr;
  if (!config) return;
  g_userAutoDetect = config->fAutoDetect != FALSE;
  g_userTexts[0] = toUtf8(config->lpszAutoConfigUrl);
  g_userTexts[1] = toUtf8(config->lpszProxy);
  g_userTexts[2] = toUtf8(config->lpszProxyBypass);
}
#endif

void OrviPortSetDiagnosticSink(void (*sink)(const char *line)) { orvi_pac::setDiagnosticSink(sink); }

// Builds the settings from the environment's proxy variables or, when none of them is set, from
// the desktop. On success the caller owns the three strings and frees them with GlobalFree; an
// empty setting is returned as null.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG *pProxyConfig) {
  if (!pProxyConfig) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
#if defined(ORVI_TEST_HOOKS)
  {
    std::lock_guard<std::mutex> guard(g_userConfigLock);
    // A test's settings replace both the environment and the desktop.
    if (g_userConfigSet) {
      pProxyConfig->fAutoDetect = g_userAutoDetect ? TRUE : FALSE;
      pProxyConfig->lpszAutoConfigUrl = globalWideCopy(g_userTexts[0]);
      pProxyConfig->lpszProxy = globalWideCopy(g_userTexts[1]);
      pProxyConfig->lpszProxyBypass = globalWideCopy(g_userTexts[2]);
      return TRUE;
    }
  }
#endif
  // Lower case first; the upper-case HTTP_PROXY is never read (a CGI program's environment may carry it).
  const char *httpV = envValue("http_proxy", nullptr);
  const char *httpsV = envValue("https_proxy", "HTTPS_PROXY");
  const char *allV = envValue("all_proxy", "ALL_PROXY");
  const char *noV = envValue("no_proxy", "NO_PROXY");
  std::string all = allV ? proxyHostPort(allV) : std::string();
  std::string http = httpV ? proxyHostPort(httpV) : std::string();
  std::string https = httpsV ? proxyHostPort(httpsV) : std::string();
  // The general proxy fills in for a scheme whose own variable is missing or unusable.
  if (http.empty()) http = all;
  if (https.empty()) https = all;
  std::string proxy;
  // One proxy for both schemes is written bare, as "a:1"; otherwise each gets its prefix, as in
  // "http=a:1;https=b:2", or "https=b:2" alone.
  if (!http.empty() && http == https) {
    proxy = http;
  } else {
    if (!http.empty()) proxy = "http=" + http;
    if (!https.empty()) proxy += (proxy.empty() ? "" : ";") + std::string("https=") + https;
  }
  std::string bypass = (noV && !proxy.empty()) ? bypassList(noV) : std::string();
  // The environment wins when it names a proxy at all; otherwise the desktop's settings hold.
  bool autoDetect = false;
  std::string autoConfigUrl;
  orvi_pac::DesktopProxySettings desktop;
  // Tests the variables and not the parsed results, so a value that is set but unusable still
  // keeps the desktop's settings out.
  if (!httpV && !httpsV && !allV && orvi_pac::readDesktopProxySettings(desktop)) {
    autoDetect = desktop.autoDetect;
    autoConfigUrl = desktop.autoConfigUrl;
    proxy = desktop.proxy;
    bypass = desktop.bypass;
  }
  pProxyConfig->fAutoDetect = autoDetect ? TRUE : FALSE;
  pProxyConfig->lpszAutoConfigUrl = globalWideCopy(autoConfigUrl);
  pProxyConfig->lpszProxy = globalWideCopy(proxy);
  pProxyConfig->lpszProxyBypass = globalWideCopy(bypass);
  // A null copy is a failure only where its source text is not empty, since globalWideCopy returns
  // null for empty text too.
  if ((!proxy.empty() && !pProxyConfig->lpszProxy) || (!bypass.empty() && !pProxyConfig->lpszProxyBypass) ||
      (!autoConfigUrl.empty() && !pProxyConfig->lpszAutoConfigUrl)) {
    GlobalFree(pProxyConfig->lpszAutoConfigUrl);
    GlobalFree(pProxyConfig->lpszProxy);
    GlobalFree(pProxyConfig->lpszProxyBypass);
    // Clearing the fields after the release keeps a caller that frees them anyway from freeing
    // twice.
    pProxyConfig->lpszAutoConfigUrl = pProxyConfig->lpszProxy = pProxyConfig->lpszProxyBypass = nullptr;
    pProxyConfig->fAutoDetect = FALSE;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
