// Test driver for the winhttp layer: runs one request through the asynchronous API the way the request code
// does (send, one write per block, receive, reads until 0, close) and records every notification.
// Owned by one test; callbacks run on the layer's callback threads and take the driver's own lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "winhttp.h"

namespace orvitest {

// Runs a request as a chain of notifications: the constructor opens the handles, start() sends,
// and handle() then makes the next call for each completion until an empty read, an error or a
// test closes the request. HANDLE_CLOSING ends the chain and wakes wait(). The layer holds the
// driver's raw address as its context, so the object must outlive that last notification. Tests
// set the public fields before start() and read results through accessors that lock.
inline std::u16string wide(const std::string &s) {
  std::u16string w;
  // unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (unsigned char c : s) w.push_back(c);
  return w;
}

// Stops at n characters or at the first null, whichever comes first, so n may be a mere upper
// bound. Anything beyond ASCII becomes '?'.
inline std::string narrow(const WCHAR *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i]; ++i) s.push_back(static_cast<char>(p[i] < 0x80 ? p[i] : '?'));
  return s;
}

struct Event {
  DWORD status = 0;
  DWORD value = 0;  // bytes read or written, secure-failure flags, or the error of a REQUEST_ERROR
  DWORD api = 0;    // REQUEST_ERROR: the failed call
  std::string text; // REDIRECT: the new URL
  DWORD_PTR context = 0;
};

