// WinHttpCrackUrl: components by pointer and by copy, ports, extra information, failures.
#include <gtest/gtest.h>

#include <string>

#include "winhttp.h"

namespace {

// Splits URLs with WinHttpCrackUrl and compares the pieces with tables of plain char strings,
// widened on the way in and narrowed on the way out one unit at a time, which suits the ASCII text
// used there. The table tests go through crack(), which asks for pointers into the URL and copies
// what they span. The tests of caller buffers and of bad arguments fill URL_COMPONENTS themselves,
// because they need control over its sizes.
std::u16string w(const std::string &s) { return std::u16string(s.begin(), s.end()); }
// Needs the length, since a piece pointing into the URL has no terminator of its own.
std::string n(const WCHAR *p, DWORD len) {
  std::string out;
  for (DWORD i = 0; i < len; ++i) out.push_back(static_cast<char>(p[i]));
  return out;
}

struct Cracked {
  std::string scheme, host, user, password, path, extra;
  INTERNET_SCHEME nScheme = 0;
  INTERNET_PORT port = 0;
};

bool crack(const std::string &url, Cracked &out, DWORD *error = nullptr) {
  std::u16string wide = w(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  // A null pointer with a nonzero length asks for the component's position inside the URL instead
  // of a copy.
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength =
      uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  SetLastError(0);
  // A URL length of 0 means the string ends at its NUL. On failure `out` keeps its old values.
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &uc)) {
    if (error) *error = GetLastError();
    return false;
  }
  // Copied before returning, because the pointers refer to `wide`, which dies with this call.
  // Scheme and host need no null test: URLs lacking either are expected to be refused.
  out.scheme = n(uc.lpszScheme, uc.dwSchemeLength);
  out.host = n(uc.lpszHostName, uc.dwHostNameLength);
  out.user = uc.lpszUserName ? n(uc.lpszUserName, uc.dwUserNameLength) : "";
  out.password = uc.lpszPassword ? n(uc.lpszPassword, uc.dwPasswordLength) : "";
  out.path = uc.lpszUrlPath ? n(uc.lpszUrlPath, uc.dwUrlPathLength) : "";
  out.extra = uc.lpszExtraInfo ? n(uc.lpszExtraInfo, uc.dwExtraInfoLength) : "";
  out.nScheme = uc.nScheme;
  out.port = uc.nPort;
  return true;
}

// In the third row, the explicit 8443 wins over the default 443, the path stops at '?', and
// everything from there on, fragment included, is extra information with %20 and letter case kept.
TEST(WinHttpCrackUrl, SplitsComponentsWithoutDecoding) {
  struct Case {
    const char *url, *scheme, *host;
    INTERNET_PORT port;
    const char *path, *extra, *user, *password;
  } cases[] = {
      {"http://example.com/a/b.txt", "http", "example.com", 80, "/a/b.txt", "", "", ""},
      {"https://example.com/a", "https", "example.com", 443, "/a", "", "", ""},
      {"HTTPS://Example.COM:8443/x?y=1&z=%20#frag", "HTTPS", "Example.COM", 8443, "/x", "?y=1&z=%20#frag", "", ""},
      {"http://h:81", "http", "h", 81, "", "", "", ""},
      {"http://h?q", "http", "h", 80, "", "?q", "", ""},
      {"http://h/p#f", "http", "h", 80, "/p", "#f", "", ""},
      {"http://u:pw@h/p%2Fq", "http", "h", 80, "/p%2Fq", "", "u", "pw"},
      {"http://127.0.0.1:65535/a b", "http", "127.0.0.1", 65535, "/a b", "", "", ""},
      {"http://[::1]:8080/", "http", "[::1]", 8080, "/", "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    Cracked r;
    ASSERT_TRUE(crack(c.url, r));
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.extra, c.extra);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
    // "https" has five letters and "http" four, so the length tells them apart in upper case too.
    EXPECT_EQ(r.nScheme, r.scheme.size() == 5 ? INTERNET_SCHEME_HTTPS : INTERNET_SCHEME_HTTP);
  }
}

// A missing scheme gives the same code as an unknown one. 70000 is refused because a port has 16
// bits and ends at 65535.
TEST(WinHttpCrackUrl, Failures) {
  struct Case {
    const char *url;
    DWORD error;
  } cases[] = {
      {"ftp://example.com/file", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {"example.com/file", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {"http://", ERROR_WINHTTP_INVALID_URL},
      {"http://h:70000/", ERROR_WINHTTP_INVALID_URL},
      {"http://h\t/", ERROR_WINHTTP_INVALID_URL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    Cracked r;
    DWORD error = 0;
    EXPECT_FALSE(crack(c.url, r, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(WinHttpCrackUrl, CopiesIntoBuffersAndReportsSizeNeeded) {
  std::u16string url = u"https://h\u00e9st.example/d\u00e9j\u00e0?x=1";
  WCHAR host[64], path[4], extra[64];
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.lpszHostName = host;
  uc.dwHostNameLength = 64;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 4;  // "/déjà" needs 6 with its terminator
  uc.lpszExtraInfo = extra;
  uc.dwExtraInfoLength = 64;
  SetLastError(0);
  EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure the length becomes the size needed: 5 characters and the terminator.
  EXPECT_EQ(uc.dwUrlPathLength, 6u);
  WCHAR path2[6];
  // Only the pointer changes; the failed call already left 6 in dwUrlPathLength, exactly the
  // capacity of path2.
  uc.lpszUrlPath = path2;
  ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc));
  EXPECT_EQ(std::u16string(host), u"h\u00e9st.example");
  // On success lengths leave the terminator out: 12 for the host, and 5 for the path that needed
  // room for 6.
  EXPECT_EQ(uc.dwHostNameLength, 12u);
  EXPECT_EQ(std::u16string(path2), u"/d\u00e9j\u00e0");
  EXPECT_EQ(uc.dwUrlPathLength, 5u);
  EXPECT_EQ(std::u16string(extra), u"?x=1");
  EXPECT_EQ(uc.nPort, 443);
}

TEST(WinHttpCrackUrl, RejectsBadArguments) {
  URL_COMPONENTS uc{};
  // One byte short of the real structure, which is enough for the call to be refused.
  uc.dwStructSize = sizeof(uc) - 1;
  SetLastError(0);
  EXPECT_FALSE(WinHttpCrackUrl(u"http://h/", 0, 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WinHttpCrackUrl(nullptr, 0, 0, &uc));
}

}  // namespace
