// The network side of a request, on its strand: proxy choice, name resolution, connect, CONNECT tunnels, TLS
// with certificate checks, the request head, body writes, response parsing (Beast), redirects and body reads.
// Each step re-arms the request's deadline; every failure goes through fail(), which maps to a WinHTTP code.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstring>

#include "WinHttpInternal.h"
#include "WinHttpText.h"

namespace orvi_winhttp {

namespace {

using Ptr = std::shared_ptr<Request>;
using error_code = boost::system::error_code;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kSendBuffer = 256 * 1024;  // write-behind: bytes accepted from the caller, per batch

using Lock = std::lock_guard<std::recursive_mutex>;

bool iequal(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isClosed(const Ptr &r) {
  Lock lock(r->m);
  return r->closed;
}

void cancelIo(const Ptr &r) {
  error_code ec;
  r->resolver.cancel();
  if (r->conn) r->conn->sock.close(ec);  // ends every pending operation on it; the error is the point
}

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
  ++r->bodyGeneration;  // a read-ahead still in flight belongs to the failed exchange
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

template <class Buffers, class Handler>
void writeAll(Conn &c, const Buffers &b, Handler &&h) {
  if (c.tls) {
    asio::async_write(*c.tls, b, std::forward<Handler>(h));
  } else {
    asio::async_write(c.sock, b, std::forward<Handler>(h));
  }
}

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

// ---- proxies

bool globMatch(const char *p, const char *s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return true;
      for (; *s; ++s)
        if (globMatch(p, s)) return true;
      return false;
    }
    if (!*s || std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*s)))
      return false;
  }
  return !*s;
}

std::vector<std::string> splitList(const std::string &s, const char *seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::strchr(seps, c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool bypassed(const std::string &bypass, const std::string &host, INTERNET_PORT port) {
  for (const auto &item : splitList(bypass, "; \t,")) {
    if (iequal(item, "<local>")) {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    std::string withPort = host + ":" + std::to_string(port);
    if (globMatch(item.c_str(), host.c_str()) || globMatch(item.c_str(), withPort.c_str())) return true;
    // "http://host" entries name the scheme too; match the host part.
    size_t sep = item.find("://");
    if (sep != std::string::npos && globMatch(item.c_str() + sep + 3, host.c_str())) return true;
  }
  return false;
}

// Picks the proxy for a target from a WinHTTP proxy list: "[scheme=][http://]host[:port]" entries.
bool chooseProxy(const std::string &list, const std::string &bypass, const Target &t, std::string &host,
                 INTERNET_PORT &port) {
  if (list.empty() || bypassed(bypass, t.host, t.port)) return false;
  std::string want = t.secure ? "https" : "http";
  std::string generic, specific;
  for (const auto &item : splitList(list, "; \t")) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      if (lower(item.substr(0, eq)) == want && specific.empty()) specific = item.substr(eq + 1);
    } else if (generic.empty()) {
      generic = item;
    }
  }
  std::string chosen = specific.empty() ? generic : specific;
  if (chosen.empty()) return false;
  size_t sep = chosen.find("://");
  if (sep != std::string::npos) chosen = chosen.substr(sep + 3);
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  port = INTERNET_DEFAULT_HTTP_PORT;
  size_t colon = chosen[0] == '[' ? chosen.find("]:") : chosen.rfind(':');
  if (colon != std::string::npos) {
    if (chosen[0] == '[') ++colon;
    std::string p = chosen.substr(colon + 1);
    if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long v = std::strtoul(p.c_str(), nullptr, 10);
      if (v > 0 && v <= 65535) port = static_cast<INTERNET_PORT>(v);
    }
    chosen = chosen.substr(0, colon);
  }
  if (chosen.size() > 2 && chosen.front() == '[' && chosen.back() == ']') chosen = chosen.substr(1, chosen.size() - 2);
  if (chosen.empty()) return false;
  host = chosen;
  return true;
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

void receiveHeader(const Ptr &r);
void onResponseHeader(const Ptr &r);
void startBody(const Ptr &r);
void pump(const Ptr &r);
void writeRequest(const Ptr &r, bool hop);
void handshake(const Ptr &r, bool hop);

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
  }
  notify(r, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
}

void newParser(const Ptr &r) {
  r->parser.emplace();
  r->parser->header_limit(64 * 1024);
  r->parser->body_limit(boost::none);
  if (r->headVerb) r->parser->skip(true);
}

