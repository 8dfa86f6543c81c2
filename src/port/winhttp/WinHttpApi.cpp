// The WinHttp* entry points, first half: the callback executor, notifications, TLS contexts, the handle table,
// sessions, connections and requests, options and time-outs, and the test hooks. Request headers, credentials,
// the exchange calls and header queries are in WinHttpApiRequest.cpp. Network work is started by these calls
// and carried out in WinHttpNet.cpp and WinHttpResponse.cpp on the request's strand.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "WinHttpApiInternal.h"
#include "WinHttpText.h"

namespace orvi_winhttp {

// Process-wide atomics rather than guarded fields: the test hooks at the end of the file store and
// load them from whatever thread the test runs on.
std::atomic<DWORD> g_failNextConnect{0};
std::atomic<DWORD> g_failNextRead{0};
std::atomic<DWORD> g_stepDelay{0};
// Total over all sessions. Each change is made next to a change of one session's idle map and
// under that session's idleLock; two sessions hold different locks, so the sum itself has to be
// atomic.
std::atomic<size_t> g_idleCount{0};
std::atomic<size_t> g_failedFlushes{0};
std::atomic<void (*)(const char *)> g_resolveObserver{nullptr};

// ---- callback executor

CallbackPool &CallbackPool::instance() {
  static CallbackPool *pool = new CallbackPool();  // lives as long as the process; its threads are detached
  return *pool;
}

namespace {
// Up to this many threads are started directly by submit; beyond it only the monitor adds threads,
// and idle threads above it may end.
constexpr size_t kMinCallbackThreads = 4;
constexpr auto kGrowAfter = std::chrono::milliseconds(5);
constexpr auto kIdleEnd = std::chrono::seconds(30);
}  // namespace

// Queues the task with its arrival time, which the monitor later uses to judge how long it has
// waited. An idle thread is preferred, then a new thread while there are fewer than four, and
// otherwise the monitor decides whether to grow.
void CallbackPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(m_);
  tasks_.emplace_back(Clock::now(), std::move(task));
  if (!monitorStarted_) {
    monitorStarted_ = true;
    std::thread([this] { monitor(); }).detach();
  }
  // idle_ still counts a thread that was notified but has not yet retaken the lock. Two quick
  // submits with one idle thread may therefore both come this way; the second task is covered by
  // run, which wakes the monitor when it leaves work behind.
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_ < kMinCallbackThreads) {
    spawnLocked();
  } else {
    wakeMonitorLocked();
  }
}

// Caller holds m_. Clearing the flag here means a burst of submits notifies the monitor once, not
// once per task.
void CallbackPool::wakeMonitorLocked() {
  if (!monitorParked_) return;
  monitorParked_ = false;
  monitorCv_.notify_one();
}

// Caller holds m_. The count goes up before the thread exists, so that a submit arriving before it
// runs already sees it and cannot overshoot the minimum.
void CallbackPool::spawnLocked() {
  ++threads_;
  std::thread([this] { run(); }).detach();
}

// Adds at most one thread per pass. With four busy threads and a task queued at 0 ms, the monitor
// wakes, sleeps 5 ms, finds the front task at least 5 ms old and spawns a fifth. If the front task
// is younger, because the earlier one was taken meanwhile, the loop goes round and waits another 5
// ms.
void CallbackPool::monitor() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    // Parked until a task waits with every thread busy: submit, or a thread taking a task, wakes it.
    while (tasks_.empty() || idle_ > 0) {
      monitorParked_ = true;
      monitorCv_.wait(lock);
    }
    monitorParked_ = false;
    // The sleep must not hold m_, or submit and every thread wanting its next task would stall for
    // those 5 ms. All conditions are therefore tested again after relocking.
    lock.unlock();
    std::this_thread::sleep_for(kGrowAfter);
    lock.lock();
    // Every thread is busy (perhaps sleeping inside a callback) and work is waiting: grow.
    if (!tasks_.empty() && idle_ == 0 && Clock::now() - tasks_.front().first >= kGrowAfter) spawnLocked();
  }
}

