/*
 * Evaluates a PAC script in a fresh duktape heap and turns its answer into proxy items.
 * evaluatePac puts an Evaluation on its stack and passes it as the heap's user data, through which
 * the allocator, the interpreter's time check and the native helpers all reach the same limits and
 * flags. runProtected binds the helpers, runs the script and calls FindProxyForURL inside a
 * protected call; its outcome is copied into the Evaluation before the heap is destroyed, and only
 * then made into a status. The default host functions answer from the system, with name look-ups
 * on detached threads.
 */
#include "PacEngine.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "PacHelpers.h"
#include "duktape.h"

namespace orvi_pac {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the script's answer and also each argument a native helper reads.
const size_t kMaxAnswer = 64u << 10;
const size_t kMaxError = 200;
const size_t kMaxHostName = 255;
const size_t kMaxItems = 32;
const int kMaxLookupsInFlight = 16;

// The standard helpers that are plain JavaScript; the rest are native functions bound below.
const char kPrelude[] = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') === -1; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function alert(message) {}
)JS";

// Per evaluation: the heap's budget and clock, reached from the allocator, the interpreter's time-out
// check and the native helpers (all on the evaluating thread).
struct Evaluation {
  // A point on the steady clock, so changes to the wall clock neither shorten nor extend the
  // evaluation.
  Clock::time_point deadline;
  // Sum of the sizes requested for live blocks; the headers in front of them are not counted.
  size_t used = 0;
  size_t limit = 0;
  // Never cleared once set: from then on heapAlloc refuses every request and the interpreter's
  // check keeps reporting a time-out.
  bool timedOut = false;
  bool outOfMemory = false;
  const PacHost *host = nullptr;
  uint32_t lookupMs = 0;
  // Filled once before the script starts, so all date and time helpers within one evaluation see
  // the same instant.
  std::tm local{}, gmt{};
  // In and out of the protected call.
  const std::string *script = nullptr;
  // These point at evaluatePac's own arguments, which outlive the call because the evaluation is
  // synchronous.
  const std::string *url = nullptr;
  const std::string *targetHost = nullptr;
  std::string answer;
  bool gotAnswer = false;
  std::string error;
};

// Each block carries its size in front, so the heap's total is known exactly.
struct alignas(std::max_align_t) BlockHeader {
  // The struct's alignment makes the address just after it suitable for any type, as the engine
  // expects of an allocator.
  size_t size;
};

void *heapAlloc(void *udata, duk_size_t size) {
  auto *e = static_cast<Evaluation *>(udata);
  if (size == 0) return nullptr;
  // Native helpers (joins, sorts, regular expressions) run between the interpreter's time checks; when
  // they allocate after the deadline, they fail.
  if (e->timedOut || Clock::now() >= e->deadline) {
    e->timedOut = true;
    return nullptr;
  }
  // Testing size against the limit first keeps the unsigned subtraction from wrapping. With a
  // limit of 100 and 70 used, a request for 40 is refused because 70 is above 60.
  if (size > e->limit || e->used > e->limit - size) {
    e->outOfMemory = true;
    return nullptr;
  }
  auto *block = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
  if (!block) return nullptr;
  block->size = size;
  e->used += size;
  return block + 1;
}

void heapFree(void *udata, void *ptr) {
  if (!ptr) return;
  auto *e = static_cast<Evaluation *>(udata);
  BlockHeader *block = static_cast<BlockHeader *>(ptr) - 1;
  e->used -= block->size;
  std::free(block);
}

// Follows the C realloc contract: a null pointer allocates, size zero frees, and on failure the
// old block stays valid and counted.
void *heapRealloc(void *udata, void *ptr, duk_size_t size) {
  auto *e = static_cast<Evaluation *>(udata);
  if (!ptr) return heapAlloc(udata, size);
  if (size == 0) {
    heapFree(udata, ptr);
    return nullptr;
  }
  BlockHeader *block = static_cast<BlockHeader *>(ptr) - 1;
  const size_t old = block->size;
  // Only growth is charged, and only by the difference: going from 100 to 160 bytes needs 60 to
  // spare.
  if (size > old && (size - old > e->limit || e->used > e->limit - (size - old))) {
    e->outOfMemory = true;
    return nullptr;
  }
  auto *grown = static_cast<BlockHeader *>(std::realloc(block, sizeof(BlockHeader) + size));
  if (!grown) return nullptr;
  grown->size = size;
  e->used = e->used - old + size;
  return grown + 1;
}

// Only reached for an error outside every protected call, which the evaluation never makes.
void heapFatal(void *, const char *message) {
  std::fprintf(stderr, "PAC engine fatal error: %s\n", message ? message : "");
  // Duktape requires that a fatal handler does not return.
  std::abort();
}

