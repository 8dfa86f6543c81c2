// Text helpers private to the winhttp module: UTF-16 <-> UTF-8, bounded wide lengths, GlobalAlloc'd copies,
// ASCII case folding.
// Pure functions; called from any thread.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "winhttp.h"

namespace orvi_winhttp {

// Length of a NUL-terminated wide text, at most `limit` units.
size_t wideLength(LPCWSTR text, size_t limit = 1u << 24);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(const char16_t *text, size_t length);
inline std::string toUtf8(LPCWSTR text) { return text ? toUtf8(text, wideLength(text)) : std::string(); }
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string toUtf16(const std::string &text);
// A GlobalAlloc'd NUL-terminated UTF-16 copy, or nullptr for an empty text.
LPWSTR globalWideCopy(const std::string &text);

// ASCII case-insensitive equality.
inline bool iequal(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// ASCII lower case.
inline std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace orvi_winhttp