void CallbackPool::run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      // The predicate form absorbs spurious wake-ups and returns false only if the queue is still
      // empty after the full 30 seconds.
      bool woke = cv_.wait_for(lock, kIdleEnd, [this] { return !tasks_.empty(); });
      --idle_;
      // The test and the decrement happen under one lock, so several threads timing out together
      // cannot take the pool below four.
      if (!woke && tasks_.empty() && threads_ > kMinCallbackThreads) {
        --threads_;
        return;  // idle for long: this thread ends
      }
    }
    auto task = std::move(tasks_.front().second);
    tasks_.pop_front();
    if (!tasks_.empty() && idle_ == 0) wakeMonitorLocked();  // the rest wait for a busy pool
    // Tasks run unlocked: they may take long, and they may submit further tasks, which needs m_.
    lock.unlock();
    task();
    // Destroys the captures while m_ is free. They can hold the last reference to a queue or
    // handle, whose destructor should not run under the pool's lock.
    task = nullptr;
    lock.lock();
  }
}

// Keeps at most one drain in the pool per queue, tracked by running_. That is what makes the
// functions of one queue run one at a time and in posting order, although the pool has many
// threads.
void SerialQueue::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(m_);
  q_.push_back(std::move(fn));
  if (running_) return;
  running_ = true;
  // The drain owns a reference, so the queue outlives its handle until everything posted has run.
  // This requires the queue to be owned by a shared_ptr.
  auto self = shared_from_this();
  CallbackPool::instance().submit([self] { self->drain(); });
}

void SerialQueue::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Finding the queue empty and clearing running_ are one step under m_. A concurrent post
      // either comes first and is picked up by this loop, or comes later, sees running_ false and
      // submits a new drain; no function is left stranded.
      if (q_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(q_.front());
      q_.pop_front();
    }
    // Called without m_, so that fn may post to this same queue. Such a post does not nest: it
    // runs after fn returns, on this thread.
    fn();
  }
}

// The first call starts the network threads; later calls only return the shared context.
asio::io_context &ioContext() {
  struct Runtime {
    asio::io_context io;
    // Counts as outstanding work, so io.run() does not return while there is nothing to do, which
    // would end the threads before the first request.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    Runtime() {
      // The network and callback threads live until the process ends: OpenSSL must not free its global
      // state at exit underneath them.
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
      // Two to four threads. hardware_concurrency may report 0 when unknown, which gives max(2,
      // min(4, 0)) = 2; 16 cores give 4.
      unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
      for (unsigned i = 0; i < n; ++i) std::thread([this] { io.run(); }).detach();
    }
  };
  static Runtime *rt = new Runtime();  // never destroyed: its threads run until the process ends
  return rt->io;
}

// ---- notifications

namespace {

// Runs on the handle's queue. Callback, mask and context are read at delivery, not when the
// notification was posted, so a change made in between applies to notifications already queued.
// The lock is released before the call because a callback may block, and other threads would then
// be stuck on this handle.
void deliver(const std::shared_ptr<Handle> &h, DWORD status, void *info, DWORD length) {
  WINHTTP_STATUS_CALLBACK cb;
  DWORD mask;
  DWORD_PTR ctx;
  {
    std::lock_guard<std::recursive_mutex> lock(h->m);
    cb = h->callback;
    mask = h->mask;
    ctx = h->context;
  }
  if (cb && (mask & status)) cb(h->id, ctx, status, info, length);
}

}  // namespace

void notify(const std::shared_ptr<Handle> &h, DWORD status, const void *info, DWORD length) {
  if (h->type == HandleType::Request) {
    std::lock_guard<std::recursive_mutex> lock(h->m);
    if (static_cast<Request &>(*h).closingPosted) return;  // nothing follows HANDLE_CLOSING
  }
  // The info block is copied because delivery happens later on another thread, when the caller's
  // variable, such as the local result in notifyError, may be gone.
  std::vector<char> copy;
  if (info && length) copy.assign(static_cast<const char *>(info), static_cast<const char *>(info) + length);
  h->queue->post([h, status, copy = std::move(copy), length]() mutable {
    deliver(h, status, copy.empty() ? nullptr : copy.data(), length);
  });
}

// Like notify, but takes over a block the caller has built. Moving a vector keeps its storage, so
// pointers within the block into itself stay valid. length is passed on as given and need not
// equal info.size().
void notifyRaw(const std::shared_ptr<Handle> &h, DWORD status, std::vector<char> info, DWORD length) {
  {
    std::lock_guard<std::recursive_mutex> lock(h->m);
    if (h->type == HandleType::Request && static_cast<Request &>(*h).closingPosted) return;
  }
  h->queue->post([h, status, info = std::move(info), length]() mutable {
    deliver(h, status, info.empty() ? nullptr : info.data(), length);
  });
}

