/*
 * Passes each call to one Win32 function and converts only types, so the last error a caller reads
 * is the one that function left.
 */
#include "InetDetection.h"

#include <windows.h>
#include <wininet.h>

namespace InetDetection {

bool detectAutoProxyUrl(char *buffer, unsigned long length, unsigned long flags) {
    return DetectAutoProxyUrl(buffer, static_cast<DWORD>(length), static_cast<DWORD>(flags)) != FALSE;
}

void *loadLibrary(const char *name) {
    WCHAR wide[MAX_PATH];
    size_t length = 0;
    // Widens by plain cast, which holds for ASCII; the last element stays free for the terminator,
    // so at most 259 characters are copied.
    for (; name[length] != '\0' && length + 1 < MAX_PATH; ++length) wide[length] = static_cast<WCHAR>(name[length]);
    wide[length] = WCHAR();
    return reinterpret_cast<void *>(LoadLibraryW(wide));
}

void *getProcAddress(void *module, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace InetDetection
