// UTF-8 <-> UTF-16 conversion on Boost.Locale's UTF traits (strict: overlong forms, surrogates
// encoded in UTF-8 and unpaired UTF-16 surrogates are invalid).
#include "stringapiset.h"

#include <boost/locale/utf.hpp>

#include <cstring>
#include <limits>

#include "PortText.h"

namespace utf = boost::locale::utf;

namespace porttext {

// The text is built in a local string and swapped in at the end, so out keeps its old content when
// strict conversion fails. Embedded NULs are converted like other characters.
bool utf8ToUtf16(const char *in, size_t length, std::u16string &out, bool strict) {
    std::u16string result;
    // Enough for the whole result, as UTF-16 never needs more units than UTF-8 has bytes.
    result.reserve(length);
    const char *p = in;
    const char *end = in + length;
    while (p != end) {
        // decode moves p past what it has read, for bad input too, so the loop always advances.
        utf::code_point c = utf::utf_traits<char>::decode(p, end);
        if (c == utf::illegal || c == utf::incomplete) {
            if (strict) return false;
            c = 0xFFFD;
        }
        utf::utf_traits<char16_t>::encode(c, std::back_inserter(result));
    }
    out.swap(result);
    return true;
}

bool utf16ToUtf8(const char16_t *in, size_t length, std::string &out, bool strict) {
    std::string result;
    // Only a lower bound: "€" is one UTF-16 unit but three UTF-8 bytes, so the string may still
    // grow.
    result.reserve(length);
    const char16_t *p = in;
    const char16_t *end = in + length;
    while (p != end) {
        utf::code_point c = utf::utf_traits<char16_t>::decode(p, end);
        if (c == utf::illegal || c == utf::incomplete) {
            if (strict) return false;
            c = 0xFFFD;
        }
        utf::utf_traits<char>::encode(c, std::back_inserter(result));
    }
    out.swap(result);
    return true;
}

// Counts units and not characters, so a surrogate pair counts as 2. The text must be non-null and
// terminated.
size_t wideLength(LPCWSTR text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool pathFromWide(LPCWSTR path, std::string &out) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string result;
    if (!utf16ToUtf8(path, wideLength(path), result, true)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Drops the Windows long-path prefix, which has no meaning on Linux: "\\?\/home/x" becomes
    // "/home/x". Other backslashes are left alone.
    if (result.compare(0, 4, "\\\\?\\") == 0) result.erase(0, 4);
    out.swap(result);
    return true;
}

}  // namespace porttext

namespace {

// Copies a converted text into the caller's buffer (or only sizes it when outSize is 0).
template <class Char, class Str>
int deliver(const Str &converted, Char *out, int outSize) {
    // The size is returned as an int, so a longer result could not be reported.
    if (converted.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int needed = static_cast<int>(converted.size());
    if (outSize == 0) return needed;
    // A buffer that is too small receives nothing, not even a part. No terminator is added either:
    // one is present only if the converted input contained it.
    if (out == nullptr || outSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, converted.data(), converted.size() * sizeof(Char));
    return needed;
}

}  // namespace

// Empty input is rejected and other input converts to at least one unit, so a return value of 0
// always means failure and the last error tells why.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int length, LPWSTR out, int outSize) {
    if (codePage != CP_UTF8 || in == nullptr || length == 0 || length < -1 || outSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // The terminating NUL is converted too when the length is -1.
    size_t n = length == -1 ? std::strlen(in) + 1 : static_cast<size_t>(length);
    std::u16string converted;
    if (!porttext::utf8ToUtf16(in, n, converted, (flags & MB_ERR_INVALID_CHARS) != 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The bytes C3 A9 with length -1 include the NUL and need 2 units; with length 2 they need 1.
    return deliver(converted, out, outSize);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int length, LPSTR out, int outSize,
                        LPCSTR defaultChar, BOOL *usedDefaultChar) {
    // For UTF-8 the default-character arguments must be NULL.
    if (codePage != CP_UTF8 || in == nullptr || length == 0 || length < -1 || outSize < 0 ||
        defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // As above, -1 takes in the terminator, so the size returned then leaves room for it.
    size_t n = length == -1 ? porttext::wideLength(in) + 1 : static_cast<size_t>(length);
    std::string converted;
    if (!porttext::utf16ToUtf8(in, n, converted, (flags & WC_ERR_INVALID_CHARS) != 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // outSize counts bytes here: "€" with length 1 needs 3, and an outSize of 2 fails with
    // ERROR_INSUFFICIENT_BUFFER.
    return deliver(converted, out, outSize);
}
