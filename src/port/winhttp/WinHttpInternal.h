// Internal objects of the winhttp module: the callback executor, the handle objects and the connection type.
// Threads: a few io_context threads run the network side, one Asio strand per request; notifications go
// through a per-handle SerialQueue onto a growing pool of callback threads, so a blocking callback never
// stalls the network or another request.
// Lifetimes: the handle table owns each handle until WinHttpCloseHandle; pending strand work and queued
// notifications hold shared references, so an object dies after its last notification (HANDLE_CLOSING).
// Idle keep-alive connections belong to their session. A plain (not TLS) response body of known length is
// read by WinHttpReadData itself from the socket into the caller's buffer (without blocking; when the socket
// has nothing the strand waits for it and reads into the waiting buffer). Other bodies are read ahead into
// a per-request 256 KiB ring (or straight into a waiting reader's buffer). Either way most WinHttpReadData
// calls complete at once.
// Request bodies are written behind: on a plain connection with nothing queued, WinHttpWriteData hands the
// block to the socket at once (a non-blocking send from the caller's memory, on the caller's thread) and
// copies only what the socket did not take; otherwise it copies the block into a bounded send buffer. Either
// way it completes at once; the strand writes the buffer in batches, and a socket failure is reported by the
// next WinHttpWriteData or WinHttpReceiveResponse. A block that does not fit waits (in flight) for the batch.
// Lock order: a handle table shard's lock (never two at once) -> Handle::m -> Request::bodyLock ->
// Session::idleLock; SerialQueue and CallbackPool locks are leaves. No lock is held while a host callback runs.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winhttp.h"

namespace orvi_winhttp {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Threads for callbacks. A few start at first use; a monitor adds one whenever the oldest waiting task has
// waited a few milliseconds with no idle thread (callbacks that sleep or block make the pool grow); threads
// above the minimum end after a while without work. The monitor sleeps while no task waits for a thread.
class CallbackPool {
 public:
  static CallbackPool &instance();
  void submit(std::function<void()> task);

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void monitor();
  void spawnLocked();
  // A task waits with no idle thread to take it: the parked monitor starts timing it.
  void wakeMonitorLocked();
  std::mutex m_;  // guards every field below
  std::condition_variable cv_;
  std::condition_variable monitorCv_;
  std::deque<std::pair<Clock::time_point, std::function<void()>>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool monitorStarted_ = false;
  bool monitorParked_ = false;  // waiting on monitorCv_ for a task that no idle thread takes
};

// One handle's notifications, delivered one at a time and in order, on pool threads.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  void post(std::function<void()> fn);

 private:
  void drain();
  std::mutex m_;  // guards q_ and running_
  std::deque<std::function<void()>> q_;
  bool running_ = false;
};

// The network threads.
asio::io_context &ioContext();

enum class HandleType { Session = 1, Connect = 2, Request = 3 };

struct Timeouts {
  DWORD resolve = 0;  // 0: none
  DWORD connect = 60000;
  DWORD send = 30000;
  DWORD receive = 30000;
  DWORD receiveResponse = 90000;
};

struct Handle : std::enable_shared_from_this<Handle> {
  explicit Handle(HandleType t) : type(t), queue(std::make_shared<SerialQueue>()) {}
  virtual ~Handle() = default;
  const HandleType type;
  HINTERNET id = nullptr;
  std::shared_ptr<SerialQueue> queue;
  std::recursive_mutex m;  // guards the fields below and those of the derived classes marked "m"
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD mask = 0;
  DWORD_PTR context = 0;
  Timeouts timeouts;
  DWORD securityFlags = 0;
  DWORD secureProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  DWORD maxRedirects = 10;
  DWORD disabledFeatures = 0;
  // Proxy: access type and texts (session defaults; a request's own option overrides).
  bool proxySet = false;
  DWORD proxyAccess = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::string proxy, proxyBypass;
};

// A transport connection: TCP, optionally TLS on top, and the bytes read but not yet parsed.
struct Conn {
  explicit Conn(asio::io_context &io) : sock(io) {}
  tcp::socket sock;
  std::shared_ptr<ssl::context> tlsContext;  // keeps the context alive as long as the stream
  std::unique_ptr<ssl::stream<tcp::socket &>> tls;
  boost::beast::flat_buffer buf;
  std::unique_ptr<char[]> spill;  // the spill buffer of lent reads, handed to the request reading a body
  std::unique_ptr<char[]> ring;   // the read-ahead ring of bodies that need one, handed on likewise
  std::string key;  // scheme, host, port, proxy and security flags
  DWORD certFailures = 0;
  bool reused = false;
};

