// What the WinHttp* entry point files share (WinHttpApi.cpp: the callback executor, notifications, TLS
// contexts, the handle table, handles and options; WinHttpApiRequest.cpp: request headers, credentials, the
// exchange calls, header queries and the proxy look-up). Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "WinHttpInternal.h"

namespace orvi_winhttp {

// The handle with this id, or null.
std::shared_ptr<Handle> findHandle(HINTERNET id);

// The handle with this id when it has this type; else null with ERROR_INVALID_HANDLE or
// ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
template <class T>
std::shared_ptr<T> findTyped(HINTERNET id, HandleType type) {
  auto h = findHandle(id);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (h->type != type) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(h);
}

// ASCII case-insensitive equality.
bool iequals(const std::string &a, const std::string &b);
// Without leading and trailing blanks and tabs.
std::string trim(const std::string &s);
// Splits header text into "Name: value" lines; false when a line holds a lone CR, LF or NUL or no name.
bool parseHeaderText(const std::string &text, std::vector<Header> &out);
std::string base64(const std::string &in);

}  // namespace orvi_winhttp