// The heap's user data is the Evaluation given to duk_create_heap, so helpers find their own
// evaluation without globals and several can run at once.
Evaluation &evaluationOf(duk_context *ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return *static_cast<Evaluation *>(functions.udata);
}

// Rounds down, so less than one millisecond left counts as none.
uint32_t remainingMs(const Evaluation &e) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

// The safe conversion turns an error thrown by the value's own toString into text instead of
// raising it here. A missing argument of a helper with a fixed argument count reads as
// "undefined".
std::string argText(duk_context *ctx, duk_idx_t index) {
  size_t length = 0;
  const char *text = duk_safe_to_lstring(ctx, index, &length);
  return std::string(text ? text : "", text ? std::min(length, kMaxAnswer) : 0);
}

// Gives an IPv4 address as text, or "" when there is none. Literals come back at once, without
// using the look-up or checking the time.
std::string resolveFor(duk_context *ctx, const std::string &host) {
  Evaluation &e = evaluationOf(ctx);
  if (isIpv4Literal(host)) return host;
  if (host.empty() || host.size() > kMaxHostName) return std::string();
  // A look-up may not outlast the evaluation: with lookupMs 2000 and 700 ms left it gets 700.
  const uint32_t budget = std::min(e.lookupMs, remainingMs(e));
  if (budget == 0) {
    // The time is up: end the script here rather than at the interpreter's next check.
    e.timedOut = true;
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "time limit");
  }
  return e.host->resolve ? e.host->resolve(host, budget) : std::string();
}

duk_ret_t nativeDnsResolve(duk_context *ctx) {
  const std::string ip = resolveFor(ctx, argText(ctx, 0));
  if (ip.empty()) {
    // The prelude's isResolvable compares against exactly this null.
    duk_push_null(ctx);
  } else {
    duk_push_lstring(ctx, ip.data(), ip.size());
  }
  return 1;
}

duk_ret_t nativeMyIpAddress(duk_context *ctx) {
  Evaluation &e = evaluationOf(ctx);
  std::string ip = e.host->myIpAddress ? e.host->myIpAddress() : std::string();
  if (ip.empty()) ip = "127.0.0.1";
  duk_push_lstring(ctx, ip.data(), ip.size());
  return 1;
}

duk_ret_t nativeIsInNet(duk_context *ctx) {
  const std::string ip = resolveFor(ctx, argText(ctx, 0));
  duk_push_boolean(ctx, !ip.empty() && isInNet(ip, argText(ctx, 1), argText(ctx, 2)));
  return 1;
}

duk_ret_t nativeShExpMatch(duk_context *ctx) {
  duk_push_boolean(ctx, shExpMatch(argText(ctx, 0), argText(ctx, 1)));
  return 1;
}

// The predicate is a template argument because duktape takes a plain function pointer; each
// instantiation is a separate native function around one of the range helpers.
template <bool (*Predicate)(const std::vector<std::string> &, const std::tm &, const std::tm &)>
duk_ret_t nativeRange(duk_context *ctx) {
  Evaluation &e = evaluationOf(ctx);
  const duk_idx_t count = duk_get_top(ctx);
  std::vector<std::string> args;
  // Seven is the longest valid call, six fields and "GMT". A longer one yields false rather than
  // being judged on its first seven arguments.
  for (duk_idx_t i = 0; i < count && i < 7; ++i) args.push_back(argText(ctx, i));
  duk_push_boolean(ctx, count <= 7 && Predicate(args, e.local, e.gmt));
  return 1;
}

// Duktape pads or cuts the arguments to nargs, so a helper can read its fixed indexes without
// checking; DUK_VARARGS leaves them as passed.
void bind(duk_context *ctx, const char *name, duk_c_function function, duk_idx_t nargs) {
  duk_push_c_function(ctx, function, nargs);
  duk_put_global_string(ctx, name);
}

