// The network side of a request, sending half, on its strand: deadlines and failures, proxy choice, name
// resolution, connect, CONNECT tunnels, TLS with certificate checks, the request head and the write-behind
// of the body. Each step re-arms the request's deadline; every failure goes through fail(), which maps to a
// WinHTTP code. The response half is in WinHttpResponse.cpp.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "WinHttpNetInternal.h"
#include "WinHttpProxyChoice.h"
#include "WinHttpText.h"

namespace orvi_winhttp {

namespace {

constexpr size_t kSendBuffer = 256 * 1024;  // write-behind: bytes accepted from the caller, per batch

}  // namespace

namespace {

// Strand: no block goes to the socket from a caller's thread from here on (takes Handle::m).
void stopDirectSend(const Ptr &r) {
  Lock lock(r->m);
  r->directFd = -1;
}

}  // namespace

bool isClosed(const Ptr &r) {
  Lock lock(r->m);
  return r->closed;
}

void cancelIo(const Ptr &r) {
  stopDirectSend(r);
  error_code ec;
  r->resolver.cancel();
  unlend(*r);
  if (r->conn) r->conn->sock.close(ec);  // ends every pending operation on it; the error is the point
}

namespace {

// Deadlines: one timer per request, re-armed only when it fires early, so a step costs no timer system call.
void waitTimer(const Ptr &r) {
  uint64_t gen = ++r->timerGeneration;
  r->timerWaiting = true;
  r->timer.expires_at(r->deadline);
  r->timer.async_wait(asio::bind_executor(r->strand, [r, gen](error_code ec) {
    if (gen != r->timerGeneration) return;  // replaced by a later wait
    r->timerWaiting = false;
    if (ec) return;  // cancelled: the request is over
    if (r->deadline == std::chrono::steady_clock::time_point::max()) return;  // disarmed; armed again later
    if (std::chrono::steady_clock::now() < r->deadline) {
      waitTimer(r);  // the step was re-armed since: wait for its deadline
      return;
    }
    r->deadline = std::chrono::steady_clock::time_point::max();
    r->timedOut = true;
    cancelIo(r);
  }));
}

}  // namespace

// The request is over: the pending wait (which holds the request) ends now.
void stopTimer(const Ptr &r) {
  ++r->timerGeneration;
  r->timerWaiting = false;
  r->deadline = std::chrono::steady_clock::time_point::max();
  r->timer.cancel();
}

void arm(const Ptr &r, DWORD ms) {
  ++r->step;
  r->timedOut = false;
  if (!ms) {
    r->deadline = std::chrono::steady_clock::time_point::max();
    return;
  }
  auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool earlier = when < r->deadline;
  r->deadline = when;
  if (!r->timerWaiting) {
    waitTimer(r);
  } else if (earlier) {
    waitTimer(r);  // replaces the pending wait, whose handler then finds itself stale
  }
}

void disarm(const Ptr &r) {
  ++r->step;
  r->deadline = std::chrono::steady_clock::time_point::max();
}

// Ends the operation in flight with an error (12017 when the handle was closed, then HANDLE_CLOSING).
void fail(const Ptr &r, DWORD api, DWORD error) {
  disarm(r);
  stopDirectSend(r);
  ++r->bodyGeneration;  // a read-ahead still in flight belongs to the failed exchange
  unlend(*r);
  if (r->conn) {
    error_code ec;
    r->conn->sock.close(ec);  // a failed connection is never reused; closing errors change nothing
    r->conn.reset();
  }
  r->parser.reset();
  bool closed;
  {
    Lock lock(r->m);
    r->opInFlight = false;
    r->state = Request::State::Failed;
    closed = r->closed;
  }
  if (closed) {
    stopTimer(r);
    notifyError(r, api, ERROR_WINHTTP_OPERATION_CANCELLED);
    postClosing(r);
    return;
  }
  notifyError(r, api, error);
}

// Checks at the start of a strand step; true when the request was closed and the step has been failed.
bool stopIfClosed(const Ptr &r, DWORD api) {
  if (!isClosed(r)) return false;
  fail(r, api, ERROR_WINHTTP_OPERATION_CANCELLED);
  return true;
}

DWORD ioError(const Ptr &r, const error_code &ec, DWORD otherwise) {
  if (r->timedOut) return ERROR_WINHTTP_TIMEOUT;
  if (isClosed(r)) return ERROR_WINHTTP_OPERATION_CANCELLED;
  (void)ec;
  return otherwise;
}

bool isEof(const error_code &ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

namespace {

template <class Buffers, class Handler>
void writeAll(Conn &c, const Buffers &b, Handler &&h) {
  if (c.tls) {
    asio::async_write(*c.tls, b, std::forward<Handler>(h));
  } else {
    asio::async_write(c.sock, b, std::forward<Handler>(h));
  }
}

std::string hostHeader(const Target &t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)) h += ":" + std::to_string(t.port);
  return h;
}

// ---- steps

struct SendPlan {
  Target target;
  Timeouts timeouts;
  DWORD securityFlags = 0;
  DWORD secureProtocols = 0;
  DWORD disabled = 0;
  std::string verb, version, agent, basicProxy, basicServer;
  std::vector<Header> added;
  uint64_t totalLength = 0;
};

SendPlan snapshot(const Ptr &r) {
  SendPlan p;
  {
    Lock lock(r->m);
    p.target = r->target;
    p.timeouts = r->timeouts;
    p.securityFlags = r->securityFlags;
    p.secureProtocols = r->secureProtocols;
    p.disabled = r->disabledFeatures;
    p.verb = r->verb;
    p.version = r->version;
    p.basicProxy = r->basicProxy;
    p.basicServer = r->basicServer;
    p.added = r->added;
    p.totalLength = r->totalLength;
  }
  Lock lock(r->session->m);
  p.agent = r->session->agent;
  return p;
}

void writeRequest(const Ptr &r, bool hop);
void handshake(const Ptr &r, bool hop);
using RouteList = std::shared_ptr<const std::vector<ProxyRoute>>;
// Connects route index of routes (and the next ones while they cannot be reached), then goes on with the
// tunnel, the handshake or the request head.
void connectRoute(const Ptr &r, bool hop, DWORD api, const SendPlan &p, const RouteList &routes, size_t index);

// ---- write-behind of the request body

// Runs the step deferred until the flush ended; false when there is none.
bool runAfterFlush(const Ptr &r) {
  if (!r->afterFlush) return false;
  std::function<void()> fn = std::move(r->afterFlush);
  r->afterFlush = nullptr;
  fn();
  return true;
}

// A step that needs the connection to itself waits for the flush; `abandon` ends the flush early.
bool deferWhileFlushing(const Ptr &r, std::function<void()> fn, bool abandon) {
  {
    Lock lock(r->m);
    if (!r->flushing) return false;
  }
  r->afterFlush = std::move(fn);
  if (abandon) cancelIo(r);
  return true;
}

// The write waiting for room is done (Handle::m held or not; it is taken here).
void completePending(const Ptr &r) {
  Lock lock(r->m);
  r->pendingWrite = false;
  r->opInFlight = false;
  DWORD written = r->pendingLen;
  notify(r, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &written, sizeof(written));
}

// A batch failed: the connection is dropped and the error is kept for the next call to report, or given at
// once to the write waiting for room (12017 and HANDLE_CLOSING when the handle was closed).
void flushFailed(const Ptr &r, DWORD code) {
  disarm(r);
  stopDirectSend(r);
  unlend(*r);
  if (r->conn) {
    error_code ec;
    r->conn->sock.close(ec);  // a failed connection is never reused; closing errors change nothing
    r->conn.reset();
  }
  r->sendOut.clear();
  bool pending, closed;
  {
    Lock lock(r->m);
    pending = r->pendingWrite;
    r->pendingWrite = false;
    r->flushing = false;
    r->sendFill.clear();
    closed = r->closed;
    if (!closed) r->sendError = code;
  }
  if (!closed) ++g_failedFlushes;  // counted once the error is in place for the next call
  if (pending) {
    fail(r, API_WRITE_DATA, code);
    return;
  }
  if (runAfterFlush(r)) return;
  if (closed) {
    stopTimer(r);
    postClosing(r);
  }
}

// Strand: writes the accepted bytes in batches until none are left, then runs the deferred step.
void flush(const Ptr &r) {
  if (isClosed(r)) {
    flushFailed(r, ERROR_WINHTTP_OPERATION_CANCELLED);
    return;
  }
  bool direct = false;
  const char *data = nullptr;
  size_t n = 0;
  DWORD ms;
  {
    Lock lock(r->m);
    ms = r->timeouts.send;
    r->sendOut.clear();
    r->sendOut.swap(r->sendFill);
    if (r->pendingWrite && r->pendingLen <= kSendBuffer) {
      // The waiting block fits the buffer just emptied.
      if (r->sendFill.capacity() < kSendBuffer) r->sendFill.reserve(kSendBuffer);
      r->sendFill.insert(r->sendFill.end(), r->pendingData, r->pendingData + r->pendingLen);
      completePending(r);
      if (r->sendOut.empty()) r->sendOut.swap(r->sendFill);
    }
    if (r->sendOut.empty()) {
      if (r->pendingWrite) {
        direct = true;  // larger than the buffer: written from the caller's memory, completed afterwards
        data = r->pendingData;
        n = r->pendingLen;
      } else {
        r->flushing = false;
      }
    } else {
      data = r->sendOut.data();
      n = r->sendOut.size();
    }
  }
  if (!n) {
    disarm(r);
    runAfterFlush(r);
    return;
  }
  if (r->tunnelResponse) {
    // The proxy refused the tunnel: the body has nowhere to go and is dropped.
    r->sendOut.clear();
    if (direct) completePending(r);
    asio::post(r->strand, [r] { flush(r); });
    return;
  }
  if (!r->conn) {
    flushFailed(r, ERROR_WINHTTP_CONNECTION_ERROR);
    return;
  }
  arm(r, ms);
  writeAll(*r->conn, asio::buffer(data, n), asio::bind_executor(r->strand, [r, direct](error_code ec, size_t) {
             if (ec || isClosed(r)) {
               flushFailed(r, ioError(r, ec, ERROR_WINHTTP_CONNECTION_ERROR));
               return;
             }
             if (direct) completePending(r);
             flush(r);
           }));
}

void receiveStep(const Ptr &r) {
  if (deferWhileFlushing(r, [r] { receiveStep(r); }, false)) return;
  if (stopIfClosed(r, API_RECEIVE_RESPONSE)) return;
  DWORD error;
  {
    Lock lock(r->m);
    r->directFd = -1;
    error = r->sendError;
    std::vector<char>().swap(r->sendFill);  // the body is over: its buffers go until the next one
  }
  std::vector<char>().swap(r->sendOut);
  if (error) {
    fail(r, API_RECEIVE_RESPONSE, error);  // a batch of the body failed after its writes had completed
    return;
  }
  if (r->tunnelResponse) {
    onResponseHeader(r);
    return;
  }
  receiveHeader(r);
}

void finishSend(const Ptr &r) {
  disarm(r);
  {
    Lock lock(r->m);
    r->opInFlight = false;
    r->state = Request::State::Sent;
    // A plain connection takes the body's blocks straight from the caller (see startWrite).
    r->directFd = r->conn && !r->conn->tls && !r->tunnelResponse ? r->conn->sock.native_handle() : -1;
  }
  notify(r, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
}

DWORD certFailureOf(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    case X509_V_ERR_INVALID_PURPOSE:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_CERT_REVOKED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    default:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  }
}

DWORD ignoredFailures(DWORD securityFlags) {
  DWORD m = 0;
  if (securityFlags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) m |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  if (securityFlags & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) m |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  if (securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) m |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  if (securityFlags & SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE) m |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
  return m;
}

bool isIpLiteral(const std::string &h) {
  error_code ec;
  asio::ip::make_address(h, ec);
  return !ec;
}

void secureFailure(const Ptr &r, DWORD flags) {
  notify(r, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &flags, sizeof(flags));
  fail(r, API_SEND_REQUEST, ERROR_WINHTTP_SECURE_FAILURE);
}

void handshake(const Ptr &r, bool hop) {
  SendPlan p = snapshot(r);
  Conn &c = *r->conn;
  c.tlsContext = tlsContextFor(p.secureProtocols);
  c.tls = std::make_unique<ssl::stream<tcp::socket &>>(c.sock, *c.tlsContext);
  if (!isIpLiteral(p.target.host)) SSL_set_tlsext_host_name(c.tls->native_handle(), p.target.host.c_str());
  Conn *cp = &c;
  // Every verification error is recorded and the chain walk goes on; the decision is made after the
  // handshake and before a single request byte is sent.
  c.tls->set_verify_callback([cp](bool preverified, ssl::verify_context &vc) {
    if (!preverified) cp->certFailures |= certFailureOf(X509_STORE_CTX_get_error(vc.native_handle()));
    return true;
  });
  arm(r, p.timeouts.connect);
  c.tls->async_handshake(ssl::stream_base::client,
                         asio::bind_executor(r->strand, [r, hop, p](error_code ec) {
                           if (stopIfClosed(r, API_SEND_REQUEST)) return;
                           DWORD failures = r->conn->certFailures & ~ignoredFailures(p.securityFlags);
                           if (ec) {
                             if (failures && !r->timedOut) {
                               secureFailure(r, failures);
                             } else {
                               fail(r, API_SEND_REQUEST, ioError(r, ec, ERROR_WINHTTP_SECURE_CHANNEL_ERROR));
                             }
                             return;
                           }
                           X509 *cert = SSL_get1_peer_certificate(r->conn->tls->native_handle());
                           bool nameOk = false;
                           if (cert) {
                             nameOk = isIpLiteral(p.target.host)
                                          ? X509_check_ip_asc(cert, p.target.host.c_str(), 0) == 1
                                          : X509_check_host(cert, p.target.host.data(), p.target.host.size(), 0,
                                                            nullptr) == 1;
                             X509_free(cert);
                           } else {
                             r->conn->certFailures |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
                           }
                           if (!nameOk) r->conn->certFailures |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
                           failures = r->conn->certFailures & ~ignoredFailures(p.securityFlags);
                           if (failures) {
                             secureFailure(r, failures);
                             return;
                           }
                           writeRequest(r, hop);
                         }));
}

void onTunnelHeader(const Ptr &r) {
  unsigned st = r->parser->get().result_int();
  if (st / 100 == 2) {
    r->parser.reset();
    handshake(r, r->redirects > 0);
    return;
  }
  r->conn->key.clear();
  if (st != 407) {
    // No tunnel: nothing of the proxy's answer may pass for the origin's.
    fail(r, r->redirects > 0 ? API_RECEIVE_RESPONSE : API_SEND_REQUEST, ERROR_WINHTTP_CANNOT_CONNECT);
    return;
  }
  // A 407 is the request's response, so that proxy credentials can be given; its body is dropped.
  r->tunnelResponse = true;
  if (r->redirects > 0) {
    onResponseHeader(r);
    return;
  }
  finishSend(r);
}

void tunnel(const Ptr &r, bool hop) {
  SendPlan p = snapshot(r);
  std::string authority = hostHeader(p.target);
  if (p.target.port == INTERNET_DEFAULT_HTTPS_PORT) authority += ":443";
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!p.agent.empty()) head += "User-Agent: " + p.agent + "\r\n";
  if (!p.basicProxy.empty()) head += "Proxy-Authorization: Basic " + p.basicProxy + "\r\n";
  head += "\r\n";
  auto text = std::make_shared<std::string>(std::move(head));
  arm(r, p.timeouts.send);
  writeAll(*r->conn, asio::buffer(*text), asio::bind_executor(r->strand, [r, text, p](error_code ec, size_t) {
             if (stopIfClosed(r, API_SEND_REQUEST)) return;
             if (ec) {
               fail(r, API_SEND_REQUEST, ioError(r, ec, ERROR_WINHTTP_CONNECTION_ERROR));
               return;
             }
             bool savedHead = r->headVerb;
             r->headVerb = false;  // the proxy's own answer may carry a body
             newParser(r);
             r->headVerb = savedHead;
             arm(r, p.timeouts.receiveResponse);
             readHeader(r, API_SEND_REQUEST, onTunnelHeader);
           }));
}

