// Upload benchmark: one file uploaded to a loopback s3rver as an S3 multipart upload with N parallel
// parts through orvi's C interface, against the same file sent by curl as one PUT to the same server.
// The same file is also sent by orvi as one plain PUT, which separates the client's own cost from
// the server's cost of the multipart protocol (s3rver stores the parts, then assembles the object).
// "sync" is the sync-service protocol: a minimal in-process sync service starts the multipart upload
// on s3rver and completes it from the finalize document; the signed parts go straight to s3rver.
// Reports wall time, throughput and CPU seconds per GiB of the client and of the server (node), per
// round and as medians, and the ratios of orvi to curl. Each upload is checked against the file's MD5.
//
//   bench_upload [--size-mib N] [--parallel N] [--part-mib N] [--rounds N] [--only orvi,curl,put,sync]
// --only runs a subset (for profiling one of them); the ratios need orvi, curl, put and sync.
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "S3Server.h"
#include "TestServer.h"
#include "orvi.h"

extern char **environ;

namespace {

const double kGiB = 1024.0 * 1024.0 * 1024.0;

double cpuSeconds(const rusage &r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}

// User + system time of another process from /proc (0 when it cannot be read).
double processCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    const size_t end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // Fields after the name start with the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

std::string md5Hex(const std::string &path) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

struct Job {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int error = 0;
  std::string message;
};

void finish(Job *job, int error, const char *message) {
  std::lock_guard<std::mutex> g(job->m);
  job->done = true;
  job->error = error;
  job->message = message ? message : "";
  job->cv.notify_all();
}
void onComplete(orvi_handle, void *u) { finish(static_cast<Job *>(u), 0, nullptr); }
void onError(orvi_handle, int code, const char *message, void *u) { finish(static_cast<Job *>(u), code, message); }
void onCancel(orvi_handle, void *u) { finish(static_cast<Job *>(u), ORVI_CANCELLED, "cancelled"); }
void onStatus(orvi_handle, const char *, int, const char *, void *) {}
int g_serverType = ORVI_SERVER_TYPE_S3_MULTIPART;
void onServerType(orvi_handle, int *type, void *) { *type = g_serverType; }

struct Sample {
  double wall = 0, clientCpu = 0, serverCpu = 0;
};

// A minimal sync service in front of s3rver: an announced upload (X-Content-Length) starts a
// multipart upload and is answered 202 with s3rver's links and credentials; the finalize document
// completes it. Its own CPU is the benchmark process's and counts as the client's.
class SyncService {
 public:
  explicit SyncService(const orvitest::S3Server &s3) : s3_(s3) {
    server_.setDefault([this](const orvitest::RecordedRequest &r) { return handle(r); });
  }
  std::string url(const std::string &key) { return server_.url("/upload/" + key); }

 private:
  orvitest::Response handle(const orvitest::RecordedRequest &r) {
    const std::string path = r.path();
    if (path.rfind("/upload/", 0) == 0) {
      const std::string key = path.substr(8);
      orvitest::HttpExchange init = orvitest::httpExchange(s3_.port(), "POST", "/bench/" + key + "?uploads");
      const size_t open = init.body.find("<UploadId>"), close = init.body.find("</UploadId>");
      if (!init.ok || open == std::string::npos || close == std::string::npos)
        return orvitest::Response::text(502, "no upload id");
      const std::string id = init.body.substr(open + 10, close - open - 10);
      return orvitest::Response::text(
          202,
          "{\"_links\":{\"finalize\":{\"href\":\"" + server_.url("/finalize/" + key) +
              "\"},\"multipart\":{\"href\":\"" + s3_.objectUrl("bench", key) +
              "\"}},\"s3AccessDetails\":{\"uploadId\":\"" + id +
              "\",\"assetARN\":\"arn:bench\",\"authentication\":{\"accessKey\":\"S3RVER\",\"secretKey\":"
              "\"S3RVER\",\"sessionToken\":\"bench-token\"}}}",
          "application/json");
    }
    if (path.rfind("/finalize/", 0) == 0) {
      const std::string key = path.substr(10);
      rapidjson::Document doc;
      doc.Parse(r.body.c_str());
      if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("segments"))
        return orvitest::Response::text(400, "bad finalize document");
      std::string xml = "<CompleteMultipartUpload>";
      for (const auto &segment : doc["segments"].GetArray())
        xml += "<Part><PartNumber>" + std::to_string(segment["segmentNumber"].GetInt()) + "</PartNumber><ETag>\"" +
               segment["entityTag"].GetString() + "\"</ETag></Part>";
      xml += "</CompleteMultipartUpload>";
      const std::string id = doc["s3AccessDetails"]["uploadId"].GetString();
      orvitest::HttpExchange done =
          orvitest::httpExchange(s3_.port(), "POST", "/bench/" + key + "?uploadId=" + id, xml);
      return orvitest::Response::text(done.ok && done.status == 200 ? 200 : 502, "finalized");
    }
    return orvitest::Response::text(404, "unknown");
  }