// Hands the caller's own buffer pointer to the callback instead of a copy, since the data has
// already been placed there. The buffer must stay valid until the callback has run.
void notifyRead(const std::shared_ptr<Request> &r, void *buffer, DWORD bytes) {
  {
    std::lock_guard<std::recursive_mutex> lock(r->m);
    if (r->closingPosted) return;
  }
  std::shared_ptr<Handle> h = r;
  r->queue->post([h, buffer, bytes] { deliver(h, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, bytes); });
}

void notifyError(const std::shared_ptr<Request> &r, DWORD api, DWORD error) {
  WINHTTP_ASYNC_RESULT res{};
  res.dwResult = api;
  res.dwError = error;
  notify(r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &res, sizeof(res));
}

// Posts HANDLE_CLOSING at most once per request: the flag is tested and set under one lock, so of
// several callers only the first goes on. From then on the notify functions drop new
// notifications, while those already queued are still delivered ahead of this one.
void postClosing(const std::shared_ptr<Request> &r) {
  {
    std::lock_guard<std::recursive_mutex> lock(r->m);
    if (r->closingPosted) return;
    r->closingPosted = true;
  }
  // The captured reference keeps the request alive until its closing callback has returned, even
  // though the handle table no longer holds it.
  std::shared_ptr<Handle> h = r;
  r->queue->post([h] {
    HINTERNET id = h->id;
    deliver(h, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &id, sizeof(id));
  });
}

// ---- TLS contexts

namespace {
std::mutex g_tlsLock;  // guards g_testCaPem, g_tlsGeneration and g_contexts
std::string g_testCaPem;
uint64_t g_tlsGeneration = 0;
// One context per protocol mask, stored with the generation it was built in. An entry counts only
// while that equals g_tlsGeneration.
std::map<DWORD, std::pair<uint64_t, std::shared_ptr<ssl::context>>> g_contexts;

// Expects a single flag; a combined mask matches no case and gives 0.
int versionOf(DWORD flag) {
  switch (flag) {
    case WINHTTP_FLAG_SECURE_PROTOCOL_TLS1: return TLS1_VERSION;
    case WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1: return TLS1_1_VERSION;
    case WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2: return TLS1_2_VERSION;
    case WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3: return TLS1_3_VERSION;
    default: return 0;
  }
}
}  // namespace

// Building a context loads the trust store, so it is done once per protocol mask and the result is
// shared between connections.
std::shared_ptr<ssl::context> tlsContextFor(DWORD secureProtocols) {
  std::lock_guard<std::mutex> lock(g_tlsLock);
  auto it = g_contexts.find(secureProtocols);
  if (it != g_contexts.end() && it->second.first == g_tlsGeneration) return it->second.second;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // an empty system store only means fewer trusted roots
  if (!g_testCaPem.empty()) {
    ctx->add_certificate_authority(asio::buffer(g_testCaPem), ec);  // a bad test CA only trusts nothing more
  }
  // Turns the flags into a version range. The array runs from oldest to newest, so the first match
  // sets lo and each match moves hi: flags for 1.2 and 1.3 give lo = TLS1_2_VERSION and hi =
  // TLS1_3_VERSION. With none of the four set both stay 0 and the library's own limits remain.
  int lo = 0, hi = 0;
  const DWORD order[] = {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1,
                         WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3};
  for (DWORD f : order) {
    if (secureProtocols & f) {
      if (!lo) lo = versionOf(f);
      hi = versionOf(f);
    }
  }
  if (lo) SSL_CTX_set_min_proto_version(ctx->native_handle(), lo);
  if (hi) SSL_CTX_set_max_proto_version(ctx->native_handle(), hi);
  // Nothing that depends on a request's securityFlags may be set on this context: the cache key
  // holds only the protocols, so the setting would reach other requests too.
  ctx->set_verify_mode(ssl::verify_peer);
  g_contexts[secureProtocols] = {g_tlsGeneration, ctx};
  return ctx;
}

// ---- handle table