void writeRequest(const Ptr &r, bool hop) {
  SendPlan p = snapshot(r);
  bool hasHost = false, hasLength = false, hasAgent = false, hasConnection = false, hasAuth = false;
  for (const auto &h : p.added) {
    hasHost = hasHost || iequal(h.name, "Host");
    hasLength = hasLength || iequal(h.name, "Content-Length");
    hasAgent = hasAgent || iequal(h.name, "User-Agent");
    hasConnection = hasConnection || iequal(h.name, "Connection");
    hasAuth = hasAuth || iequal(h.name, "Authorization");
  }
  std::string head;
  head.reserve(512);
  head += p.verb + " " + (r->proxiedPlain ? p.target.url() : p.target.pathAndQuery) + " " + p.version + "\r\n";
  if (!hasHost) head += "Host: " + hostHeader(p.target) + "\r\n";
  if (!hasAgent && !p.agent.empty()) head += "User-Agent: " + p.agent + "\r\n";
  if (r->proxiedPlain && !p.basicProxy.empty()) head += "Proxy-Authorization: Basic " + p.basicProxy + "\r\n";
  if (!hasAuth && !p.basicServer.empty()) head += "Authorization: Basic " + p.basicServer + "\r\n";
  for (const auto &h : p.added) head += h.name + ": " + h.value + "\r\n";
  if (!hasLength && (p.totalLength > 0 || p.verb == "POST" || p.verb == "PUT" || p.verb == "PATCH"))
    head += "Content-Length: " + std::to_string(p.totalLength) + "\r\n";
  if (!hasConnection && (p.disabled & WINHTTP_DISABLE_KEEP_ALIVE)) head += "Connection: close\r\n";
  head += "\r\n";
  auto text = std::make_shared<std::string>(std::move(head));
  std::vector<asio::const_buffer> bufs{asio::buffer(*text)};
  {
    Lock lock(r->m);
    if (!r->optional.empty()) bufs.push_back(asio::buffer(r->optional));
  }
  arm(r, p.timeouts.send);
  writeAll(*r->conn, bufs, asio::bind_executor(r->strand, [r, text, hop](error_code ec, size_t) {
             if (stopIfClosed(r, API_SEND_REQUEST)) return;
             if (ec) {
               DWORD code = r->conn->reused ? ERROR_WINHTTP_RESEND_REQUEST : ERROR_WINHTTP_CONNECTION_ERROR;
               fail(r, API_SEND_REQUEST, ioError(r, ec, code));
               return;
             }
             if (hop) {
               receiveHeader(r);
               return;
             }
             finishSend(r);
           }));
}

}  // namespace

