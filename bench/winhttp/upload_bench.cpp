// Uploads a body as one PUT through the winhttp layer (one WinHttpWriteData per 32 KiB block) and with curl
// (-T from a file in the page cache) to a sink on loopback that reads and discards it, several times each,
// and prints MB/s, client CPU seconds per GiB and the ratios of the two (medians).
// The sink is a forked child, so its CPU is not counted as the client's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "winhttp.h"

namespace {

// Each run times one upload through the layer and then one through curl, both sending the same
// bytes to the same sink. The layer's upload is a chain of callbacks: every completion starts the
// next write or read, and viaLayer sleeps until the request handle reports that it is closing.
// Failures take the same way out, so closing the handle is what ends an upload. The sink is forked
// before the session is opened and has to be killed at the end, because its loop has no exit.
constexpr DWORD kBlock = 32768;

// Child: accepts connections, reads each request's head and Content-Length bytes, answers 200 and closes.
[[noreturn]] void runSink(int listener) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    uint64_t body = 0, want = 0;
    bool inBody = false, ok = true;
    while (ok) {
      // Zero means the client closed and a negative value is an error; both drop the connection
      // without a reply.
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      size_t used = 0;
      if (!inBody) {
        head.append(buf.data(), static_cast<size_t>(n));
        // The search covers everything received so far, so a blank line split between two reads is
        // still found.
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string lower = head.substr(0, end);
        for (auto &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t p = lower.find("content-length:");
        // 15 is the length of "content-length:", and strtoull skips the space after it. Without
        // the header want is 0, so the reply goes out as soon as the head is complete.
        want = p == std::string::npos ? 0 : std::strtoull(lower.c_str() + p + 15, nullptr, 10);
        // Body bytes can arrive together with the head: with 200 bytes received and end at 150,
        // 200 - 154 = 46 of them already count.
        body = head.size() - (end + 4);
        inBody = true;
        used = static_cast<size_t>(n);
      } else {
        body += static_cast<uint64_t>(n);
      }
      (void)used;
      if (body >= want) {
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a vanished client into a failed send; a SIGPIPE would end the sink
        // for all later runs.
        ok = send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL) > 0;
        break;
      }
    }
    close(c);
  }
}

// State of one upload, living on viaLayer's stack and reached by the callbacks through the
// request's context value. Only done is guarded by m; the other fields are read back after done
// was seen under the lock, when the callbacks have finished with them.
struct Upload {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  DWORD error = 0;
  DWORD status = 0;
  const char *body = nullptr;
  uint64_t size = 0, sent = 0;
  char sink[256];
};

// Starts the next step of the upload: another block, or the wait for the response once all bytes
// are handed over. Only one write is outstanding at a time, so sent needs no lock.
void next(HINTERNET h, Upload *u) {
  if (u->sent < u->size) {
    DWORD n = static_cast<DWORD>(std::min<uint64_t>(kBlock, u->size - u->sent));
    const char *p = u->body + u->sent;
    // Advanced before the call, because the completion may run next again before WinHttpWriteData
    // returns.
    u->sent += n;
    if (!WinHttpWriteData(h, p, n, nullptr)) WinHttpCloseHandle(h);
    return;
  }
  if (!WinHttpReceiveResponse(h, nullptr)) WinHttpCloseHandle(h);
}

void CALLBACK onStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD length) {
  auto *u = reinterpret_cast<Upload *>(ctx);
  // Notifications sent before WinHttpSendRequest has supplied the context carry 0 and have no
  // upload to act on.
  if (!u) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      next(h, u);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      DWORD size = sizeof(u->status);
      WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &u->status, &size,
                          nullptr);
      if (!WinHttpReadData(h, u->sink, sizeof(u->sink), nullptr)) WinHttpCloseHandle(h);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // A read of 0 bytes marks the end of the response body; until then each read starts another
      // into the same scratch buffer.
      if (length == 0 || !WinHttpReadData(h, u->sink, sizeof(u->sink), nullptr)) WinHttpCloseHandle(h);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      u->error = static_cast<const WINHTTP_ASYNC_RESULT *>(info)->dwError;
      WinHttpCloseHandle(h);
      break;
    // The last notification for the handle, so the Upload may go away after it. Notifying under
    // the lock keeps viaLayer from returning and destroying cv during the call.
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::lock_guard<std::mutex> lock(u->m);
      u->done = true;
      u->cv.notify_all();
      break;
    }
    default:
      break;
  }
  (void)length;
}

double cpuSeconds(const rusage &u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  // Decimal megabytes here, binary GiB below: 512 MiB in 0.5 s is about 1073.7 MB/s, and 0.25 CPU
  // seconds for it give 0.5 s/GiB.
  double mbps() const { return static_cast<double>(bytes) / 1e6 / seconds; }
  double cpuPerGiB() const { return cpu / (static_cast<double>(bytes) / (1024.0 * 1024 * 1024)); }
};