// Reads until the parser has a complete header, then runs `then` on the strand.
void readHeader(const Ptr &r, DWORD api, void (*then)(const Ptr &)) {
  Conn &c = *r->conn;
  if (c.buf.size()) {
    error_code ec;
    size_t used = r->parser->put(c.buf.data(), ec);
    c.buf.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec) {
      fail(r, api, ec == http::error::header_limit ? ERROR_WINHTTP_HEADER_SIZE_OVERFLOW
                                                   : ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      return;
    }
    if (r->parser->is_header_done()) {
      then(r);
      return;
    }
  }
  readSome(c, c.buf.prepare(kReadChunk), asio::bind_executor(r->strand, [r, api, then](error_code ec, size_t n) {
             if (stopIfClosed(r, api)) return;
             if (n) {
               r->conn->buf.commit(n);
               r->readAny = true;
             }
             if (ec) {
               DWORD code;
               if (r->conn->reused && !r->readAny) {
                 code = ERROR_WINHTTP_RESEND_REQUEST;  // the kept-alive connection died before answering
               } else if (isEof(ec)) {
                 code = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
               } else {
                 code = ERROR_WINHTTP_CONNECTION_ERROR;
               }
               fail(r, api, ioError(r, ec, code));
               return;
             }
             if (r->conn->buf.size() > 64 * 1024 + kReadChunk) {
               fail(r, api, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
               return;
             }
             readHeader(r, api, then);
           }));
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
  if (securityFlags & SECURITY_FLAG_IGNORE_WRONG_USAGE) m |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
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
  // The proxy's refusal (a 407, say) is the request's response; its body is read like any other.
  r->tunnelResponse = true;
  r->conn->key.clear();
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

void doSend(const Ptr &r, bool hop) {
  // Sent again in the middle of a body: the rest of the old body is abandoned with its connection.
  if (deferWhileFlushing(r, [r, hop] { doSend(r, hop); }, true)) return;
  if (stopIfClosed(r, hop ? API_RECEIVE_RESPONSE : API_SEND_REQUEST)) return;
  {
    Lock lock(r->m);
    r->sendError = 0;
    r->sendFill.clear();
    r->pendingWrite = false;
  }
  DWORD api = hop ? API_RECEIVE_RESPONSE : API_SEND_REQUEST;
  r->conn.reset();
  r->parser.reset();
  ++r->bodyGeneration;
  r->pumpActive = false;
  r->tunnelResponse = false;
  r->bodyDone = false;
  r->chunkedBody = false;
  r->untilEof = false;
  r->readAny = false;
  if (!hop) r->redirects = 0;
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
  std::string proxyHost;
  INTERNET_PORT proxyPort = 0;
  bool useProxy =
      access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && chooseProxy(list, bypass, p.target, proxyHost, proxyPort);
  r->proxiedPlain = useProxy && !p.target.secure;
  r->proxyHost = proxyHost;
  r->proxyPort = proxyPort;
  std::string key = std::string(p.target.secure ? "https|" : "http|") + lower(p.target.host) + "|" +
                    std::to_string(p.target.port) + "|" + (useProxy ? proxyHost + ":" + std::to_string(proxyPort) : "") +
                    "|" + std::to_string(p.securityFlags);
  if (!(p.disabled & WINHTTP_DISABLE_KEEP_ALIVE)) {
    r->conn = r->session->takeIdle(key);
    if (r->conn) {
      writeRequest(r, hop);
      return;
    }
  }
  DWORD hook = g_failNextConnect.exchange(0);
  if (hook) {
    fail(r, api, hook);
    return;
  }
  r->conn = std::make_unique<Conn>(ioContext());
  r->conn->key = key;
  std::string host = useProxy ? proxyHost : p.target.host;
  INTERNET_PORT port = useProxy ? proxyPort : p.target.port;
  arm(r, p.timeouts.resolve);
  r->resolver.async_resolve(
      host, std::to_string(port),
      asio::bind_executor(r->strand, [r, hop, api, p, useProxy](error_code ec, tcp::resolver::results_type results) {
        if (stopIfClosed(r, api)) return;
        if (ec) {
          fail(r, api, ioError(r, ec, ERROR_WINHTTP_NAME_NOT_RESOLVED));
          return;
        }
        arm(r, p.timeouts.connect);
        asio::async_connect(r->conn->sock, results,
                            asio::bind_executor(r->strand, [r, hop, api, p, useProxy](error_code ec2, const tcp::endpoint &) {
                              if (stopIfClosed(r, api)) return;
                              if (ec2) {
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

void releaseConn(const Ptr &r) {
  if (!r->conn) return;
  if (r->keepAlive && r->bodyDone && r->conn->buf.size() == 0 && !r->conn->key.empty()) {
    r->conn->reused = false;
    r->conn->certFailures = 0;
    r->session->putIdle(std::move(r->conn));
  }
  r->conn.reset();
}

void receiveHeader(const Ptr &r) {
  DWORD ms;
  {
    Lock lock(r->m);
    ms = r->timeouts.receiveResponse;
  }
  newParser(r);
  arm(r, ms);
  readHeader(r, API_RECEIVE_RESPONSE, onResponseHeader);
}

bool isRedirect(unsigned st) { return st == 301 || st == 302 || st == 303 || st == 307 || st == 308; }

// Follows a redirect when policy allows; false when the response is to be delivered as it is.
bool followRedirect(const Ptr &r, unsigned st, const std::string &location) {
  DWORD policy, disabled, maxRedirects;
  Target current;
  bool streamed;
  std::string verb;
  {
    Lock lock(r->m);
    policy = r->redirectPolicy;
    disabled = r->disabledFeatures;
    maxRedirects = r->maxRedirects;
    current = r->target;
    streamed = r->streamedBody;
    verb = r->verb;
  }
  if ((disabled & WINHTTP_DISABLE_REDIRECTS) || policy == WINHTTP_OPTION_REDIRECT_POLICY_NEVER) return false;
  std::string currentUrl = current.url();  // the views below point into it
  auto base = boost::urls::parse_uri(currentUrl);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url dest;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, dest)) {
    fail(r, API_RECEIVE_RESPONSE, ERROR_WINHTTP_REDIRECT_FAILED);
    return true;
  }
  std::string scheme = lower(std::string(dest.scheme()));
  if ((scheme != "http" && scheme != "https") || dest.encoded_host().empty()) {
    fail(r, API_RECEIVE_RESPONSE, ERROR_WINHTTP_REDIRECT_FAILED);
    return true;
  }
  Target next;
  next.secure = scheme == "https";
  if (current.secure && !next.secure && policy == WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP) return false;
  if (++r->redirects > maxRedirects) {
    fail(r, API_RECEIVE_RESPONSE, ERROR_WINHTTP_REDIRECT_FAILED);
    return true;
  }
  next.host = std::string(dest.encoded_host());
  if (next.host.size() > 2 && next.host.front() == '[') next.host = next.host.substr(1, next.host.size() - 2);
  next.port = next.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (dest.has_port() && !dest.port().empty()) {
    unsigned long v = std::strtoul(std::string(dest.port()).c_str(), nullptr, 10);
    if (v == 0 || v > 65535) {
      fail(r, API_RECEIVE_RESPONSE, ERROR_WINHTTP_REDIRECT_FAILED);
      return true;
    }
    next.port = static_cast<INTERNET_PORT>(v);
  }
  next.pathAndQuery = std::string(dest.encoded_path());
  if (next.pathAndQuery.empty()) next.pathAndQuery = "/";
  if (dest.has_query()) next.pathAndQuery += "?" + std::string(dest.encoded_query());
  // The old exchange ends here: its connection is not kept (its body is not drained).
  if (r->conn) {
    error_code ec;
    r->conn->sock.close(ec);  // closing an abandoned exchange; errors change nothing
    r->conn.reset();
  }
  r->parser.reset();
  std::u16string url = toUtf16(next.url());
  {
    Lock lock(r->m);
    r->target = next;
  }
  // The information is the new URL, NUL-terminated; its length is given in characters, without the NUL.
  std::vector<char> info(reinterpret_cast<const char *>(url.c_str()),
                         reinterpret_cast<const char *>(url.c_str() + url.size() + 1));
  notifyRaw(r, WINHTTP_CALLBACK_STATUS_REDIRECT, std::move(info), static_cast<DWORD>(url.size()));
  if ((st == 307 || st == 308) && streamed) {
    // The body was streamed by the caller and cannot be replayed here: the caller sends it again.
    disarm(r);
    {
      Lock lock(r->m);
      r->opInFlight = false;
      r->state = Request::State::Open;
    }
    notifyError(r, API_RECEIVE_RESPONSE, ERROR_WINHTTP_RESEND_REQUEST);
    return true;
  }
  if ((st == 303 && verb != "HEAD") || ((st == 301 || st == 302) && verb == "POST")) {
    Lock lock(r->m);
    r->verb = "GET";
    r->optional.clear();
    r->totalLength = 0;
    r->streamedBody = false;
    r->added.erase(std::remove_if(r->added.begin(), r->added.end(),
                                  [](const Header &h) { return iequal(h.name, "Content-Length"); }),
                   r->added.end());
  }
  doSend(r, true);
  return true;
}

void onResponseHeader(const Ptr &r) {
  auto &msg = r->parser->get();
  unsigned st = msg.result_int();
  if (st / 100 == 1 && st != 101) {
    receiveHeader(r);  // interim responses are skipped; the bytes after them stay buffered
    return;
  }
  if (isRedirect(st) && !r->tunnelResponse) {
    auto loc = msg.find(http::field::location);
    if (loc != msg.end() && followRedirect(r, st, std::string(loc->value()))) return;
  }
  disarm(r);
  std::vector<Header> headers;
  for (const auto &f : msg) headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r->bodyDone = r->parser->is_done();
  r->chunkedBody = !r->bodyDone && r->parser->chunked();
  r->untilEof = !r->bodyDone && !r->chunkedBody && !r->parser->content_length();
  r->bodyRemaining = (!r->bodyDone && r->parser->content_length()) ? *r->parser->content_length() : 0;
  DWORD disabled;
  {
    Lock lock(r->m);
    disabled = r->disabledFeatures;
  }
  r->keepAlive = msg.keep_alive() && !(disabled & WINHTTP_DISABLE_KEEP_ALIVE) && !r->tunnelResponse && !r->untilEof;
  if (r->bodyDone) releaseConn(r);
  startBody(r);
  {
    Lock lock(r->m);
    r->status = st;
    r->reason = std::string(msg.reason());
    r->versionMajor = msg.version() / 10;
    r->versionMinor = msg.version() % 10;
    r->responseHeaders = std::move(headers);
    r->haveResponse = true;
    r->state = Request::State::HeadersAvailable;
    r->opInFlight = false;
  }
  notify(r, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr, 0);
  if (!r->bodyDone) pump(r);
}

constexpr size_t kRing = 1 << 20;

// Under bodyLock: the free contiguous region of the ring.
void freeRegion(Request &r, char *&at, size_t &room) {
  if (r.ringSize == 0) r.ringHead = 0;
  size_t tail = (r.ringHead + r.ringSize) % kRing;
  if (r.ringSize == kRing) {
    room = 0;
  } else if (tail >= r.ringHead) {
    room = kRing - tail;
  } else {
    room = r.ringHead - tail;
  }
  at = r.ring.data() + tail;
}

// Under bodyLock: moves up to n bytes from the ring to dst.
size_t takeFromRing(Request &r, char *dst, size_t n) {
  size_t done = 0;
  while (done < n && r.ringSize) {
    size_t chunk = std::min({n - done, r.ringSize, kRing - r.ringHead});
    std::memcpy(dst + done, r.ring.data() + r.ringHead, chunk);
    r.ringHead = (r.ringHead + chunk) % kRing;
    r.ringSize -= chunk;
    done += chunk;
  }
  return done;
}

// Strand: hands bytes, the end or the failure to a waiting WinHttpReadData.
void deliverWaiting(const Ptr &r) {
  char *buf;
  size_t got = 0;
  DWORD error = 0;
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    if (!r->waiting) return;
    buf = r->waitBuf;
    if (r->ringSize) {
      got = takeFromRing(*r, buf, r->waitLen);
    } else if (r->pumpEnd) {
      end = true;
    } else if (r->pumpError) {
      error = r->pumpError;
    } else {
      return;  // still nothing
    }
    r->waiting = false;
  }
  disarm(r);
  if (error) {
    fail(r, API_READ_DATA, error);
    return;
  }
  if (end) releaseConn(r);
  {
    Lock lock(r->m);
    r->opInFlight = false;
    if (end) r->state = Request::State::Done;
  }
  notifyRead(r, buf, static_cast<DWORD>(got));
}

void pump(const Ptr &r);

// Strand: the pump's read finished (or failed); stale completions of an earlier response are dropped.
bool pumpStopped(const Ptr &r, uint64_t gen) {
  if (gen != r->bodyGeneration) return true;
  r->pumpActive = false;
  if (!r->conn) return true;
  if (!isClosed(r)) return false;
  bool wasWaiting;
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    wasWaiting = r->waiting;
    r->waiting = false;
  }
  if (wasWaiting) fail(r, API_READ_DATA, ERROR_WINHTTP_OPERATION_CANCELLED);
  return true;
}

void pumpFailed(const Ptr &r, DWORD error) {
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    r->pumpError = error;
  }
  deliverWaiting(r);
}

void pumpEnded(const Ptr &r) {
  r->bodyDone = true;
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    r->pumpEnd = true;
  }
  deliverWaiting(r);
}

// Strand: moves body bytes from the connection into the ring until it is nearly full, the body ends, or the
// socket has nothing more; then waits for the socket.
void pump(const Ptr &r) {
  if (r->pumpActive || !r->conn) return;
  uint64_t gen = r->bodyGeneration;
  for (;;) {
    char *at;
    size_t room;
    {
      std::lock_guard<std::mutex> lock(r->bodyLock);
      if (r->pumpEnd || r->pumpError) return;
      if (kRing - r->ringSize < kRing / 4) {
        r->pumpPaused = true;
        return;
      }
      freeRegion(*r, at, room);
    }
    Conn &c = *r->conn;
    if (r->chunkedBody) {
      if (c.buf.size()) {
        auto &body = r->parser->get().body();
        body.data = at;
        body.size = room;
        body.more = true;
        error_code ec;
        size_t used = r->parser->put(c.buf.data(), ec);
        c.buf.consume(used);
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) {
          pumpFailed(r, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
          return;
        }
        size_t produced = room - body.size;
        {
          std::lock_guard<std::mutex> lock(r->bodyLock);
          r->ringSize += produced;
        }
        if (r->parser->is_done()) {
          pumpEnded(r);
          return;
        }
        if (produced) deliverWaiting(r);
        if (produced || used) continue;
      }
      r->pumpActive = true;
      readSome(c, c.buf.prepare(kReadChunk), asio::bind_executor(r->strand, [r, gen](error_code ec, size_t got) {
                 if (pumpStopped(r, gen)) return;
                 if (got) r->conn->buf.commit(got);
                 if (ec && !got) {
                   pumpFailed(r, ioError(r, ec, ERROR_WINHTTP_CONNECTION_ERROR));
                   return;
                 }
                 pump(r);
               }));
      return;
    }
    uint64_t want = room;
    if (!r->untilEof) want = std::min<uint64_t>(want, r->bodyRemaining);
    bool direct = false;
    {
      // A reader waits on an empty ring: its own buffer takes the bytes, saving a copy.
      std::lock_guard<std::mutex> lock(r->bodyLock);
      if (r->waiting && r->ringSize == 0 && c.buf.size() == 0) {
        direct = true;
        at = r->waitBuf;
        want = std::min<uint64_t>(want, r->waitLen);
      }
    }
    if (c.buf.size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(want, c.buf.size()));
      asio::buffer_copy(asio::buffer(at, k), c.buf.data());
      c.buf.consume(k);
      {
        std::lock_guard<std::mutex> lock(r->bodyLock);
        r->ringSize += k;
      }
      if (!r->untilEof) {
        r->bodyRemaining -= k;
        if (r->bodyRemaining == 0) {
          pumpEnded(r);
          return;
        }
      }
      deliverWaiting(r);
      continue;
    }
    r->pumpActive = true;
    readSome(c, asio::buffer(at, static_cast<size_t>(want)),
             asio::bind_executor(r->strand, [r, gen, direct](error_code ec, size_t got) {
               if (pumpStopped(r, gen)) return;
               if (ec && !got) {
                 if (r->untilEof && isEof(ec) && !r->timedOut) {
                   pumpEnded(r);
                 } else {
                   pumpFailed(r, ioError(r, ec, ERROR_WINHTTP_CONNECTION_ERROR));
                 }
                 return;
               }
               if (!r->untilEof) r->bodyRemaining -= got;
               if (direct) {
                 // The waiting reader is still waiting: only this strand or a failure (which changes the
                 // generation) ends a wait.
                 char *buf;
                 {
                   std::lock_guard<std::mutex> lock(r->bodyLock);
                   r->waiting = false;
                   buf = r->waitBuf;
                 }
                 disarm(r);
                 {
                   Lock lock(r->m);
                   r->opInFlight = false;
                 }
                 notifyRead(r, buf, static_cast<DWORD>(got));
                 if (!r->untilEof && r->bodyRemaining == 0) {
                   pumpEnded(r);
                   return;
                 }
                 pump(r);
                 return;
               }
               {
                 std::lock_guard<std::mutex> lock(r->bodyLock);
                 r->ringSize += got;
               }
               if (!r->untilEof && r->bodyRemaining == 0) {
                 pumpEnded(r);
                 return;
               }
               deliverWaiting(r);
               pump(r);
             }));
    return;
  }
}

// Strand: a new response's body starts (or there is none).
void startBody(const Ptr &r) {
  ++r->bodyGeneration;
  r->pumpActive = false;
  std::lock_guard<std::mutex> lock(r->bodyLock);
  r->ringHead = r->ringSize = 0;
  r->pumpEnd = r->bodyDone;
  r->pumpError = 0;
  r->pumpPaused = false;
  r->waiting = false;
  if (!r->bodyDone && r->ring.empty()) r->ring.resize(kRing);
}

}  // namespace

void startSend(const std::shared_ptr<Request> &r) {
  postStep(r, [r] { doSend(r, false); });
}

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
  if (n == 0 || (!r->pendingWrite && r->sendFill.size() + n <= kSendBuffer)) {
    if (n) {
      if (r->sendFill.capacity() < kSendBuffer) r->sendFill.reserve(kSendBuffer);
      r->sendFill.insert(r->sendFill.end(), static_cast<const char *>(data), static_cast<const char *>(data) + n);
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

void startRead(const std::shared_ptr<Request> &r, void *buf, DWORD n) {
  // Handle::m is held by the caller, which has checked the state and set opInFlight.
  DWORD hook = g_failNextRead.exchange(0);
  if (hook) {
    asio::post(r->strand, [r, hook] {
      if (stopIfClosed(r, API_READ_DATA)) return;
      fail(r, API_READ_DATA, hook);
    });
    return;
  }
  size_t got = 0;
  bool end = false, kick = false;
  DWORD error = 0;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    if (r->ringSize) {
      got = takeFromRing(*r, static_cast<char *>(buf), n);
      if (r->pumpPaused && kRing - r->ringSize >= kRing / 2) {
        r->pumpPaused = false;
        kick = true;
      }
    } else if (r->pumpEnd) {
      end = true;
    } else if (r->pumpError) {
      error = r->pumpError;
    } else {
      r->waiting = true;
      r->waitBuf = static_cast<char *>(buf);
      r->waitLen = n;
      seq = ++r->waitSeq;
    }
  }
  if (error) {
    asio::post(r->strand, [r, error] {
      if (stopIfClosed(r, API_READ_DATA)) return;
      fail(r, API_READ_DATA, error);
    });
    return;
  }
  if (got || end) {
    // Completed from the read-ahead: the notification is posted, never delivered inside this call.
    r->opInFlight = false;
    if (end) {
      r->state = Request::State::Done;
      asio::post(r->strand, [r] { releaseConn(r); });
    }
    notifyRead(r, buf, static_cast<DWORD>(got));
    if (kick) asio::post(r->strand, [r] { pump(r); });
    return;
  }
  auto step = [r, seq] {
    // The read-ahead may have answered this wait before this step ran, and the caller may have read to the
    // end and closed the handle since: such a step is stale and must not report a cancellation.
    {
      std::lock_guard<std::mutex> lock(r->bodyLock);
      if (!r->waiting || r->waitSeq != seq) return;
    }
    if (isClosed(r)) {
      {
        std::lock_guard<std::mutex> lock(r->bodyLock);
        r->waiting = false;
      }
      fail(r, API_READ_DATA, ERROR_WINHTTP_OPERATION_CANCELLED);
      return;
    }
    DWORD ms;
    {
      Lock lock(r->m);
      ms = r->timeouts.receive;
    }
    arm(r, ms);
    deliverWaiting(r);
    pump(r);
  };
  postStep(r, std::move(step));
}

void startClose(const std::shared_ptr<Request> &r) {
  postStep(r, [r] {
    bool inFlight;
    {
      Lock lock(r->m);
      inFlight = r->opInFlight || r->flushing;
    }
    if (inFlight) {
      // The operation's own handler reports 12017 and then HANDLE_CLOSING (a flush with no write waiting
      // ends with HANDLE_CLOSING alone).
      disarm(r);
      cancelIo(r);
      return;
    }
    if (r->conn) {
      error_code ec;
      r->conn->sock.close(ec);  // an unfinished response: the connection is dropped
      r->conn.reset();
    }
    stopTimer(r);
    postClosing(r);
  });
}

}  // namespace orvi_winhttp
