// What the two halves of the network side share (WinHttpNet.cpp: deadlines, failures, connect, TLS,
// tunnels, the request head and the write-behind; WinHttpResponse.cpp: response heads, redirects and the
// body read-ahead). Everything here runs on the request's strand unless it says otherwise.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "WinHttpInternal.h"

namespace orvi_winhttp {

using Ptr = std::shared_ptr<Request>;
using error_code = boost::system::error_code;
constexpr size_t kReadChunk = 64 * 1024;

using Lock = std::lock_guard<std::recursive_mutex>;

// ---- deadlines, failures and I/O (WinHttpNet.cpp)

// Any thread: whether WinHttpCloseHandle has been called.
bool isClosed(const Ptr &r);
// Ends every pending operation of the request (resolve, connect, socket I/O); takes Handle::m.
void cancelIo(const Ptr &r);
// The request is over: the pending wait (which holds the request) ends now.
void stopTimer(const Ptr &r);
// A new step with its deadline (0: none).
void arm(const Ptr &r, DWORD ms);
// The step in flight has no deadline any more.
void disarm(const Ptr &r);
// Ends the operation in flight with an error (12017 when the handle was closed, then HANDLE_CLOSING).
void fail(const Ptr &r, DWORD api, DWORD error);
// Checks at the start of a strand step; true when the request was closed and the step has been failed.
bool stopIfClosed(const Ptr &r, DWORD api);
// The WinHTTP code of a failed socket operation: time-out, cancellation, else `otherwise`.
DWORD ioError(const Ptr &r, const error_code &ec, DWORD otherwise);
bool isEof(const error_code &ec);

template <class Handler>
void readSome(Conn &c, asio::mutable_buffer b, Handler &&h) {
  if (c.tls) {
    c.tls->async_read_some(b, std::forward<Handler>(h));
  } else {
    c.sock.async_read_some(b, std::forward<Handler>(h));
  }
}

// Starts a step asked for by a WinHttp* call on the request's strand (late under the test hook).
template <class Fn>
void postStep(const Ptr &r, Fn &&fn) {
  DWORD delay = g_stepDelay.load();
  if (!delay) {
    asio::post(r->strand, std::forward<Fn>(fn));
    return;
  }
  auto t = std::make_shared<asio::steady_timer>(r->strand, std::chrono::milliseconds(delay));
  t->async_wait([t, fn = std::forward<Fn>(fn)](error_code) mutable { fn(); });
}

// The body is no longer lent to WinHttpReadData: the reader stops reading the connection's socket. Called
// before the connection is used, closed, handed on or reset.
void unlend(Request &r);

// Resolves, connects (through a proxy or a tunnel when one applies) and writes the request head;
// `hop` is a redirect's follow-up, whose response is read at once.
void doSend(const Ptr &r, bool hop);

// ---- response heads (WinHttpResponse.cpp)

void newParser(const Ptr &r);
// Reads until the parser has a complete header, then runs `then` on the strand.
void readHeader(const Ptr &r, DWORD api, void (*then)(const Ptr &));
// Reads the response head with the receive-response deadline, then delivers it (onResponseHeader).
void receiveHeader(const Ptr &r);
// A complete response head: skips interim answers, follows redirects, else HEADERS_AVAILABLE and the body.
void onResponseHeader(const Ptr &r);

}  // namespace orvi_winhttp
