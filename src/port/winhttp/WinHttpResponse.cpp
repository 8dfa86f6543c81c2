// The network side of a request, response half, on its strand: parsing response heads (Beast), interim
// answers, redirects, keep-alive, and the read-ahead of the body into the request's ring, which
// WinHttpReadData empties. The sending half is in WinHttpNet.cpp.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "WinHttpNetInternal.h"
#include "WinHttpText.h"

namespace orvi_winhttp {

namespace {

// Chunk framing (a chunk-size line with its extensions, or the trailers) kept while incomplete.
constexpr size_t kMaxChunkFraming = 64 * 1024;
// Interim (1xx) answers accepted before the final one.
constexpr unsigned kMaxInterimResponses = 32;
// One read of a response head: small, so that few body bytes come with it and are copied.
constexpr size_t kHeadRead = 16 * 1024;
// What a read of a lent body asks the socket for beyond the caller's buffer.
constexpr size_t kSpill = 64 * 1024;

void startBody(const Ptr &r);
void pump(const Ptr &r);

}  // namespace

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
  readSome(c, c.buf.prepare(kHeadRead), asio::bind_executor(r->strand, [r, api, then](error_code ec, size_t n) {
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
             if (r->conn->buf.size() > 64 * 1024 + kHeadRead) {
               fail(r, api, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
               return;
             }
             readHeader(r, api, then);
           }));
}

namespace {

void releaseConn(const Ptr &r) {
  if (!r->conn) return;
  bool done = r->bodyDone;
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    if (r->lentFd >= 0 && r->pumpEnd) done = true;  // the reader read the lent body to its end
    // An emptied ring stays with the connection for its next body.
    if (r->ring && r->ringSize == 0 && !r->conn->ring) r->conn->ring = std::move(r->ring);
  }
  unlend(*r);
  if (r->keepAlive && done && r->conn->buf.size() == 0 && !r->conn->key.empty()) {
    r->conn->reused = false;
    r->conn->certFailures = 0;
    r->session->putIdle(std::move(r->conn));
  }
  r->conn.reset();
}

}  // namespace

Request::~Request() = default;

namespace {

// Under bodyLock: the reader no longer reads the connection's socket, and an emptied spill buffer goes to
// the connection, which keeps it for the next body.
void restoreSocket(Request &r) {
  r.lent = false;
  if (r.conn && r.spill && !r.conn->spill && r.spillPos == r.spillLen) {
    r.conn->spill = std::move(r.spill);
    r.spillLen = r.spillPos = 0;
  }
  r.lentFd = -1;
}

}  // namespace

void unlend(Request &r) {
  std::lock_guard<std::mutex> lock(r.bodyLock);
  restoreSocket(r);
}

void receiveHeader(const Ptr &r) {
  DWORD ms;
  {
    Lock lock(r->m);
    ms = r->timeouts.receiveResponse;
  }
  r->interims = 0;
  newParser(r);
  arm(r, ms);
  readHeader(r, API_RECEIVE_RESPONSE, onResponseHeader);
}