// Runs under duk_safe_call, so whatever the engine or the script throws ends up in evaluatePac.
// The helpers are bound before the script runs because its top-level code may already call them.
duk_ret_t runProtected(duk_context *ctx, void *udata) {
  auto *e = static_cast<Evaluation *>(udata);
  bind(ctx, "dnsResolve", nativeDnsResolve, 1);
  bind(ctx, "myIpAddress", nativeMyIpAddress, 0);
  bind(ctx, "isInNet", nativeIsInNet, 3);
  bind(ctx, "shExpMatch", nativeShExpMatch, 2);
  bind(ctx, "weekdayRange", nativeRange<weekdayRange>, DUK_VARARGS);
  bind(ctx, "dateRange", nativeRange<dateRange>, DUK_VARARGS);
  bind(ctx, "timeRange", nativeRange<timeRange>, DUK_VARARGS);
  duk_eval_string_noresult(ctx, kPrelude);
  duk_push_string(ctx, "proxy.pac");
  // Compiled as global code, so the script's function declarations become properties of the global
  // object, where FindProxyForURL is looked up afterwards.
  duk_compile_lstring_filename(ctx, 0, e->script->data(), e->script->size());
  duk_call(ctx, 0);
  duk_pop(ctx);
  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_callable(ctx, -1)) {
    // Nothing is thrown here, so the protected call succeeds; the missing answer together with
    // this text is what marks the failure.
    e->error = "the script defines no FindProxyForURL function";
    return 0;
  }
  duk_push_lstring(ctx, e->url->data(), e->url->size());
  duk_push_lstring(ctx, e->targetHost->data(), e->targetHost->size());
  duk_call(ctx, 2);
  // The value is not converted: undefined, null or a number counts as no answer.
  if (!duk_is_string(ctx, -1)) {
    e->error = "FindProxyForURL returned no text";
    return 0;
  }
  size_t length = 0;
  const char *text = duk_get_lstring(ctx, -1, &length);
  // The text belongs to the script's heap, so it is copied out before that heap goes away.
  e->answer.assign(text, std::min(length, kMaxAnswer));
  e->gotAnswer = true;
  return 0;
}

// ---- system answers

struct Lookup {
  // Guards done and ip. The waiter and the worker share the object through a shared_ptr, so it
  // lives until the later of the two lets go.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string ip;
};

std::atomic<int> g_lookupsInFlight{0};

std::string systemResolve(const std::string &host, uint32_t timeoutMs) {
  if (isIpv4Literal(host)) return host;
  // The slot is taken before the count is judged, so two threads cannot both claim the last one.
  // With 16 in flight, the next caller sees 16, gives its slot back and reports the name as
  // unresolved.
  if (g_lookupsInFlight.fetch_add(1) >= kMaxLookupsInFlight) {
    --g_lookupsInFlight;
    return std::string();
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // getaddrinfo cannot be bounded in time, so it runs apart; a look-up that outlives its wait finishes
    // on its own and its answer is dropped (at most kMaxLookupsInFlight of them at a time).
    std::thread([lookup, host]() {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo *result = nullptr;
      std::string ip;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result) {
        char text[INET_ADDRSTRLEN] = {};
        auto *sin = reinterpret_cast<sockaddr_in *>(result->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) ip = text;
      }
      if (result) freeaddrinfo(result);
      {
        // done changes under the mutex so that the waiter cannot test it, miss the notification
        // and then sleep until its time-out.
        std::lock_guard<std::mutex> guard(lookup->m);
        lookup->ip = ip;
        lookup->done = true;
      }
      lookup->cv.notify_all();
      // The slot is held until the look-up really ends, even when its caller has long given up
      // waiting.
      --g_lookupsInFlight;
    }).detach();
  } catch (const std::exception &) {
    // The thread could not be started, so its body will not return the slot.
    --g_lookupsInFlight;
    return std::string();
  }
  std::unique_lock<std::mutex> guard(lookup->m);
  // The predicate covers spurious wake-ups and an answer that arrived before the wait began.
  lookup->cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return lookup->done; });
  return lookup->done ? lookup->ip : std::string();
}

std::string systemMyIpAddress() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string ip = "127.0.0.1";
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof(text))) {
      ip = text;
      break;
    }
  }
  freeifaddrs(list);
  return ip;
}

