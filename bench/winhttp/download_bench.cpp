// Downloads one URL through the winhttp layer with 32 KiB reads and with curl, several times each, and prints
// MB/s, CPU seconds per GiB and the ratios of the two (best run of each).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "winhttp.h"

namespace {

// State shared between onStatus, which fills it in, and viaLayer, which waits for done. Only done
// is set under the mutex; the other fields are written before it, so they are read after the wait.
// One read is outstanding at a time, so buf is reused and its contents are dropped.
struct Download {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  DWORD error = 0;
  uint64_t bytes = 0;
  DWORD status = 0;
  std::vector<char> buf = std::vector<char>(32768);
};

// Each notification starts the next step: sent, response received, first read, then read after
// read. Every way out closes the request handle, so HANDLE_CLOSING is the one place that ends the
// wait.
void CALLBACK onStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD length) {
  auto *d = reinterpret_cast<Download *>(ctx);
  if (!d) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(h, nullptr)) WinHttpCloseHandle(h);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      DWORD size = sizeof(d->status);
      // The NUMBER flag stores the status as a DWORD instead of text.
      WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &d->status, &size,
                          nullptr);
      if (!WinHttpReadData(h, d->buf.data(), static_cast<DWORD>(d->buf.size()), nullptr)) WinHttpCloseHandle(h);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // A completed read of zero bytes marks the end of the body.
      if (length == 0) {
        WinHttpCloseHandle(h);
      } else {
        d->bytes += length;
        if (!WinHttpReadData(h, d->buf.data(), static_cast<DWORD>(d->buf.size()), nullptr)) WinHttpCloseHandle(h);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      d->error = static_cast<const WINHTTP_ASYNC_RESULT *>(info)->dwError;
      WinHttpCloseHandle(h);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The Download is on viaLayer's stack. Notifying under the lock keeps the waiter from
      // returning and destroying it while cv is still in use here.
      std::lock_guard<std::mutex> lock(d->m);
      d->done = true;
      d->cv.notify_all();
      break;
    }
    default:
      break;
  }
}

// User plus system time: 1.5 s user and 0.25 s system give 1.75.
double cpuSeconds(const rusage &u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  // Decimal megabytes here, but binary GiB below: 1 GiB in 2 s is about 536.9 MB/s.
  double mbps() const { return static_cast<double>(bytes) / 1e6 / seconds; }
  double cpuPerGiB() const { return cpu / (static_cast<double>(bytes) / (1024.0 * 1024 * 1024)); }
};

bool viaLayer(HINTERNET session, const std::u16string &host, INTERNET_PORT port, const std::u16string &path,
              Result &r) {
  Download d;
  HINTERNET c = WinHttpConnect(session, host.c_str(), port, 0);
  HINTERNET q = WinHttpOpenRequest(c, u"GET", path.c_str(), nullptr, nullptr, nullptr, 0);
  // Set on the request only, so closing the connection handle later does not reach onStatus.
  WinHttpSetStatusCallback(q, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  rusage before{}, after{};
  // RUSAGE_SELF counts all threads of the process, so work done on the layer's own threads is
  // included.
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  if (!WinHttpSendRequest(q, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&d))) return false;
  {
    std::unique_lock<std::mutex> lock(d.m);
    d.cv.wait(lock, [&] { return d.done; });
  }
  auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  WinHttpCloseHandle(c);
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = cpuSeconds(after) - cpuSeconds(before);
  r.bytes = d.bytes;
  // The status stays 0 if no headers arrived, which also counts as a failure.
  if (d.error || d.status != 200) {
    std::fprintf(stderr, "layer download failed: status %u error %u\n", d.status, d.error);
    return false;
  }
  return true;
}

// Curl's bytes are not counted; expected, the layer's count from the same run, stands in for them.
bool viaCurl(const std::string &url, Result &r, uint64_t expected) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // With -f an HTTP error gives a nonzero exit code, which the check at the end turns into
    // false.
    execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", url.c_str(), static_cast<char *>(nullptr));
    // Reached only if exec failed; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return false;
  auto t1 = std::chrono::steady_clock::now();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = cpuSeconds(u);
  r.bytes = expected;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s http://127.0.0.1:PORT/path [runs]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  // Text that is not a number becomes 0 and is raised to 1, so the medians and layer[0] always
  // have a run.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::u16string wurl(url.begin(), url.end());
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  // Length -1 with a null pointer asks for pointers into wurl instead of copies. They are not
  // terminated at the component's end, so the strings below need the lengths.
  uc.dwHostNameLength = uc.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) {
    std::fprintf(stderr, "bad URL %s\n", url.c_str());
    return 2;
  }
  std::u16string host(uc.lpszHostName, uc.dwHostNameLength), path(uc.lpszUrlPath, uc.dwUrlPathLength);
  HINTERNET session = WinHttpOpen(u"orvi-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  std::vector<Result> layer, curl;
  for (int i = 0; i < runs; ++i) {
    Result l, c;
    // The layer goes first because its byte count is passed to viaCurl.
    if (!viaLayer(session, host, uc.nPort, path, l)) return 1;
    if (!viaCurl(url, c, l.bytes)) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    std::printf("run %d: layer %.1f MB/s %.3f CPU s/GiB | curl %.1f MB/s %.3f CPU s/GiB\n", i + 1, l.mbps(),
                l.cpuPerGiB(), c.mbps(), c.cpuPerGiB());
    layer.push_back(l);
    curl.push_back(c);
  }
  WinHttpCloseHandle(session);
  // Medians: the machine is shared, so single runs are noisy.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this is the upper middle value: of 4 runs, the third smallest.
    return v[v.size() / 2];
  };
  std::vector<double> lm, lc, cm, cc;
  for (const auto &r : layer) {
    lm.push_back(r.mbps());
    lc.push_back(r.cpuPerGiB());
  }
  for (const auto &r : curl) {
    cm.push_back(r.mbps());
    cc.push_back(r.cpuPerGiB());
  }
  std::printf("bytes per download: %" PRIu64 ", runs: %d (medians below)\n", layer[0].bytes, runs);
  std::printf("layer: %.1f MB/s, %.3f CPU s/GiB\n", median(lm), median(lc));
  std::printf("curl:  %.1f MB/s, %.3f CPU s/GiB\n", median(cm), median(cc));
  std::printf("throughput ratio (layer/curl): %.2f (goal >= 0.80)\n", median(lm) / median(cm));
  std::printf("CPU ratio (layer/curl): %.2f (goal <= 1.50)\n", median(lc) / median(cc));
  return 0;
}