void doSend(const Ptr &r, bool hop) {
  // Sent again in the middle of a body: the rest of the old body is abandoned with its connection.
  if (deferWhileFlushing(r, [r, hop] { doSend(r, hop); }, true)) return;
  if (stopIfClosed(r, hop ? API_RECEIVE_RESPONSE : API_SEND_REQUEST)) return;
  {
    Lock lock(r->m);
    r->directFd = -1;
    r->sendError = 0;
    r->sendFill.clear();
    r->pendingWrite = false;
  }
  DWORD api = hop ? API_RECEIVE_RESPONSE : API_SEND_REQUEST;
  unlend(*r);
  r->conn.reset();
  r->parser.reset();
  ++r->bodyGeneration;
  r->pumpActive = false;
  r->tunnelResponse = false;
  r->bodyDone = false;
  r->chunkedBody = false;
  r->untilEof = false;
  r->readAny = false;
  // A fresh send starts a new chain of redirects; the re-send a 307/308 of a streamed body asked for
  // continues its chain, so a redirect loop still ends at the limit.
  if (!hop && !r->resendRedirected) r->redirects = 0;
  r->resendRedirected = false;
  SendPlan p = snapshot(r);
  r->headVerb = p.verb == "HEAD";
  // The proxy: the request's own option, else the session's.
  DWORD access;
  std::string list, bypass;
  {
    Lock lock(r->m);
    access = r->proxySet ? r->proxyAccess : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    list = r->proxy;
    bypass = r->proxyBypass;
  }
  if (access == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    Lock lock(r->session->m);
    access = r->session->proxyAccess;
    list = r->session->proxy;
    bypass = r->session->proxyBypass;
  }
  auto routes = std::make_shared<const std::vector<ProxyRoute>>(
      access == WINHTTP_ACCESS_TYPE_NAMED_PROXY
          ? proxyRoutes(list, bypass, p.target.secure, p.target.host, p.target.port)
          : std::vector<ProxyRoute>(1));
  connectRoute(r, hop, api, p, routes, 0);
}