struct Session : Handle {
  Session() : Handle(HandleType::Session) {}
  ~Session() override;
  std::string agent;
  // Idle keep-alive connections by key.
  std::mutex idleLock;  // guards idle
  std::multimap<std::string, std::unique_ptr<Conn>> idle;
  std::unique_ptr<Conn> takeIdle(const std::string &key);
  void putIdle(std::unique_ptr<Conn> c);
};

struct Connect : Handle {
  Connect() : Handle(HandleType::Connect) {}
  std::shared_ptr<Session> session;
  std::string host;  // as given, without brackets for IPv6
  INTERNET_PORT port = 0;
};

struct Header {
  std::string name, value;
};

struct Target {
  bool secure = false;
  std::string host;
  INTERNET_PORT port = 0;
  std::string pathAndQuery;  // origin-form target
  std::string url() const;
};

struct Request;
void startSend(const std::shared_ptr<Request> &r);
// Called with Handle::m held, after the state checks (opInFlight set): buffers the block and completes at
// once when it fits (the notification is still posted), else leaves the write waiting for the flush.
void startWrite(const std::shared_ptr<Request> &r, const void *data, DWORD n);
void startReceive(const std::shared_ptr<Request> &r);
// Called with Handle::m held: completes at once from the read-ahead buffer when it can (the notification is
// still posted), else leaves the read waiting for the network.
void startRead(const std::shared_ptr<Request> &r, void *buf, DWORD n);
void startClose(const std::shared_ptr<Request> &r);

struct Request : Handle {
  explicit Request(asio::io_context &io)
      : Handle(HandleType::Request), strand(asio::make_strand(io)), timer(io), resolver(io) {}
  enum class State { Open, Sending, Sent, Receiving, HeadersAvailable, Done, Failed };

  std::shared_ptr<Connect> connect;
  std::shared_ptr<Session> session;
  asio::strand<asio::io_context::executor_type> strand;
  // Fields below marked "m" are guarded by Handle::m; "strand" ones are touched only on the strand.
  std::string verb;              // m (set at open)
  std::string version = "HTTP/1.1";
  Target target;                 // m: the current URL (changes on redirects)
  std::vector<Header> added;     // m: headers added by the caller
  std::string basicProxy, basicServer;  // m: "user:password" for Basic, empty when none
  State state = State::Open;     // m
  bool opInFlight = false;       // m
  bool closed = false;           // m
  bool closingPosted = false;    // m
  bool tunnelResponse = false;   // strand: the response is the proxy's answer to CONNECT
  // Response, readable by queries (m).
  bool haveResponse = false;
  unsigned status = 0;
  std::string reason;
  unsigned versionMajor = 1, versionMinor = 1;
  std::vector<Header> responseHeaders;
  // Body of the current send (m).
  std::vector<char> optional;
  uint64_t totalLength = 0;
  uint64_t written = 0;
  bool streamedBody = false;
  // Write-behind of the body (m): accepted bytes not yet handed to the socket, a block waiting for room,
  // whether a flush runs on the strand and the failure a flush left for the next call to report.
  std::vector<char> sendFill;
  const char *pendingData = nullptr;
  DWORD pendingLen = 0;
  bool pendingWrite = false;
  bool flushing = false;
  DWORD sendError = 0;
  // m: the socket of a plain connection while the body is being sent and nothing is queued on the strand;
  // a block may then go to it straight from the caller's memory (-1: never). Cleared before the strand
  // closes, hands on or re-sends on the connection.
  int directFd = -1;
  std::vector<char> sendOut;          // strand: the batch being written (swapped with sendFill under m)
  std::function<void()> afterFlush;   // strand: a step deferred until the flush ends

