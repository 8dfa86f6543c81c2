// ctest-label: concurrency
// The callback executor: blocking callbacks never delay other requests, one request's notifications never
// overlap, and nothing is delivered inside the call that started it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// Two tests drive the callback threads from opposite sides. The first parks twelve requests inside
// their callbacks and checks that a thirteenth still finishes; the second runs six requests
// through a raw WinHTTP callback that starts the next call itself and records what it sees in a
// per-request struct. The main thread polls atomics in that struct and asserts once a request is
// done. This thread-local flag is raised around WinHTTP calls, so a callback that finds it set is
// running on the calling thread, inside the call.
thread_local bool t_insideCall = false;

TEST(Executor, BlockedCallbacksDoNotDelayOtherRequests) {
  TestServer server;
  server.setDefault([](const RecordedRequest &) { return Response::text(200, std::string(100000, 'x')); });
  HINTERNET session = openSession();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  std::vector<std::unique_ptr<Exchange>> sleepers;
  for (int i = 0; i < 12; ++i) {
    auto ex = std::make_unique<Exchange>(session, server.url("/sleep"));
    // The handler captures the mutex, condition variable and flags by reference. They are declared
    // before the vector of exchanges, so they are destroyed after it.
    ex->onEvent = [&](Exchange &, const Event &e) {
      if (e.status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return;
      ++blocked;
      std::unique_lock<std::mutex> lock(m);
      // The predicate covers a release set before this thread starts waiting. The 15 second limit
      // lets the callback return even if the test stops early and nobody notifies.
      cv.wait_for(lock, std::chrono::seconds(15), [&] { return release; });  // as a rate-limit sleep would
    };
    ASSERT_TRUE(ex->start());
    sleepers.push_back(std::move(ex));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocked < 12 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // All twelve must be blocked at the same moment, otherwise the timing below would prove nothing.
  ASSERT_EQ(blocked.load(), 12);
  auto start = std::chrono::steady_clock::now();
  Exchange other(session, server.url("/other"));
  ASSERT_TRUE(other.run(std::chrono::seconds(5)));
  EXPECT_EQ(other.body().size(), 100000u);
  // The sleepers hold for up to 15 seconds, so a request queued behind one of them could not
  // finish within 5.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto &ex : sleepers) {
    ASSERT_TRUE(ex->wait(std::chrono::seconds(20)));
    EXPECT_EQ(ex->body().size(), 100000u);
  }
  sleepers.clear();
  WinHttpCloseHandle(session);
}

// State of one request, passed as its context value. The fields are atomic because callbacks write
// them while the test thread reads; the buffer must stay alive while a read is pending.
struct Serial {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> inline_{false};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bytes{0};
  std::vector<char> buf = std::vector<char>(512);
  HINTERNET request = nullptr;
};

void CALLBACK serialCallback(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD length) {
  auto *s = reinterpret_cast<Serial *>(ctx);
  if (!s) return;
  if (t_insideCall) s->inline_ = true;
  // A previous count other than zero means another notification for this request has not returned
  // yet.
  if (s->inside.fetch_add(1) != 0) s->overlap = true;
  // Staying inside for a moment widens the window in which an overlap would show.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Runs one asynchronous call with the flag raised. If the call fails to start, no completion can
  // be relied on, so the handle is closed and the request still ends with HANDLE_CLOSING.
  auto call = [&](const std::function<BOOL()> &f) {
    t_insideCall = true;
    BOOL ok = f();
    t_insideCall = false;
    if (!ok) WinHttpCloseHandle(h);
  };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      call([&] { return WinHttpReceiveResponse(h, nullptr); });
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call([&] { return WinHttpReadData(h, s->buf.data(), static_cast<DWORD>(s->buf.size()), nullptr); });
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s->bytes += length;
      // A read of zero bytes marks the end of the body; closing here leads to HANDLE_CLOSING,
      // which sets done.
      if (length == 0) {
        WinHttpCloseHandle(h);
      } else {
        call([&] { return WinHttpReadData(h, s->buf.data(), static_cast<DWORD>(s->buf.size()), nullptr); });
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      WinHttpCloseHandle(h);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The count is lowered before done is set, making done the last access to the struct.
      s->inside.fetch_sub(1);
      s->done = true;
      return;
    default:
      break;
  }
  s->inside.fetch_sub(1);
}

TEST(Executor, OneRequestAtATimeAndNeverInline) {
  TestServer server;
  server.setDefault([](const RecordedRequest &) {
    Response r = Response::bytes(64 * 1024);
    r.framing = Response::Framing::Chunked;
    // Chunks of 300 bytes against a 512 byte buffer give many notifications: 65536 bytes need at
    // least 128 reads for each request.
    r.chunkSize = 300;
    return r;
  });
  HINTERNET session = openSession();
  std::vector<std::unique_ptr<Serial>> all;
  std::vector<HINTERNET> connects;
  for (int i = 0; i < 6; ++i) {
    auto s = std::make_unique<Serial>();
    HINTERNET c = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    connects.push_back(c);
    s->request = WinHttpOpenRequest(c, u"GET", u"/s", nullptr, nullptr, nullptr, 0);
    WinHttpSetStatusCallback(s->request, serialCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    // The send is covered too, so a completion delivered on this thread before it returns is
    // caught.
    t_insideCall = true;
    ASSERT_TRUE(WinHttpSendRequest(s->request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(s.get())));
    t_insideCall = false;
    all.push_back(std::move(s));
  }
  // One deadline is shared by all six requests; it does not restart for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto &s : all) {
    while (!s->done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(s->done.load());
    EXPECT_FALSE(s->overlap.load());
    EXPECT_FALSE(s->inline_.load());
    EXPECT_EQ(s->bytes.load(), 64u * 1024u);
  }
  for (HINTERNET c : connects) WinHttpCloseHandle(c);
  WinHttpCloseHandle(session);
}

}  // namespace
