// Helpers shared by the WOrviRequest*.cpp files, which together implement the one class WOrviRequest.
#pragma once

#include <cstring>
#include <string>

#include <windows.h>
#include <winhttp.h>

#include "OrviLog.h"
#include "WinORVIUtils.h"

namespace worvi_request {

const int kStatusRangeNotSatisfiable = 416;

// Lengths are compared first, so both loops of characters stay in bounds. The casts are needed
// because tolower is undefined for negative char values.
inline bool iequals(const std::string &a, const char *b) {
    const size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

inline WideString wide(const std::string &text) {
    WideString out;
    WinORVIUtils::wideStringfromUT8String(text, out);
    return out;
}

// The level is tested first to spare building the text. function names the caller, since __FILE__
// and __LINE__ give this helper's place, and error is passed in because further calls could change
// GetLastError.
inline void logErrorText(int level, const char *function, const std::string &message, DWORD error) {
    if (!orviLogEnabled(level)) return;
    const std::string text = WinORVIUtils::getErrorString(message, error);
    orviLog(function, __FILE__, __LINE__, level, "%s", text.c_str());
}

}  // namespace worvi_request