// The asynchronous flag makes requests under this session report through the callback. The caller
// closes the handle.
inline HINTERNET openSession() {
  return WinHttpOpen(u"orvi-test/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

class Exchange {
 public:
  // A URL that cannot be parsed leaves request null, and start() then returns false.
  Exchange(HINTERNET session, const std::string &url, const std::string &verb = "GET") : verb_(verb) {
    std::u16string w = wide(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // A length of -1 with a null pointer asks for a pointer into w instead of a copy. The parts
    // are not null-terminated, so they are copied out by length below.
    uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), 0, 0, &uc)) return;
    std::u16string host(uc.lpszHostName, uc.dwHostNameLength);
    std::u16string path(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (uc.lpszExtraInfo) path += std::u16string(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    connect = WinHttpConnect(session, host.c_str(), uc.nPort, 0);
    std::u16string v = wide(verb);
    request = WinHttpOpenRequest(connect, v.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    WinHttpSetStatusCallback(request, &Exchange::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  }
  ~Exchange() {
    if (!closed_ && request) WinHttpCloseHandle(request);
    // Closing only begins the teardown; callbacks may use this object until HANDLE_CLOSING
    // arrives.
    if (request) wait(std::chrono::seconds(20));
    if (connect) WinHttpCloseHandle(connect);
  }

  // Request body, written one WinHttpWriteData per block; totalLength defaults to their sum.
  std::vector<std::string> blocks;
  std::string optional;          // sent with WinHttpSendRequest itself
  int64_t totalLength = -1;
  DWORD readSize = 32768;
  bool resendOn12032 = false;    // send again (same handle) when the layer asks for it
  std::string headers;           // added with WinHttpAddRequestHeaders before sending
  // Called inside the callback for each notification, after it was recorded; may close the handle.
  std::function<void(Exchange &, const Event &)> onEvent;

  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

  bool start(DWORD_PTR context = 0x5EED) {
    if (!request) return false;
    if (!headers.empty()) {
      std::u16string h = wide(headers);
      if (!WinHttpAddRequestHeaders(request, h.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
        return false;
    }
    context_ = context;
    return send();
  }
  // Runs until HANDLE_CLOSING (true) or the time-out (false).
  bool run(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // A request that could not be started also gives false, without any waiting.
    if (!start()) return false;
    return wait(timeout);
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [this] { return closing_ > 0; });
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    closeLocked();
  }

  // Returns a copy, so a test can walk it while callbacks still append.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<DWORD> statuses() const {
    std::vector<DWORD> s;
    for (const auto &e : events()) s.push_back(e.status);
    return s;
  }
  std::string body() const {
    std::lock_guard<std::mutex> lock(m_);
    return body_;
  }
  DWORD httpStatus() const {
    std::lock_guard<std::mutex> lock(m_);
    return httpStatus_;
  }
  // Errors reported by REQUEST_ERROR, in order.
  std::vector<DWORD> errors() const {
    std::vector<DWORD> out;
    for (const auto &e : events())
      if (e.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) out.push_back(e.value);
    return out;
  }
  size_t count(DWORD status) const {
    size_t n = 0;
    for (const auto &e : events()) n += e.status == status;
    return n;
  }
  uint64_t bodyBytes() const {
    std::lock_guard<std::mutex> lock(m_);
    return bodyBytes_;
  }
  // When false, body() stays empty but bodyBytes() still counts, which spares memory on large
  // downloads.
  bool keepBody = true;

  // Header text of the response (valid between HEADERS_AVAILABLE and the close).
  std::string queryText(DWORD level, const char16_t *name = nullptr) {
    DWORD size = 0;
    // Without a buffer this call fails but sets size to the bytes needed; the second call then
    // fills a buffer of that size.
    WinHttpQueryHeaders(request, level, name, nullptr, &size, nullptr);
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1);
    if (!WinHttpQueryHeaders(request, level, name, buf.data(), &size, nullptr)) return "<none>";
    return narrow(buf.data(), size / sizeof(WCHAR));
  }

 private:
  bool send() {
    uint64_t total = 0;
    for (const auto &b : blocks) total += b.size();
    total += optional.size();
    // Blocks of 3 and 4 bytes with 2 optional bytes announce 9. A totalLength of 0 or more
    // replaces the sum, so a test can announce a length that differs from what it writes.
    DWORD t = totalLength >= 0 ? static_cast<DWORD>(totalLength) : static_cast<DWORD>(total);
    // A resend on the same handle has to write the body again from its first block.
    nextBlock_ = 0;
    return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              optional.empty() ? nullptr : const_cast<char *>(optional.data()),
                              static_cast<DWORD>(optional.size()), t, reinterpret_cast<DWORD_PTR>(this)) != 0;
  }
  // Call with m_ held. closed_ lets the handle be closed only once, whichever of the test and the
  // callbacks comes first.
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    WinHttpCloseHandle(request);
  }
  void writeNextOrReceive() {
    if (nextBlock_ < blocks.size()) {
      // The layer may read the block until WRITE_COMPLETE, so blocks must not change once the
      // request has started.
      const std::string &b = blocks[nextBlock_++];
      if (!WinHttpWriteData(request, b.data(), static_cast<DWORD>(b.size()), nullptr)) closeLocked();
      return;
    }
    if (!WinHttpReceiveResponse(request, nullptr)) closeLocked();
  }
  void read() {
    // One read is outstanding at a time, so a single buffer will do; it must not be touched before
    // READ_COMPLETE.
    buffer_.resize(readSize);
    if (!WinHttpReadData(request, buffer_.data(), readSize, nullptr)) closeLocked();
  }

  static void CALLBACK callback(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD length) {
    auto *self = reinterpret_cast<Exchange *>(ctx);
    // The context is set by WinHttpSendRequest; notifications from before that carry none and are
    // not recorded.
    if (!self) return;
    self->handle(status, info, length, ctx);
  }

  void handle(DWORD status, LPVOID info, DWORD length, DWORD_PTR ctx) {
    Event e;
    e.status = status;
    e.context = ctx;
    std::unique_lock<std::mutex> lock(m_);
    // closing_ rises only in the second switch, so the first HANDLE_CLOSING does not set this, but
    // anything after it does.
    if (closing_) afterClosing_ = true;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info && length == sizeof(DWORD)) std::memcpy(&e.value, info, sizeof(DWORD));
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        e.value = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (info && length == sizeof(WINHTTP_ASYNC_RESULT)) {
          WINHTTP_ASYNC_RESULT r;
          std::memcpy(&r, info, sizeof(r));
          e.value = r.dwError;
          e.api = static_cast<DWORD>(r.dwResult);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REDIRECT:
        if (info) e.text = narrow(static_cast<const WCHAR *>(info), length);  // length in characters
        break;
      default:
        break;
    }
    events_.push_back(e);
    bool userClosed = closed_;
    if (onEvent) {
      // Unlocked so that onEvent can call close() and the accessors, which take m_ themselves.
      // closed_ is then read again, since no further step may follow on a handle the test has
      // closed.
      lock.unlock();
      onEvent(*this, e);
      lock.lock();
      userClosed = closed_;
    }
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        if (!userClosed) writeNextOrReceive();
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD code = 0, size = sizeof(code);
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
        httpStatus_ = code;
        if (!userClosed) read();
        break;
      }
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        // A read of zero bytes marks the end of the body.
        if (length == 0) {
          closeLocked();
        } else {
          bodyBytes_ += length;
          // info points into the read buffer, so the bytes are copied before read() hands that
          // buffer out again.
          if (keepBody) body_.append(static_cast<const char *>(info), length);
          if (!userClosed) read();
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (e.value == ERROR_WINHTTP_RESEND_REQUEST && resendOn12032 && !userClosed) {
          // m_ is not recursive; releasing it lets a notification raised during the send be
          // handled.
          lock.unlock();
          bool ok = send();
          lock.lock();
          if (!ok) closeLocked();
        } else {
          closeLocked();
        }
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // Counted, not just flagged, so a test can check that it came exactly once.
        ++closing_;
        cv_.notify_all();
        break;
      default:
        break;
    }
  }

 public:
  bool afterClosing() const {
    std::lock_guard<std::mutex> lock(m_);
    return afterClosing_;
  }
  int closingCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return closing_;
  }

 private:
  std::string verb_;
  DWORD_PTR context_ = 0;
  mutable std::mutex m_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string body_;
  uint64_t bodyBytes_ = 0;
  std::vector<char> buffer_;
  size_t nextBlock_ = 0;
  DWORD httpStatus_ = 0;
  // Set when this side asks for the close; closing_ counts the notifications that confirm it.
  bool closed_ = false;
  int closing_ = 0;
  bool afterClosing_ = false;
};

}  // namespace orvitest
