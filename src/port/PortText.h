// Internal text helpers of the port layer (not a Windows interface): strict UTF-8/UTF-16
// conversion and the path form of a UTF-16 file name. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "WinTypes.h"

namespace porttext {

// strict: invalid input gives false; otherwise every bad sequence becomes U+FFFD.
bool utf8ToUtf16(const char *in, size_t length, std::u16string &out, bool strict);
bool utf16ToUtf8(const char16_t *in, size_t length, std::string &out, bool strict);

// Length of a NUL-terminated UTF-16 text.
size_t wideLength(LPCWSTR text);

// The UTF-8 form of a NUL-terminated UTF-16 path, with a leading "\\?\" removed. False (last
// error set: ERROR_INVALID_PARAMETER for NULL, ERROR_INVALID_NAME for bad UTF-16) on failure.
bool pathFromWide(LPCWSTR path, std::string &out);

}  // namespace porttext