namespace {

bool sameOrigin(const Target &a, const Target &b) {
  return a.secure == b.secure && a.port == b.port && lower(a.host) == lower(b.host);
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
  unlend(*r);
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
  if (!sameOrigin(current, next)) {
    // Credentials and cookies meant for one origin never go to another.
    Lock lock(r->m);
    r->basicServer.clear();
    r->added.erase(std::remove_if(r->added.begin(), r->added.end(),
                                  [](const Header &h) {
                                    return iequal(h.name, "Authorization") || iequal(h.name, "Cookie") ||
                                           iequal(h.name, "Proxy-Authorization");
                                  }),
                   r->added.end());
  }
  if ((st == 307 || st == 308) && streamed) {
    // The body was streamed by the caller and cannot be replayed here: the caller sends it again.
    r->resendRedirected = true;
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

}  // namespace

void onResponseHeader(const Ptr &r) {
  auto &msg = r->parser->get();
  unsigned st = msg.result_int();
  if (st / 100 == 1 && st != 101) {
    // Interim answers are skipped (the bytes after them stay buffered) under the deadline of the whole
    // response, and only so many of them.
    if (++r->interims > kMaxInterimResponses) {
      fail(r, API_RECEIVE_RESPONSE, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      return;
    }
    newParser(r);
    readHeader(r, API_RECEIVE_RESPONSE, onResponseHeader);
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
  if (r->tunnelResponse) {
    // The proxy's own answer to CONNECT: its body is never handed on (the connection is not kept).
    r->bodyDone = true;
    r->chunkedBody = r->untilEof = false;
    r->bodyRemaining = 0;
  }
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

namespace {

constexpr size_t kRing = 1 << 18;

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
  at = r.ring.get() + tail;
}

// Under bodyLock: body bytes read from the connection and not yet taken.
size_t buffered(const Request &r) {
  return r.ringSize + (r.head.size() - r.headPos) + (r.spillLen - r.spillPos);
}

// Under bodyLock: moves up to n buffered bytes (the ring's, those that came with the head, then those a
// lent read took beyond its caller's buffer) to dst.
size_t takeBuffered(Request &r, char *dst, size_t n) {
  size_t done = 0;
  while (done < n && r.ringSize) {
    size_t chunk = std::min({n - done, r.ringSize, kRing - r.ringHead});
    std::memcpy(dst + done, r.ring.get() + r.ringHead, chunk);
    r.ringHead = (r.ringHead + chunk) % kRing;
    r.ringSize -= chunk;
    done += chunk;
  }
  size_t k = std::min(n - done, r.head.size() - r.headPos);
  if (k) {
    std::memcpy(dst + done, r.head.data() + r.headPos, k);
    r.headPos += k;
    done += k;
  }
  k = std::min(n - done, r.spillLen - r.spillPos);
  if (k) {
    std::memcpy(dst + done, r.spill.get() + r.spillPos, k);
    r.spillPos += k;
    done += k;
  }
  return done;
}

// Under bodyLock, while lent, with nothing buffered: reads up to n bytes of the body from the socket into
// dst without blocking, and what more the socket has (up to kSpill) into `spill`. 0 when the socket has
// nothing now, or ended or failed: the body then goes back to the strand, which waits, reads and reports the
// end or the failure itself.
size_t readLent(Request &r, char *dst, size_t n) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, r.bodyRemaining));
  size_t extra = static_cast<size_t>(std::min<uint64_t>(kSpill, r.bodyRemaining - want));
  if (extra && !r.spill) r.spill.reset(new char[kSpill]);
  iovec parts[2] = {{dst, want}, {r.spill.get(), extra}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = extra ? 2 : 1;
  ssize_t k;
  do {
    k = ::recvmsg(r.lentFd, &msg, MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  if (k <= 0) {
    r.lent = false;
    return 0;
  }
  size_t got = static_cast<size_t>(k);
  r.bodyRemaining -= got;
  if (got > want) {
    r.spillLen = got - want;
    r.spillPos = 0;
    got = want;
  }
  if (r.bodyRemaining == 0) {
    r.lent = false;
    r.pumpEnd = true;
  }
  return got;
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
    if (buffered(*r)) {
      got = takeBuffered(*r, buf, r->waitLen);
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

// Strand, for a plain body of known length: moves the bytes that came with the head to `head` and lends the
// body to WinHttpReadData when no reader waits. Returns 1 when the pump has nothing more to do, 2 when a
// waiting reader was served from `head` (the pump goes on), 0 when it reads for a waiting reader itself.
int lendBody(const Ptr &r, Conn &c) {
  bool ended = false, lend = false, serve = false;
  {
    std::lock_guard<std::mutex> lock(r->bodyLock);
    if (r->pumpEnd || r->pumpError || r->lent) return 1;
    if (c.buf.size() && r->headPos == r->head.size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(c.buf.size(), r->bodyRemaining));
      auto data = c.buf.data();
      r->head.assign(static_cast<const char *>(data.data()), static_cast<const char *>(data.data()) + k);
      r->headPos = 0;
      c.buf.consume(k);
      r->bodyRemaining -= k;
    }
    ended = r->bodyRemaining == 0;
    if (ended) {
      // The whole body came with the head.
    } else if (!r->waiting) {
      // The socket stays the connection's and stays on the poller, so lending it again after a wait costs no
      // system call.
      if (r->lentFd < 0 && c.sock.is_open()) r->lentFd = c.sock.native_handle();
      lend = r->lentFd >= 0;
      r->lent = lend;
      if (lend && !r->spill) r->spill = std::move(c.spill);
    } else {
      serve = buffered(*r) > 0;
      if (!serve) restoreSocket(*r);  // the strand reads for the waiting reader
    }
  }
  if (ended) {
    pumpEnded(r);
    return 1;
  }
  if (lend) return 1;
  if (serve) {
    deliverWaiting(r);
    return 2;
  }
  return 0;
}

// Strand: moves body bytes from the connection into the ring until it is nearly full, the body ends, or the
// socket has nothing more; then waits for the socket. A plain body of known length is lent to the reader
// instead, and read here only into the buffer of a reader that waits for it.
void pump(const Ptr &r) {
  if (r->pumpActive || !r->conn) return;
  uint64_t gen = r->bodyGeneration;
  for (;;) {
    Conn &c = *r->conn;
    bool plain = !r->chunkedBody && !r->untilEof && !c.tls;
    if (plain) {
      int step = lendBody(r, c);
      if (step == 1) return;
      if (step == 2) continue;
    }
    char *at;
    size_t room;
    {
      std::lock_guard<std::mutex> lock(r->bodyLock);
      if (r->pumpEnd || r->pumpError) return;
      if (kRing - r->ringSize < kRing / 4) {
        r->pumpPaused = true;
        return;
      }
      // The ring is made when a body first needs it; a reader waiting on a lent body takes the bytes itself.
      if (!r->ring && !(plain && r->waiting)) {
        r->ring = std::move(c.ring);
        if (!r->ring) r->ring.reset(new char[kRing]);
      }
      freeRegion(*r, at, room);
    }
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
        // The parser waits for the end of a chunk-size line, its extensions or the trailers: bounded like
        // a header, so a server cannot make them grow without end.
        if (c.buf.size() >= kMaxChunkFraming) {
          pumpFailed(r, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
          return;
        }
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
  restoreSocket(*r);
  r->head.clear();
  r->headPos = 0;
  r->spillLen = r->spillPos = 0;
}

}  // namespace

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
    if (buffered(*r)) {
      got = takeBuffered(*r, static_cast<char *>(buf), n);
      if (r->pumpPaused && kRing - r->ringSize >= kRing / 2) {
        r->pumpPaused = false;
        kick = true;
      }
    } else if (r->lent && (got = readLent(*r, static_cast<char *>(buf), n)) > 0) {
      // Read from the socket at once.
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
    unlend(*r);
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