namespace {

// The next route is tried when this one's name does not resolve or its connection is refused; a time-out
// or a close ends the attempt.
bool canTryNextRoute(const Ptr &r, const RouteList &routes, size_t index) {
  return index + 1 < routes->size() && !r->timedOut && !isClosed(r);
}

void connectRoute(const Ptr &r, bool hop, DWORD api, const SendPlan &p, const RouteList &routes, size_t index) {
  const ProxyRoute &route = (*routes)[index];
  const bool useProxy = !route.direct;
  r->proxiedPlain = useProxy && !p.target.secure;
  r->proxyHost = route.host;
  r->proxyPort = route.port;
  std::string key = std::string(p.target.secure ? "https|" : "http|") + lower(p.target.host) + "|" +
                    std::to_string(p.target.port) + "|" + (useProxy ? route.host + ":" + std::to_string(route.port) : "") +
                    "|" + std::to_string(p.securityFlags);
  if (!(p.disabled & WINHTTP_DISABLE_KEEP_ALIVE)) {
    r->conn = r->session->takeIdle(key);
    if (r->conn) {
      writeRequest(r, hop);
      return;
    }
  }
  DWORD hook = index == 0 ? g_failNextConnect.exchange(0) : 0;
  if (hook) {
    fail(r, api, hook);
    return;
  }
  r->conn = std::make_unique<Conn>(ioContext());
  r->conn->key = key;
  std::string host = useProxy ? route.host : p.target.host;
  INTERNET_PORT port = useProxy ? route.port : p.target.port;
  if (auto observe = g_resolveObserver.load()) observe(host.c_str());
  arm(r, p.timeouts.resolve);
  r->resolver.async_resolve(
      host, std::to_string(port),
      asio::bind_executor(r->strand, [r, hop, api, p, useProxy, routes, index](error_code ec,
                                                                               tcp::resolver::results_type results) {
        if (stopIfClosed(r, api)) return;
        if (ec) {
          if (canTryNextRoute(r, routes, index)) {
            connectRoute(r, hop, api, p, routes, index + 1);
            return;
          }
          fail(r, api, ioError(r, ec, ERROR_WINHTTP_NAME_NOT_RESOLVED));
          return;
        }
        arm(r, p.timeouts.connect);
        asio::async_connect(r->conn->sock, results,
                            asio::bind_executor(r->strand, [r, hop, api, p, useProxy, routes, index](
                                                               error_code ec2, const tcp::endpoint &) {
                              if (stopIfClosed(r, api)) return;
                              if (ec2) {
                                if (canTryNextRoute(r, routes, index)) {
                                  connectRoute(r, hop, api, p, routes, index + 1);
                                  return;
                                }
                                fail(r, api, ioError(r, ec2, ERROR_WINHTTP_CANNOT_CONNECT));
                                return;
                              }
                              error_code ignored;
                              r->conn->sock.set_option(tcp::no_delay(true), ignored);  // latency only
                              if (p.target.secure && useProxy) {
                                tunnel(r, hop);
                              } else if (p.target.secure) {
                                handshake(r, hop);
                              } else {
                                writeRequest(r, hop);
                              }
                            }));
      }));
}

}  // namespace