std::string trim(const std::string &text) {
  const char *blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Only a is converted to upper case, so b has to be given in upper case.
bool iequals(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

}  // namespace orvi_pac

// The interpreter's periodic check (compiled into duktape through its configuration).
extern "C" int orvi_duk_exec_timeout_check(void *udata) {
  auto *e = static_cast<orvi_pac::Evaluation *>(udata);
  if (!e) return 0;
  // Recording the time-out lets evaluatePac tell it from an ordinary script error. Because the
  // flag stays set, a script that catches the resulting error is stopped again at the next check.
  if (!e->timedOut && orvi_pac::Clock::now() >= e->deadline) e->timedOut = true;
  return e->timedOut ? 1 : 0;
}

namespace orvi_pac {

const PacHost &systemPacHost() {
  // Initialised once, even with concurrent first callers, and alive until the process ends, so it
  // can serve as evaluatePac's default argument.
  static const PacHost host{systemResolve, systemMyIpAddress, []() { return std::time(nullptr); }};
  return host;
}

PacResult evaluatePac(const std::string &script, const std::string &url, const std::string &host,
                      const PacLimits &limits, const PacHost &system) {
  PacResult result;
  if (script.size() > limits.scriptBytes) {
    result.status = PacStatus::TooLarge;
    result.error = "the script is larger than " + std::to_string(limits.scriptBytes) + " bytes";
    return result;
  }
  // Has to outlive the heap, whose allocator still updates it while duk_destroy_heap frees the
  // remaining blocks.
  Evaluation e;
  // The clock starts before the heap is created, so setting up the engine counts against the
  // limit.
  e.deadline = Clock::now() + std::chrono::milliseconds(limits.timeMs);
  e.limit = limits.memoryBytes;
  e.host = &system;
  e.lookupMs = limits.lookupMs;
  const std::time_t now = system.now ? system.now() : std::time(nullptr);
  localtime_r(&now, &e.local);
  gmtime_r(&now, &e.gmt);
  e.script = &script;
  e.url = &url;
  e.targetHost = &host;
  duk_context *ctx = duk_create_heap(heapAlloc, heapRealloc, heapFree, &e, heapFatal);
  if (!ctx) {
    result.status = PacStatus::OutOfMemory;
    result.error = "no memory for the script engine";
    return result;
  }
  // Asks for one result: on failure it is the thrown value, read below for the error text while
  // the heap still exists.
  const duk_int_t rc = duk_safe_call(ctx, runProtected, &e, 0, 1);
  if (rc != DUK_EXEC_SUCCESS) {
    size_t length = 0;
    const char *text = duk_safe_to_lstring(ctx, -1, &length);
    e.error.assign(text ? text : "", text ? std::min(length, kMaxError) : 0);
  }
  duk_destroy_heap(ctx);
  // An answer is tested for first because a refused allocation sets outOfMemory even if the engine
  // then collects garbage, retries and lets the script finish.
  if (e.gotAnswer) {
    result.status = PacStatus::Ok;
    result.answer = std::move(e.answer);
  } else if (e.outOfMemory) {
    result.status = PacStatus::OutOfMemory;
    result.error = "the script used more than " + std::to_string(limits.memoryBytes) + " bytes";
  } else if (e.timedOut) {
    result.status = PacStatus::Timeout;
    result.error = "the script ran longer than " + std::to_string(limits.timeMs) + " ms";
  } else {
    result.status = PacStatus::ScriptError;
    result.error = e.error.empty() ? "the script failed" : e.error;
  }
  return result;
}

// "PROXY p1:3128; direct" gives a Proxy item "p1:3128" and then a Direct one. An empty answer
// gives an empty list.
std::vector<PacItem> parsePacAnswer(const std::string &answer) {
  std::vector<PacItem> items;
  size_t start = 0;
  while (start <= answer.size() && items.size() < kMaxItems) {
    size_t end = answer.find(';', start);
    if (end == std::string::npos) end = answer.size();
    const std::string item = trim(answer.substr(start, end - start));
    start = end + 1;
    const size_t blank = item.find_first_of(" \t");
    const std::string keyword = item.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : trim(item.substr(blank));
    if (iequals(keyword, "DIRECT") && rest.empty()) {
      items.push_back(PacItem{PacItem::Direct, std::string()});
    } else if (iequals(keyword, "PROXY") && !rest.empty() && rest.find_first_of(" \t/@") == std::string::npos) {
      std::string hostPort = rest;
      const bool bracketed = hostPort[0] == '[';
      // In a bracketed IPv6 address only a colon right after the bracket starts a port: "[::1]"
      // becomes "[::1]:80", while "[::1]:3128" stays as it is.
      const size_t colon = bracketed ? hostPort.find("]:") : hostPort.rfind(':');
      if (colon == std::string::npos) hostPort += ":80";
      items.push_back(PacItem{PacItem::Proxy, hostPort});
    }
    if (end == answer.size()) break;
  }
  return items;
}

std::string scriptUrlFor(const std::string &targetUrl) {
  const size_t schemeEnd = targetUrl.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return targetUrl;
  std::string scheme = targetUrl.substr(0, schemeEnd);
  for (char &ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t authorityStart = schemeEnd + 3;
  // The authority ends at the first of these characters, so an "@" in the path or query is not
  // taken for user information.
  size_t authorityEnd = targetUrl.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = targetUrl.size();
  std::string authority = targetUrl.substr(authorityStart, authorityEnd - authorityStart);
  // Searching from the end removes all of the user information even if it contains an "@" itself.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (scheme == "https") return scheme + "://" + authority + "/";
  return targetUrl.substr(0, schemeEnd) + "://" + authority + targetUrl.substr(authorityEnd);
}

}  // namespace orvi_pac