  // Strand-only.
  asio::steady_timer timer;
  uint64_t step = 0;
  bool timedOut = false;
  bool timerWaiting = false;  // an async_wait on `timer` is pending
  uint64_t timerGeneration = 0;  // identifies the pending wait; older handlers are stale
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  tcp::resolver resolver;
  std::unique_ptr<Conn> conn;
  std::optional<http::response_parser<http::buffer_body>> parser;
  bool chunkedBody = false;
  bool untilEof = false;
  bool bodyDone = false;
  uint64_t bodyRemaining = 0;  // strand, and the reader's while the body is lent (see below)
  bool keepAlive = false;
  bool headVerb = false;
  unsigned redirects = 0;      // followed in this request's chain, re-sends after 12032 included
  bool resendRedirected = false;  // the last 12032 was a 307/308 of a streamed body: the chain goes on
  unsigned interims = 0;       // interim (1xx) answers before the current response
  bool proxiedPlain = false;  // plain http through a proxy: absolute-form target
  std::string proxyHost;
  INTERNET_PORT proxyPort = 0;
  bool readAny = false;       // any response byte arrived on this connection for this send
  uint64_t sendGeneration = 0;

  // Read-ahead of the response body: the strand fills `ring`, WinHttpReadData empties it. Guarded by bodyLock
  // (taken after Handle::m, never the other way round); pumpActive and bodyGeneration are strand-only.
  std::mutex bodyLock;
  std::unique_ptr<char[]> ring;  // kRing bytes, the connection's or made when a body first needs it (an emptied
                                 // ring goes back to a kept connection); never zero-filled, every byte is
                                 // written before it is read
  size_t ringHead = 0, ringSize = 0;
  bool pumpEnd = false;      // the whole body is in the ring (or was taken from it)
  DWORD pumpError = 0;       // the body failed after the bytes in the ring
  bool pumpPaused = false;   // the ring was full; the reader restarts the pump
  bool waiting = false;      // a WinHttpReadData waits for bytes
  char *waitBuf = nullptr;
  DWORD waitLen = 0;
  uint64_t waitSeq = 0;      // identifies the current wait; a strand step posted for an older one is stale
  // A plain body of known length is read by WinHttpReadData itself, straight from the socket into the
  // caller's buffer, while no read of the strand is pending: `lent` is set and cleared only under bodyLock,
  // and while it is set the strand reads nothing and bodyRemaining is the reader's too (under bodyLock).
  // `lentFd` is the connection's socket, which stays on the network threads' poller; the strand clears it
  // (under bodyLock) before the connection is used, closed, handed on or dropped, and the reader reads it
  // only under bodyLock while lent. `head` holds the body
  // bytes that came with the response head; `spill` the bytes a lent read took beyond the caller's buffer
  // (each read asks the socket for up to kSpill bytes more, so that a body takes few system calls).
  bool lent = false;
  int lentFd = -1;
  std::vector<char> head;
  size_t headPos = 0;
  std::unique_ptr<char[]> spill;  // the connection's while lent (made with the first lent read); never
                                  // zero-filled
  size_t spillLen = 0, spillPos = 0;
  bool pumpActive = false;
  uint64_t bodyGeneration = 0;
  ~Request() override;
};

// Posts a notification to the handle's queue; the information is copied into the closure.
void notify(const std::shared_ptr<Handle> &h, DWORD status, const void *info, DWORD length);
// As notify, with the information block and the length reported to the callback given separately.
void notifyRaw(const std::shared_ptr<Handle> &h, DWORD status, std::vector<char> info, DWORD length);
void notifyRead(const std::shared_ptr<Request> &r, void *buffer, DWORD bytes);
void notifyError(const std::shared_ptr<Request> &r, DWORD api, DWORD error);
// After the last notification of a closed request: HANDLE_CLOSING, once, last.
void postClosing(const std::shared_ptr<Request> &r);

// TLS client context for a set of allowed protocols (shared; rebuilt when the trusted test CAs change).
std::shared_ptr<ssl::context> tlsContextFor(DWORD secureProtocols);

// Test hooks (always compiled in this module; exported only with ORVI_TEST_HOOKS).
extern std::atomic<DWORD> g_failNextConnect;
extern std::atomic<DWORD> g_failNextRead;
extern std::atomic<DWORD> g_stepDelay;  // milliseconds
extern std::atomic<size_t> g_idleCount;
extern std::atomic<size_t> g_failedFlushes;  // write-behind batches that failed on the socket
extern std::atomic<void (*)(const char *)> g_resolveObserver;  // sees each name before it is resolved

}  // namespace orvi_winhttp