void startSend(const std::shared_ptr<Request> &r) {
  postStep(r, [r] { doSend(r, false); });
}

namespace {

// Handle::m held, nothing queued ahead: hands as much of the block to the plain connection's socket as it
// takes without waiting. The send never blocks, so the lock is held only for the copy into the kernel; a
// failure sends nothing here and leaves the block to the strand, whose batch then reports it.
size_t sendDirect(const Request &r, const void *data, DWORD n) {
  if (r.directFd < 0 || n == 0 || n > kSendBuffer || r.flushing || r.pendingWrite || !r.sendFill.empty() ||
      g_stepDelay.load())
    return 0;
  ssize_t k;
  do {
    k = ::send(r.directFd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (k < 0 && errno == EINTR);
  return k > 0 ? static_cast<size_t>(k) : 0;
}

}  // namespace

void startWrite(const std::shared_ptr<Request> &r, const void *data, DWORD n) {
  // Handle::m is held by the caller, which has checked the state and set opInFlight.
  if (r->sendError) {
    DWORD error = r->sendError;  // an earlier batch failed: this write reports it
    postStep(r, [r, error] {
      if (stopIfClosed(r, API_WRITE_DATA)) return;
      fail(r, API_WRITE_DATA, error);
    });
    return;
  }
  const size_t sent = sendDirect(*r, data, n);
  const char *rest = static_cast<const char *>(data) + sent;
  const size_t left = n - sent;
  if (left == 0 || (!r->pendingWrite && r->sendFill.size() + left <= kSendBuffer)) {
    if (left) {
      if (r->sendFill.capacity() < kSendBuffer) r->sendFill.reserve(kSendBuffer);
      r->sendFill.insert(r->sendFill.end(), rest, rest + left);
    }
    r->opInFlight = false;
    DWORD written = n;
    notify(r, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &written, sizeof(written));  // posted, never inline
  } else {
    r->pendingWrite = true;  // completes when the flush has room for it (or has written it)
    r->pendingData = static_cast<const char *>(data);
    r->pendingLen = n;
  }
  if (!r->flushing && (r->pendingWrite || !r->sendFill.empty())) {
    r->flushing = true;
    postStep(r, [r] { flush(r); });
  }
}

void startReceive(const std::shared_ptr<Request> &r) {
  postStep(r, [r] { receiveStep(r); });
}

}  // namespace orvi_winhttp