namespace {
// Every WinHttp* call looks its handle up, from many threads at once: the table is split into shards by id,
// each with its own lock, so that the lookups of different requests do not contend.
struct TableShard {
  std::mutex lock;  // guards map
  std::unordered_map<uintptr_t, std::shared_ptr<Handle>> map;
};
constexpr size_t kTableShards = 16;
TableShard g_table[kTableShards];
// Ids are counters, not addresses, and are not handed out again after a close, so a stale handle
// finds nothing instead of a newer object. Consecutive ids fall into consecutive shards: 0x10000
// into 0, 0x10001 into 1.
std::atomic<uintptr_t> g_nextId{0x10000};

TableShard &shardOf(uintptr_t id) { return g_table[id % kTableShards]; }

HINTERNET addHandle(const std::shared_ptr<Handle> &h) {
  uintptr_t id = g_nextId.fetch_add(1);
  // The id is set before the object enters the table, so whoever finds it there sees a complete
  // handle.
  h->id = reinterpret_cast<HINTERNET>(id);
  TableShard &shard = shardOf(id);
  std::lock_guard<std::mutex> lock(shard.lock);
  shard.map[id] = h;
  return h->id;
}
}  // namespace

// Returns a counted reference, so the object stays alive for the caller even if another thread
// closes the handle meanwhile. Null means unknown or closed; the last error is left for the caller
// to set.
std::shared_ptr<Handle> findHandle(HINTERNET id) {
  TableShard &shard = shardOf(reinterpret_cast<uintptr_t>(id));
  std::lock_guard<std::mutex> lock(shard.lock);
  auto it = shard.map.find(reinterpret_cast<uintptr_t>(id));
  return it == shard.map.end() ? nullptr : it->second;
}

namespace {
// Lookup and erase share one lock, so of two threads closing the same handle only one receives it.
// The local reference also keeps the object from being destroyed under the shard lock.
std::shared_ptr<Handle> removeHandle(HINTERNET id) {
  TableShard &shard = shardOf(reinterpret_cast<uintptr_t>(id));
  std::lock_guard<std::mutex> lock(shard.lock);
  auto it = shard.map.find(reinterpret_cast<uintptr_t>(id));
  if (it == shard.map.end()) return nullptr;
  auto h = it->second;
  shard.map.erase(it);
  return h;
}

bool hasBadChar(const std::string &s) {
  // The explicit length is needed: without it the set would end at the NUL and not contain it. CR
  // or LF inside a value would end a header line early.
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}
}  // namespace

// ASCII-style comparison for header names and the like. The casts matter because tolower is
// undefined for negative char values.
bool iequals(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits header text into "Name: value" lines; false when a line holds a lone CR, LF or NUL or no name.
bool parseHeaderText(const std::string &text, std::vector<Header> &out) {
  // "A: 1\r\nB:" yields {"A", "1"} and {"B", ""}: the value may be empty, the name may not. Lines
  // parsed before a bad one are already in out when false is returned, so the caller must not use
  // out then.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 2;
    if (line.empty()) continue;
    if (hasBadChar(line)) return false;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = trim(line.substr(0, colon));
    // Trimming has already removed blanks around the name, so "Name : x" passes while "My Name: x"
    // is refused.
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return false;
    out.push_back({name, trim(line.substr(colon + 1))});
  }
  return true;
}

namespace {
// Accepts a larger buffer and reads its first bytes. memcpy is used because the caller's buffer
// need not be aligned for a DWORD.
bool readDword(LPVOID buffer, DWORD length, DWORD &value) {
  if (!buffer || length < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(&value, buffer, sizeof(DWORD));
  return true;
}

// Time-outs are stored with 0 for "no limit", so the API's 0xFFFFFFFF is mapped to it.
// WinHttpQueryOption maps back, which means that a time-out set as 0 reads back as 0xFFFFFFFF.
DWORD effectiveTimeout(DWORD v) { return (v == 0xFFFFFFFFu) ? 0 : v; }
}  // namespace

std::string base64(const std::string &in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes give 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                          reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Connections and requests hold references to their session, so this runs after the last of them
// is gone, not at WinHttpCloseHandle. The pooled connections must leave the global count here as
// well.
Session::~Session() {
  std::lock_guard<std::mutex> lock(idleLock);
  g_idleCount -= idle.size();
  idle.clear();
}

// Walks the connections pooled under this key and returns the first usable one. Each candidate
// leaves the map before it is tested; an unusable one is destroyed at the end of its loop pass.
// Null means the caller has to open a connection.
std::unique_ptr<Conn> Session::takeIdle(const std::string &key) {
  std::lock_guard<std::mutex> lock(idleLock);
  auto range = idle.equal_range(key);
  for (auto it = range.first; it != range.second;) {
    std::unique_ptr<Conn> c = std::move(it->second);
    it = idle.erase(it);
    --g_idleCount;
    // A connection the server closed (or that has unexpected bytes) is not reusable.
    char b;
    // Peeks without blocking or consuming. A result of 0 means the peer has closed, 1 means bytes
    // nobody asked for, and EAGAIN means open and quiet, the only state accepted. Bytes already
    // read into buf also disqualify the connection.
    ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && c->buf.size() == 0) {
      c->reused = true;
      return c;
    }
  }
  return nullptr;
}

void Session::putIdle(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> lock(idleLock);
  // The key is copied out first because c gives up its connection in the next statement. One key
  // may have several idle connections.
  std::string key = c->key;
  idle.emplace(key, std::move(c));
  ++g_idleCount;
}

std::string Target::url() const {
  std::string u = secure ? "https://" : "http://";
  u += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)) u += ":" + std::to_string(port);
  return u + pathAndQuery;
}

}  // namespace orvi_winhttp