bool viaLayer(HINTERNET session, INTERNET_PORT port, const std::vector<char> &body, Result &r) {
  Upload u;
  u.body = body.data();
  u.size = body.size();
  HINTERNET c = WinHttpConnect(session, u"127.0.0.1", port, 0);
  HINTERNET q = WinHttpOpenRequest(c, u"PUT", u"/up", nullptr, nullptr, nullptr, 0);
  WinHttpSetStatusCallback(q, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  rusage before{}, after{};
  // RUSAGE_SELF adds up all threads of this process, so work done on the layer's own threads is
  // counted too.
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  // No body is passed here, only its total length; the bytes follow from next. The cast holds
  // because main caps the size at 4000 MiB, 4194304000 bytes, which is below 2^32.
  if (!WinHttpSendRequest(q, nullptr, 0, nullptr, 0, static_cast<DWORD>(u.size), reinterpret_cast<DWORD_PTR>(&u)))
    return false;
  {
    std::unique_lock<std::mutex> lock(u.m);
    u.cv.wait(lock, [&] { return u.done; });
  }
  auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  WinHttpCloseHandle(c);
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = cpuSeconds(after) - cpuSeconds(before);
  r.bytes = u.size;
  // A request closed before any response leaves status at 0, so it fails here even when no error
  // code was recorded.
  if (u.error || u.status != 200) {
    std::fprintf(stderr, "layer upload failed: status %u error %u\n", u.status, u.error);
    return false;
  }
  return true;
}

// The time includes starting the curl process, and wait4 returns the CPU use of that child alone.
bool viaCurl(const std::string &url, const std::string &file, uint64_t size, Result &r) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // -f makes an HTTP error a nonzero exit code. The empty "Expect:" removes that header, since
    // the sink never sends the 100 Continue curl would wait for.
    execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-T", file.c_str(), url.c_str(),
           static_cast<char *>(nullptr));
    // Reached only if curl could not be started; _exit avoids flushing the parent's copied stdio
    // buffers a second time.
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return false;
  auto t1 = std::chrono::steady_clock::now();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = cpuSeconds(u);
  r.bytes = size;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sorts its own copy and needs at least one value. An even count gives the upper middle one: of 1,
// 2, 3, 4 it returns 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  uint64_t mib = argc > 2 ? std::max<uint64_t>(1, std::strtoull(argv[2], nullptr, 10)) : 512;
  if (mib > 4000) mib = 4000;  // Content-Length is given as a DWORD
  std::vector<char> body(static_cast<size_t>(mib << 20));
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 13);
  char dir[] = "/tmp/orvi-upload-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string file = std::string(dir) + "/body.bin";
  FILE *f = std::fopen(file.c_str(), "wb");
  if (!f || std::fwrite(body.data(), 1, body.size(), f) != body.size()) return 1;
  std::fclose(f);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 lets the system choose a free port, which getsockname reads back. Listening before the
  // fork lets connections queue until the child accepts them.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return 1;
  pid_t sink = fork();
  if (sink == 0) runSink(listener);
  close(listener);
  INTERNET_PORT port = ntohs(addr.sin_port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/up";

  HINTERNET session = WinHttpOpen(u"orvi-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  std::vector<double> lm, lc, cm, cc;
  int rc = 0;
  for (int i = 0; i < runs && rc == 0; ++i) {
    Result l, c;
    if (!viaLayer(session, port, body, l)) {
      rc = 1;
      break;
    }
    if (!viaCurl(url, file, body.size(), c)) {
      std::fprintf(stderr, "curl failed\n");
      rc = 1;
      break;
    }
    std::printf("run %d: layer %.1f MB/s %.3f CPU s/GiB | curl %.1f MB/s %.3f CPU s/GiB\n", i + 1, l.mbps(),
                l.cpuPerGiB(), c.mbps(), c.cpuPerGiB());
    lm.push_back(l.mbps());
    lc.push_back(l.cpuPerGiB());
    cm.push_back(c.mbps());
    cc.push_back(c.cpuPerGiB());
  }
  WinHttpCloseHandle(session);
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  // The file goes first, as rmdir removes only an empty directory. This cleanup also runs after a
  // failed upload.
  std::remove(file.c_str());
  rmdir(dir);
  if (rc) return rc;
  std::printf("bytes per upload: %" PRIu64 ", runs: %d (medians below)\n", static_cast<uint64_t>(body.size()), runs);
  std::printf("layer: %.1f MB/s, %.3f CPU s/GiB\n", median(lm), median(lc));
  std::printf("curl:  %.1f MB/s, %.3f CPU s/GiB\n", median(cm), median(cc));
  // A ratio of the two medians, not the median of the per-run ratios.
  std::printf("throughput ratio (layer/curl): %.2f\n", median(lm) / median(cm));
  std::printf("CPU ratio (layer/curl): %.2f\n", median(lc) / median(cc));
  return 0;
}
