// WinHttpCrackUrl on arbitrary UTF-16 text: every component, with caller buffers and without, and
// with escape decoding.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "winhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::u16string url;
  // Odd modes read the bytes as Latin-1 (text corpora stay readable), even ones as UTF-16.
  if (mode & 1) {
    for (size_t i = 1; i < size; ++i) url.push_back(data[i]);
  } else {
    for (size_t i = 1; i + 1 < size; i += 2) url.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const DWORD flags = (mode & 2) ? ICU_DECODE : 0;
  const DWORD length = (mode & 4) ? static_cast<DWORD>(url.size()) : 0;
  if (length == 0 && url.find(u'\0') != std::u16string::npos) url.resize(url.find(u'\0'));

  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  if (mode & 8) {
    // Caller buffers, small enough that long components overflow them.
    static WCHAR scheme[8], host[64], user[16], password[16], path[128], extra[32];
    uc.lpszScheme = scheme;
    uc.dwSchemeLength = 8;
    uc.lpszHostName = host;
    uc.dwHostNameLength = 64;
    uc.lpszUserName = user;
    uc.dwUserNameLength = 16;
    uc.lpszPassword = password;
    uc.dwPasswordLength = 16;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = 128;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = 32;
  } else {
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength =
        uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  }
  if (WinHttpCrackUrl(url.c_str(), length, flags, &uc) && !(mode & 8)) {
    // Pointers into the input: every length must stay inside it.
    const WCHAR *begin = url.c_str();
    const WCHAR *end = begin + url.size();
    const WCHAR *parts[] = {uc.lpszScheme, uc.lpszHostName, uc.lpszUserName, uc.lpszPassword, uc.lpszUrlPath,
                            uc.lpszExtraInfo};
    const DWORD lengths[] = {uc.dwSchemeLength, uc.dwHostNameLength, uc.dwUserNameLength, uc.dwPasswordLength,
                             uc.dwUrlPathLength, uc.dwExtraInfoLength};
    for (int i = 0; i < 6; ++i)
      if (parts[i] && !(flags & ICU_DECODE) && (parts[i] < begin || parts[i] + lengths[i] > end)) __builtin_trap();
  }
  return 0;
}