  const orvitest::S3Server &s3_;
  orvitest::TestServer server_;
};

// serverType ORVI_SERVER_TYPE_DEFAULT: the same file as one plain PUT, for comparison with curl.
bool uploadWithOrvi(int serverType, const std::string &url, const std::string &path, unsigned parallel,
                    uint64_t partBytes, const std::string &dataFolder, Sample *sample, int serverPid) {
  g_serverType = serverType;
  orvi_config config;
  std::memset(&config, 0, sizeof(config));
  config.minWorkerThreads = parallel;
  config.maxWorkerThreads = parallel;
  config.initialWorkerThreads = parallel;
  config.chunkSize = partBytes;
  config.chunkedUploadsByDefault = 1;
  config.keepAlive = 1;
  config.timeoutBaseSeconds = 120;
  config.dataFolder = dataFolder.c_str();
  orvi_handle engine = orviCreate(&config);
  if (engine == nullptr) return false;
  orviRegisterCompletionCallback(engine, onComplete);
  orviRegisterErrorCallback(engine, onError);
  orviRegisterCancellationCallback(engine, onCancel);
  orviRegisterStatusLineCallback(engine, onStatus);
  orviRegisterSetServerTypeCallback(engine, onServerType);
  Job job;
  const double cpu0 = selfCpu(), server0 = processCpu(serverPid);
  const auto t0 = std::chrono::steady_clock::now();
  unsigned id = 0;
  bool ok = orviUpload(engine, ORVI_HTTP_VERB_PUT, url.c_str(), path.c_str(), ORVI_CHUNKING_ALWAYS, 0, &job, &id) ==
            ORVI_SUCCESS;
  if (ok) {
    std::unique_lock<std::mutex> g(job.m);
    ok = job.cv.wait_for(g, std::chrono::minutes(10), [&] { return job.done; }) && job.error == 0;
    if (!ok) std::fprintf(stderr, "orvi upload failed: %d %s\n", job.error, job.message.c_str());
  }
  sample->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sample->clientCpu = selfCpu() - cpu0;
  sample->serverCpu = processCpu(serverPid) - server0;
  orviDestroy(&engine);
  return ok;
}

bool uploadWithCurl(const std::string &url, const std::string &path, Sample *sample, int serverPid) {
  std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", path, url};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const double server0 = processCpu(serverPid);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  std::string code;
  char buf[64];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) code.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  sample->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sample->clientCpu = cpuSeconds(usage);
  sample->serverCpu = processCpu(serverPid) - server0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || code != "200") {
    std::fprintf(stderr, "curl upload failed: exit %d, HTTP %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 code.c_str());
    return false;
  }
  return true;
}

