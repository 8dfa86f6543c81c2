// Downloads that survive a killed process: the example host (a separate process on the C
// interface) downloads a throttled file from nginx to its "._ovtmp" path and is killed with
// SIGKILL at random moments; each next run asks nginx for a HEAD and then only for ranges that the
// resume database did not hold (nginx's access log shows every request), and the last run ends
// with the right SHA-256 and no rows. Also: a restart with another chunk size, and a file changed
// on the server between two runs (the download starts over).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "NginxServer.h"
#include "ResumeRows.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
typedef std::pair<uint64_t, uint64_t> Range;  // first byte, length
const uint64_t MiB = 1024 * 1024;

std::string host() { return std::string(ORVI_BINARY_DIR) + "/examples/orvi_cli"; }

class KillResume : public ::testing::Test {
protected:
    void SetUp() override {
        nginx.accessLog = true;
        // Per request, after a first second's worth at once: a 1 MiB chunk takes about a second,
        // and four workers make about 4 MiB/s.
        nginx.slowRate = "512k";
        ASSERT_TRUE(nginx.start()) << "nginx is not installed (run scripts/setup.sh)";
        out = outDir.path() + "/file.bin";
        partial = out + "._ovtmp";
    }

    pid_t startHost(uint64_t chunkSize) {
        const std::string chunk = std::to_string(chunkSize);
        const std::string url = nginx.url("/slow/file.bin");
        const std::string log = outDir.path() + "/host.log";
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(host().c_str(), host().c_str(), "get", "--quiet", "--workers", "4", "--chunk-size", chunk.c_str(),
                    "--data-folder", dataDir.path().c_str(), url.c_str(), out.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // Waits (bounded) for the host; its exit code, or -1 for a time-out or a signal.
    int waitHost(pid_t pid, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(20ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    void killHostAfter(uint64_t chunkSize, std::chrono::milliseconds after) {
        const pid_t pid = startHost(chunkSize);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(after);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Kills the host once the database holds that many chunks of the file (bounded wait).
    void killHostOnceRows(uint64_t chunkSize, size_t count) {
        const pid_t pid = startHost(chunkSize);
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 3000 && rows().size() < count; ++i) std::this_thread::sleep_for(10ms);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The chunks the resume database holds for the partial file.
    std::set<Range> rows() {
        std::set<Range> out;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(orvitest::resumeDbPath(dataDir.path()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT firstByte, chunkLength FROM DownloadChunkStatus WHERE filePath = ?", -1,
                                   &stmt, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, partial.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    out.insert(Range(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)),
                                     static_cast<uint64_t>(sqlite3_column_int64(stmt, 1))));
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }
    // nginx's log lines from the given line on: "METHOD URI "Range" status bytes".
    std::vector<std::string> requestsSince(size_t first) {
        std::ifstream in(nginx.accessLogPath());
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(first, lines.size())), lines.end());
    }
    size_t requestCount() { return requestsSince(0).size(); }
    std::string diagnostics() {
        std::ifstream in(outDir.path() + "/host.log");
        std::stringstream s;
        if (in.good()) s << in.rdbuf();
        s << "--- nginx:\n";
        for (const std::string &line : requestsSince(0)) s << line << "\n";
        return s.str();
    }
    // The range asked for by a GET line ("bytes=a-b"); false for other lines.
    static bool rangeOf(const std::string &line, Range &range) {
        unsigned long long a = 0, b = 0;
        const size_t at = line.find("\"bytes=");
        if (line.rfind("GET ", 0) != 0 || at == std::string::npos ||
            std::sscanf(line.c_str() + at, "\"bytes=%llu-%llu\"", &a, &b) != 2)
            return false;
        range = Range(a, b - a + 1);
        return true;
    }
    // One run of the host after a kill: the HEAD comes first when rows were kept, and no range
    // that the database held is asked for again.
    void expectOnlyMissingRanges(const std::set<Range> &kept, const std::vector<std::string> &requests) {
        if (kept.empty()) return;
        ASSERT_FALSE(requests.empty());
        std::string all;
        for (const std::string &line : requests) all += line + "\n";
        EXPECT_EQ(requests.front().rfind("HEAD /slow/file.bin", 0), 0u) << all;
        for (const std::string &line : requests) {
            Range range;
            if (rangeOf(line, range)) {
                EXPECT_EQ(kept.count(range), 0u) << "fetched again: " << line;
            }
        }
    }
    void writeServerFile(uint64_t size, unsigned char flip) {
        std::string data(static_cast<size_t>(size), '\0');
        orvitest::fillPattern(0, &data[0], data.size());
        for (char &c : data) c = static_cast<char>(c ^ flip);
        std::ofstream(nginx.root() + "/file.bin", std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
        expected = e2e::sha256Hex(data.data(), data.size());
    }

    orvitest::NginxServer nginx;
    orvitest::TempDir dataDir, outDir;
    std::string out, partial, expected;
};

TEST_F(KillResume, KilledAtRandomMomentsItFetchesOnlyTheMissingRangesAndEndsByteExact) {
    writeServerFile(12 * MiB + 12345, 0);
    const unsigned seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> moment(300, 2000);
    for (int kill = 0; kill < 3; ++kill) {
        const std::set<Range> kept = rows();
        const size_t before = requestCount();
        killHostAfter(MiB, std::chrono::milliseconds(moment(random)));
        std::this_thread::sleep_for(100ms);  // nginx logs a request when its connection ends
        expectOnlyMissingRanges(kept, requestsSince(before));
    }
    const std::set<Range> kept = rows();
    const size_t before = requestCount();
    ASSERT_EQ(waitHost(startHost(MiB)), 0);
    expectOnlyMissingRanges(kept, requestsSince(before));
    EXPECT_EQ(e2e::sha256OfFile(out), expected);
    EXPECT_FALSE(e2e::fileExists(partial));
    EXPECT_TRUE(rows().empty());
}

TEST_F(KillResume, AnotherChunkSizeOrAChangedFileStillEndsByteExact) {
    writeServerFile(8 * MiB, 0);
    killHostOnceRows(MiB, 3);
    ASSERT_FALSE(rows().empty()) << diagnostics();
    ASSERT_EQ(waitHost(startHost(2 * MiB)), 0);  // rows of 1 MiB chunks fit no 2 MiB range
    EXPECT_EQ(e2e::sha256OfFile(out), expected);
    EXPECT_TRUE(rows().empty());

    // The file changes on the server between two runs: everything is fetched again.
    std::remove(out.c_str());
    killHostOnceRows(MiB, 3);
    ASSERT_FALSE(rows().empty()) << diagnostics();
    writeServerFile(6 * MiB + 7, 0x5A);
    const size_t before = requestCount();
    ASSERT_EQ(waitHost(startHost(MiB)), 0);
    const std::vector<std::string> requests = requestsSince(before);
    ASSERT_FALSE(requests.empty());
    std::string all;
    for (const std::string &line : requests) all += line + "\n";
    EXPECT_EQ(requests.front().rfind("HEAD ", 0), 0u) << all;
    uint64_t fetched = 0;
    for (const std::string &line : requests) {
        Range range;
        if (rangeOf(line, range)) fetched += range.second;
    }
    EXPECT_EQ(fetched, 6 * MiB + 7);
    EXPECT_EQ(e2e::sha256OfFile(out), expected);
    EXPECT_TRUE(rows().empty());
}

}  // namespace
