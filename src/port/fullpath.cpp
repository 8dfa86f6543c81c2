// GetFullPathNameW: the absolute form of a path, by text, against the current working folder.
#include <filesystem>
#include <string>
#include <system_error>

#include "PortText.h"
#include "fileapi.h"

// Converts the name to UTF-8, lets std::filesystem make it absolute and normalise it, then
// converts back to UTF-16, so lengths count UTF-16 units. *filePart is cleared first and stays
// NULL on every failure or short buffer.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR *filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    std::string path;
    if (!porttext::pathFromWide(fileName, path)) return 0;
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), error);
    if (error) {
        SetLastError(error.value() == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return 0;
    }
    // Normalising "/tmp/a/.." gives "/tmp/" with its trailing slash, so such a path has no file
    // part.
    std::string text = full.lexically_normal().string();
    std::u16string wide;
    if (!porttext::utf8ToUtf16(text.data(), text.size(), wide, true)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The NUL needs room too: "/tmp/a" has 6 units, so a buffer of 6 returns 7 and stays
    // untouched, while 7 succeeds and returns 6.
    if (buffer == nullptr || bufferLength <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
    for (size_t i = 0; i < wide.size(); ++i) buffer[i] = static_cast<WCHAR>(wide[i]);
    buffer[wide.size()] = 0;
    // For "/tmp/a" the last slash is at 4, so *filePart is buffer + 5.
    if (filePart != nullptr && !wide.empty() && wide.back() != u'/') {
        const size_t slash = wide.rfind(u'/');
        *filePart = buffer + (slash == std::u16string::npos ? 0 : slash + 1);
    }
    return static_cast<DWORD>(wide.size());
}