using namespace orvi_winhttp;

// ---- sessions, connections, requests

HINTERNET WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW, LPCWSTR pszProxyBypassW,
                      DWORD dwFlags) {
  if (!(dwFlags & WINHTTP_FLAG_ASYNC)) {
    // Only asynchronous sessions are offered by this layer.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
      dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY && dwAccessType != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (!pszProxyW || !*pszProxyW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Starts the network threads now, so they exist before any handle is given out.
  ioContext();
  auto s = std::make_shared<Session>();
  s->agent = toUtf8(pszAgentW);
  if (hasBadChar(s->agent)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  s->proxyAccess = dwAccessType;
  s->proxySet = true;
  if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    s->proxy = toUtf8(pszProxyW);
    s->proxyBypass = toUtf8(pszProxyBypassW);
  }
  return addHandle(s);
}

HINTERNET WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort, DWORD dwReserved) {
  auto s = findTyped<Session>(hSession, HandleType::Session);
  if (!s) return nullptr;
  std::string host = toUtf8(pswzServerName);
  // IPv6 literals are stored without brackets, "[::1]" as "::1"; Target::url adds them back.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Refuses characters that would let the name spill into another part of a URL or header. The
  // length 8 is spelled out because the set contains a NUL.
  if (host.empty() || host.find_first_of(std::string("\r\n\0 /?#@", 8)) != std::string::npos) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto c = std::make_shared<Connect>();
  c->session = s;
  c->host = host;
  // 0 is kept as it is: the default port depends on whether a request is secure, which is known
  // only in WinHttpOpenRequest.
  c->port = nServerPort;
  {
    // Settings are inherited by copy at this moment, so later changes to the session do not reach
    // this connection's fields. The context value and the proxy settings are not among those
    // copied.
    std::lock_guard<std::recursive_mutex> lock(s->m);
    c->callback = s->callback;
    c->mask = s->mask;
    c->timeouts = s->timeouts;
    c->securityFlags = s->securityFlags;
    c->secureProtocols = s->secureProtocols;
    c->redirectPolicy = s->redirectPolicy;
    c->maxRedirects = s->maxRedirects;
    c->disabledFeatures = s->disabledFeatures;
  }
  return addHandle(c);
}

namespace {
// The object name as sent: a leading "/", and bytes that may not travel raw escaped as %XX.
std::string escapeObject(const std::string &in, bool escapeDisable) {
  // "a b" becomes "/a%20b". A percent sign passes through untouched, so text the caller has
  // already escaped is not escaped twice. A leading "*" gets no slash, which allows the "*" form
  // of a request target.
  std::string out;
  if (in.empty() || (in[0] != '/' && in[0] != '*')) out.push_back('/');
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char ch : in) {
    // Blanks, control characters and bytes from 0x80 up are escaped even with escapeDisable,
    // because they would break the request line; the flag only spares the quote and the angle
    // brackets.
    if (ch >= 0x80 || ch <= 0x20 || ch == 0x7F || (!escapeDisable && (ch == '"' || ch == '<' || ch == '>'))) {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}
}  // namespace

HINTERNET WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName, LPCWSTR pwszVersion,
                             LPCWSTR pwszReferrer, LPCWSTR *ppwszAcceptTypes, DWORD dwFlags) {
  auto c = findTyped<Connect>(hConnect, HandleType::Connect);
  if (!c) return nullptr;
  auto r = std::make_shared<Request>(ioContext());
  r->verb = pwszVerb && *pwszVerb ? toUtf8(pwszVerb) : "GET";
  if (r->verb.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string object = toUtf8(pwszObjectName);
  if (hasBadChar(object)) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  std::string version = toUtf8(pwszVersion);
  // Any other version text, including none, leaves the request's default in place.
  if (version == "HTTP/1.0") r->version = version;
  r->connect = c;
  r->session = c->session;
  r->target.secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
  r->target.host = c->host;
  r->target.port = c->port ? c->port : (r->target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  r->target.pathAndQuery = escapeObject(object, (dwFlags & WINHTTP_FLAG_ESCAPE_DISABLE) != 0);
  std::string referrer = toUtf8(pwszReferrer);
  // A referrer with CR, LF or NUL is dropped and the request still opens, unlike a bad verb or
  // object name, which fails the call.
  if (!referrer.empty() && !hasBadChar(referrer)) r->added.push_back({"Referer", referrer});
  if (ppwszAcceptTypes) {
    std::string accept;
    for (size_t i = 0; ppwszAcceptTypes[i] && i < 64; ++i) {
      std::string t = toUtf8(ppwszAcceptTypes[i]);
      if (t.empty() || hasBadChar(t)) continue;
      accept += (accept.empty() ? "" : ", ") + t;
    }
    if (!accept.empty()) r->added.push_back({"Accept", accept});
  }
  {
    std::lock_guard<std::recursive_mutex> lock(c->m);
    r->callback = c->callback;
    r->mask = c->mask;
    r->timeouts = c->timeouts;
    r->securityFlags = c->securityFlags;
    r->secureProtocols = c->secureProtocols;
    r->redirectPolicy = c->redirectPolicy;
    r->maxRedirects = c->maxRedirects;
    r->disabledFeatures = c->disabledFeatures;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(r->session->m);
    // Overrides the value copied from the connection. The option can be set on session handles
    // only, so reading the session again lets a change made after WinHttpConnect apply to new
    // requests. The two locks are taken one after the other, not nested.
    r->secureProtocols = r->session->secureProtocols;
  }
  return addHandle(r);
}

BOOL WinHttpCloseHandle(HINTERNET hInternet) {
  // The handle leaves the table first, so later calls with this id, a second close included, fail
  // with ERROR_INVALID_HANDLE. The object itself lives on while others hold references.
  auto h = removeHandle(hInternet);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (h->type == HandleType::Request) {
    auto r = std::static_pointer_cast<Request>(h);
    {
      std::lock_guard<std::recursive_mutex> lock(r->m);
      r->closed = true;
    }
    startClose(r);
    return TRUE;
  }
  // Sessions and connections have no work of their own to stop, so their closing notification is
  // queued directly. Handles opened from them stay open.
  notify(h, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &hInternet, sizeof(hInternet));
  return TRUE;
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET hInternet, WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                                                 DWORD dwNotificationFlags, DWORD_PTR dwReserved) {
  auto h = findHandle(hInternet);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    // A separate error value is needed because null is a valid answer: no callback was set before.
    return WINHTTP_INVALID_STATUS_CALLBACK;
  }
  std::lock_guard<std::recursive_mutex> lock(h->m);
  WINHTTP_STATUS_CALLBACK previous = h->callback;
  h->callback = lpfnInternetCallback;
  // A zero mask together with the null callback makes deliver drop whatever is still queued.
  h->mask = lpfnInternetCallback ? dwNotificationFlags : 0;
  return previous;
}

// ---- options

BOOL WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
  auto h = findHandle(hInternet);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool isRequest = h->type == HandleType::Request;
  DWORD v = 0;
  // Held across the whole switch, so that options with several fields, such as the proxy, change
  // as one. In the cases, break means the option exists but not for this handle type and leads to
  // the error after the switch.
  std::lock_guard<std::recursive_mutex> lock(h->m);
  switch (dwOption) {
    case WINHTTP_OPTION_RESOLVE_TIMEOUT:
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
    case WINHTTP_OPTION_SEND_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      v = effectiveTimeout(v);
      if (dwOption == WINHTTP_OPTION_RESOLVE_TIMEOUT) h->timeouts.resolve = v;
      if (dwOption == WINHTTP_OPTION_CONNECT_TIMEOUT) h->timeouts.connect = v;
      if (dwOption == WINHTTP_OPTION_SEND_TIMEOUT) h->timeouts.send = v;
      if (dwOption == WINHTTP_OPTION_RECEIVE_TIMEOUT) h->timeouts.receive = v;
      if (dwOption == WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT) h->timeouts.receiveResponse = v;
      return TRUE;
    case WINHTTP_OPTION_SECURITY_FLAGS:
      if (!isRequest) break;
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      if (v & ~(SECURITY_FLAG_IGNORE_ALL_CERT_ERRORS | SECURITY_FLAG_SECURE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // SECURITY_FLAG_SECURE is accepted as input but not stored; only the bits for ignoring
      // certificate errors are kept.
      h->securityFlags = v & SECURITY_FLAG_IGNORE_ALL_CERT_ERRORS;
      return TRUE;
    case WINHTTP_OPTION_SECURE_PROTOCOLS:
      if (h->type != HandleType::Session) break;
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      if (v & ~(WINHTTP_FLAG_SECURE_PROTOCOL_ALL | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      h->secureProtocols = v;
      return TRUE;
    case WINHTTP_OPTION_PROXY: {
      if (h->type == HandleType::Connect) break;
      if (!lpBuffer || dwBufferLength < sizeof(WINHTTP_PROXY_INFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      WINHTTP_PROXY_INFO info;
      std::memcpy(&info, lpBuffer, sizeof(info));
      if (info.dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
          info.dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY && info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      std::string p = toUtf8(info.lpszProxy), b = toUtf8(info.lpszProxyBypass);
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && p.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      h->proxySet = true;
      h->proxyAccess = info.dwAccessType;
      // Names are kept only for a named proxy, so switching to another access type also clears
      // those set earlier.
      h->proxy = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? p : std::string();
      h->proxyBypass = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? b : std::string();
      return TRUE;
    }
    case WINHTTP_OPTION_DISABLE_FEATURE:
      if (!isRequest) break;
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      // Bits accumulate: a second call adds to the first, and no call turns a feature back on.
      h->disabledFeatures |= v;
      return TRUE;
    case WINHTTP_OPTION_REDIRECT_POLICY:
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      if (v > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      h->redirectPolicy = v;
      return TRUE;
    case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      h->maxRedirects = v;
      return TRUE;
    case WINHTTP_OPTION_CONTEXT_VALUE:
      if (!lpBuffer || dwBufferLength < sizeof(DWORD_PTR)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      // This is the value deliver passes to the callback as its context argument.
      std::memcpy(&h->context, lpBuffer, sizeof(DWORD_PTR));
      return TRUE;
    case WINHTTP_OPTION_USER_AGENT:
      if (h->type != HandleType::Session) break;
      {
        std::string a = toUtf8(static_cast<const char16_t *>(lpBuffer), lpBuffer ? dwBufferLength : 0);
        if (hasBadChar(a)) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        static_cast<Session &>(*h).agent = a;
      }
      return TRUE;
    case WINHTTP_OPTION_MAX_CONNS_PER_SERVER:
      if (!readDword(lpBuffer, dwBufferLength, v)) return FALSE;
      return TRUE;  // connections are opened per request; there is no per-server cap to change
    default:
      SetLastError(ERROR_WINHTTP_INVALID_OPTION);
      return FALSE;
  }
  SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return FALSE;
}

BOOL WinHttpQueryOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
  auto h = findHandle(hInternet);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // On a null or short buffer it reports the size needed, so a caller can ask first and call again
  // with enough room.
  auto giveDword = [&](DWORD v) -> BOOL {
    if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
      *lpdwBufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(lpBuffer, &v, sizeof(v));
    *lpdwBufferLength = sizeof(DWORD);
    return TRUE;
  };
  std::lock_guard<std::recursive_mutex> lock(h->m);
  // Reverses effectiveTimeout: a stored 0, meaning no limit, is reported as 0xFFFFFFFF.
  auto inf = [](DWORD v) { return v ? v : 0xFFFFFFFFu; };
  switch (dwOption) {
    case WINHTTP_OPTION_HANDLE_TYPE: return giveDword(static_cast<DWORD>(h->type));
    case WINHTTP_OPTION_RESOLVE_TIMEOUT: return giveDword(inf(h->timeouts.resolve));
    case WINHTTP_OPTION_CONNECT_TIMEOUT: return giveDword(inf(h->timeouts.connect));
    case WINHTTP_OPTION_SEND_TIMEOUT: return giveDword(inf(h->timeouts.send));
    case WINHTTP_OPTION_RECEIVE_TIMEOUT: return giveDword(inf(h->timeouts.receive));
    case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT: return giveDword(inf(h->timeouts.receiveResponse));
    case WINHTTP_OPTION_SECURITY_FLAGS: return giveDword(h->securityFlags);
    case WINHTTP_OPTION_SECURE_PROTOCOLS: return giveDword(h->secureProtocols);
    case WINHTTP_OPTION_REDIRECT_POLICY: return giveDword(h->redirectPolicy);
    case WINHTTP_OPTION_CONTEXT_VALUE:
      if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD_PTR)) {
        *lpdwBufferLength = sizeof(DWORD_PTR);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(lpBuffer, &h->context, sizeof(DWORD_PTR));
      *lpdwBufferLength = sizeof(DWORD_PTR);
      return TRUE;
    case WINHTTP_OPTION_URL: {
      if (h->type != HandleType::Request) break;
      std::u16string u = toUtf16(static_cast<Request &>(*h).target.url());
      DWORD need = static_cast<DWORD>((u.size() + 1) * sizeof(WCHAR));
      if (!lpBuffer || *lpdwBufferLength < need) {
        *lpdwBufferLength = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(lpBuffer, u.c_str(), need);
      *lpdwBufferLength = need - sizeof(WCHAR);
      return TRUE;
    }
    default:
      SetLastError(ERROR_WINHTTP_INVALID_OPTION);
      return FALSE;
  }
  SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return FALSE;
}

BOOL WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout, int nSendTimeout,
                        int nReceiveTimeout) {
  auto h = findHandle(hInternet);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // All four values are checked before any is stored, so a failing call changes nothing.
  if (nResolveTimeout < -1 || nConnectTimeout < -1 || nSendTimeout < -1 || nReceiveTimeout < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both 0 and -1 become the stored 0, no limit. The receive-response time-out is not touched by
  // this function; it has its own option.
  auto conv = [](int v) { return v <= 0 ? 0u : static_cast<DWORD>(v); };
  std::lock_guard<std::recursive_mutex> lock(h->m);
  h->timeouts.resolve = conv(nResolveTimeout);
  h->timeouts.connect = conv(nConnectTimeout);
  h->timeouts.send = conv(nSendTimeout);
  h->timeouts.receive = conv(nReceiveTimeout);
  return TRUE;
}

#if defined(ORVI_TEST_HOOKS)
void OrviWinHttpTestTrustCaPem(const char *pem, size_t length) {
  std::lock_guard<std::mutex> lock(g_tlsLock);
  std::string next(pem ? pem : "", pem ? length : 0);
  // Setting the same text again keeps the cached contexts; a null pem counts as empty text and
  // removes the test CA.
  if (next == g_testCaPem) return;
  g_testCaPem = std::move(next);
  ++g_tlsGeneration;
  // Contexts made with the old trust stay alive: connections may still use them, and an SSL_CTX freed on
  // another thread than its last user is reported by ThreadSanitizer (OpenSSL's own atomics are invisible
  // to it).
  static auto *retired = new std::vector<std::shared_ptr<ssl::context>>();  // never freed, as said above
  // The references are saved before the map is cleared, or a context held by the map alone would
  // be freed here.
  for (auto &kv : g_contexts) retired->push_back(kv.second.second);
  g_contexts.clear();
}
void OrviWinHttpTestFailNextConnect(DWORD error) { g_failNextConnect = error; }
void OrviWinHttpTestFailNextRead(DWORD error) { g_failNextRead = error; }
void OrviWinHttpTestDelaySteps(DWORD ms) { g_stepDelay = ms; }
// Counts table entries, so a closed handle whose object is still referenced is not included. The
// shards are locked one by one, and the sum is exact only while no handles are being opened or
// closed.
size_t OrviWinHttpTestLiveHandles() {
  size_t n = 0;
  for (auto &shard : g_table) {
    std::lock_guard<std::mutex> lock(shard.lock);
    n += shard.map.size();
  }
  return n;
}
size_t OrviWinHttpTestIdleConnections() { return g_idleCount.load(); }
size_t OrviWinHttpTestFailedFlushes() { return g_failedFlushes.load(); }
void OrviWinHttpTestObserveResolve(void (*observer)(const char *name)) { g_resolveObserver = observer; }
#endif