bool checkObject(const orvitest::S3Server &s3, const std::string &key, const std::string &md5) {
  orvitest::HttpExchange head = orvitest::httpExchange(s3.port(), "HEAD", "/bench/" + key);
  std::string etag = head.header("ETag");
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  if (!head.ok || head.status != 200 || etag != md5) {
    std::fprintf(stderr, "object %s: HTTP %d, ETag %s, expected %s\n", key.c_str(), head.status, etag.c_str(),
                 md5.c_str());
    return false;
  }
  orvitest::httpExchange(s3.port(), "DELETE", "/bench/" + key);  // keeps the disk use to one object
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t sizeMiB = 256, partMiB = 5;
  unsigned parallel = 8, rounds = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v && a == "--size-mib") sizeMiB = std::strtoull(v, nullptr, 10), ++i;
    else if (v && a == "--part-mib") partMiB = std::strtoull(v, nullptr, 10), ++i;
    else if (v && a == "--parallel") parallel = static_cast<unsigned>(std::strtoul(v, nullptr, 10)), ++i;
    else if (v && a == "--rounds") rounds = static_cast<unsigned>(std::strtoul(v, nullptr, 10)), ++i;
    else if (v && a == "--only") only = "," + std::string(v) + ",", ++i;
    else {
      std::fprintf(stderr,
                   "usage: bench_upload [--size-mib N] [--parallel N] [--part-mib N] [--rounds N] [--only TOOLS]\n");
      return 2;
    }
  }
  if (sizeMiB == 0 || parallel == 0 || rounds == 0) return 2;
  orviSetLogLevel(ORVI_LOG_ERROR);

  orvitest::TempDir dir;
  const std::string path = dir.path() + "/upload.bin";
  {
    std::ofstream f(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (uint64_t i = 0; i < sizeMiB; ++i) {
      orvitest::fillPattern(i << 20, block.data(), block.size());
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string md5 = md5Hex(path);
  const double gib = static_cast<double>(sizeMiB) * 1048576.0 / kGiB;

  orvitest::S3Server s3({"bench"});
  if (!s3.start()) {
    std::fprintf(stderr, "bench_upload: %s\n", s3.failure().c_str());
    return 1;
  }
  std::printf("Upload of %" PRIu64 " MiB to s3rver on 127.0.0.1:%u, %u rounds\n", sizeMiB,
              static_cast<unsigned>(s3.port()), rounds);
  std::printf("  orvi: S3 multipart, %u parallel parts of %" PRIu64 " MiB (or the adapter's minimum)\n", parallel,
              partMiB);
  std::printf("  curl: one PUT (curl -T)\n");
  std::printf("  put:  one plain PUT through orvi (for reference)\n");
  std::printf("  sync: the sync-service protocol, parts signed, %u in parallel, straight to s3rver\n\n", parallel);
  std::printf("%-6s %-5s %8s %9s %16s %16s\n", "round", "tool", "wall s", "MiB/s", "client CPU s/GiB",
              "server CPU s/GiB");

  struct Tool {
    const char *name;
    std::vector<double> rate, cpu, server;
  } tools[4] = {{"orvi", {}, {}, {}}, {"curl", {}, {}, {}}, {"put", {}, {}, {}}, {"sync", {}, {}, {}}};
  SyncService service(s3);
  const double mib = static_cast<double>(sizeMiB);
  for (unsigned round = 1; round <= rounds; ++round) {
    for (Tool &tool : tools) {
      Sample sample;
      const std::string name = tool.name;
      if (!only.empty() && only.find("," + name + ",") == std::string::npos) continue;
      const std::string key = name + "-" + std::to_string(round);
      const std::string url = name == "sync" ? service.url(key) : s3.objectUrl("bench", key);
      bool ok;
      if (name == "curl")
        ok = uploadWithCurl(url, path, &sample, s3.pid());
      else
        ok = uploadWithOrvi(name == "orvi"   ? ORVI_SERVER_TYPE_S3_MULTIPART
                            : name == "sync" ? ORVI_SERVER_TYPE_SYNC_SERVICE
                                             : ORVI_SERVER_TYPE_DEFAULT,
                            url, path, parallel, partMiB << 20, dir.path(), &sample, s3.pid());
      if (!ok || !checkObject(s3, key, md5)) return 1;
      std::printf("%-6u %-5s %8.2f %9.1f %16.3f %16.3f\n", round, tool.name, sample.wall, mib / sample.wall,
                  sample.clientCpu / gib, sample.serverCpu / gib);
      tool.rate.push_back(mib / sample.wall);
      tool.cpu.push_back(sample.clientCpu / gib);
      tool.server.push_back(sample.serverCpu / gib);
    }
  }
  std::printf("\nmedians        MiB/s   client CPU s/GiB   server CPU s/GiB\n");
  for (const Tool &tool : tools)
    if (!tool.cpu.empty())
      std::printf("%-9s %10.1f %18.3f %18.3f\n", tool.name, median(tool.rate), median(tool.cpu), median(tool.server));
  const Tool &c = tools[1];
  for (const Tool &tool : tools) {
    if (&tool == &c || tool.cpu.empty() || c.cpu.empty()) continue;
    const std::string label = std::string(tool.name) + "/curl";
    std::printf("%-9s %10.2f %18.2f %18.2f\n", label.c_str(), median(tool.rate) / median(c.rate),
                median(tool.cpu) / median(c.cpu), median(tool.server) / median(c.server));
  }
  // Each round runs the tools one after the other, so a round's own ratio shares the machine's load of the
  // moment; the median of those is printed beside the ratio of the medians.
  if (!tools[0].cpu.empty() && tools[0].cpu.size() == c.cpu.size()) {
    std::vector<double> perRound;
    for (size_t i = 0; i < c.cpu.size(); ++i) perRound.push_back(tools[0].cpu[i] / c.cpu[i]);
    const double ratio = median(tools[0].cpu) / median(c.cpu);
    std::printf("\ngoal: orvi's S3 multipart client CPU per GiB at most 1.3x curl's one PUT: %.2f (%s); "
                "median of the rounds' own ratios %.2f\n",
                ratio, ratio <= 1.3 ? "met" : "not met", median(perRound));
  }
  return 0;
}
