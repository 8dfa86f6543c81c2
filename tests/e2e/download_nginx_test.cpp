// ctest-label: concurrency
// Downloads through the C interface against a real nginx on loopback: a 256 MiB chunked download to
// a file with its SHA-256 checked, downloads to memory and of a byte range, several transfers with
// priorities, pause/resume and cancel in the middle, a target download rate, and a fresh download
// over a longer existing file.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NginxServer.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
const uint64_t MiB = 1024 * 1024;

std::string pattern(uint64_t offset, uint64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    orvitest::fillPattern(offset, &out[0], out.size());
    return out;
}

class NginxDownloads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nginx = new orvitest::NginxServer();
        // nginx lets the first second of a response through at once, then holds the rate: a 2 MiB
        // chunk of /slow/ takes about a second.
        nginx->slowRate = "1m";
        if (!nginx->start()) {
            delete nginx;
            nginx = nullptr;
            return;
        }
        nginx->writeFile("small.bin", 1000);
        nginx->writeFile("five.bin", 5 * MiB + 12345);
        nginx->writeFile("sixteen.bin", 16 * MiB);
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }
    void SetUp() override {
        // The main end-to-end coverage: a machine without nginx fails here instead of passing quietly.
        ASSERT_NE(nginx, nullptr) << "nginx could not be started (" << (orvitest::NginxServer::binary().empty()
                                                                         ? "not installed: run scripts/setup.sh"
                                                                         : "it did not come up")
                                  << ")";
        out = dir.path() + "/out.bin";
    }

    static orvitest::NginxServer *nginx;
    orvitest::TempDir dir;
    std::string out;
};

orvitest::NginxServer *NginxDownloads::nginx = nullptr;

TEST_F(NginxDownloads, Chunked256MiBToFileMatchesItsDigest) {
    const std::string source = nginx->writeFile("big.bin", 256 * MiB);
    e2e::Engine engine(16);
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/big.bin").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
              ORVI_SUCCESS);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(r.waitFinal(300s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(r.finals(), 1);
    EXPECT_EQ(r.status, 200);  // a chunked download of the whole resource reports 200
    EXPECT_EQ(r.progressTotal, 256 * MiB);
    EXPECT_EQ(e2e::fileSize(out), 256 * MiB);
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(source));
    std::remove(source.c_str());
}

TEST_F(NginxDownloads, ToFileChunkedAndNot) {
    const struct {
        const char *name;
        const char *path;
        int mode;
        uint64_t size;
    } table[] = {
        {"chunked, last chunk short", "/five.bin", ORVI_CHUNKING_ALWAYS, 5 * MiB + 12345},
        {"never chunked", "/five.bin", ORVI_CHUNKING_NEVER, 5 * MiB + 12345},
        {"negative mode is never chunked", "/five.bin", -1, 5 * MiB + 12345},
        {"shorter than one chunk", "/small.bin", ORVI_CHUNKING_ALWAYS, 1000},
        {"engine default", "/sixteen.bin", ORVI_CHUNKING_DEFAULT, 16 * MiB},
    };
    e2e::Engine engine(8);
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(engine.handle, nginx->url(row.path).c_str(), out.c_str(), row.mode, 0, &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal());
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(nginx->root() + row.path));
    }
}

TEST_F(NginxDownloads, FreshDownloadLeavesNoStaleTail) {
    {
        std::ofstream existing(out, std::ios::binary);
        existing << std::string(3 * 1000, 'x');
    }
    e2e::Engine engine(4);
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/small.bin").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r,
                           &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal());
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(e2e::fileSize(out), 1000u);
}

TEST_F(NginxDownloads, ToMemory) {
    e2e::Engine engine(8);
    for (int mode : {ORVI_CHUNKING_ALWAYS, ORVI_CHUNKING_NEVER}) {
        SCOPED_TRACE(mode);
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownloadToMemory(engine.handle, nginx->url("/five.bin").c_str(), mode, 0, &r, &id), ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal());
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.bodyBytes, 5 * MiB + 12345);
        EXPECT_TRUE(r.body == pattern(0, 5 * MiB + 12345));
        // Memory downloads report progress like file downloads.
        EXPECT_GT(r.progressDone, 0u);
        EXPECT_LE(r.progressDone, 5 * MiB + 12345);
        EXPECT_EQ(r.progressTotal, 5 * MiB + 12345);
    }
}

TEST_F(NginxDownloads, RangeToMemory) {
    const struct {
        const char *name;
        uint64_t first, length, expectedLength;
        int mode;
    } table[] = {
        {"small range, one request", 100, 50, 50, ORVI_CHUNKING_DEFAULT},
        {"range over several chunks", 1000, 4 * MiB + 7, 4 * MiB + 7, ORVI_CHUNKING_ALWAYS},
        {"length 0 runs to the end", 5 * MiB, 0, 12345, ORVI_CHUNKING_DEFAULT},
        {"range cut at the end", 5 * MiB, 1 * MiB, 12345, ORVI_CHUNKING_ALWAYS},
    };
    e2e::Engine engine(8);
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        e2e::Record r;
        r.bodyBase = row.first;
        unsigned id = 0;
        ASSERT_EQ(orviDownloadRangeToMemory(engine.handle, nginx->url("/five.bin").c_str(), row.first, row.length,
                                            row.mode, 0, &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal());
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.bodyBytes, row.expectedLength);
        EXPECT_TRUE(r.body == pattern(row.first, row.expectedLength));
    }
}

TEST_F(NginxDownloads, SeveralTransfersWithPriorities) {
    // One admitted transfer at a time: the first holds the engine on the slow location while the
    // others wait; the one with the higher priority goes first.
    e2e::Engine engine(4, 2 * MiB, 1);
    e2e::Record first, low, high, memory;
    unsigned a = 0, b = 0, c = 0, d = 0;
    const std::string lowOut = dir.path() + "/low.bin", highOut = dir.path() + "/high.bin";
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/slow/five.bin").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0,
                           &first, &a),
              ORVI_SUCCESS);
    ASSERT_TRUE(first.waitProgress(1));
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/sixteen.bin").c_str(), lowOut.c_str(), ORVI_CHUNKING_ALWAYS, 1,
                           &low, &b),
              ORVI_SUCCESS);
    ASSERT_EQ(orviDownloadToMemory(engine.handle, nginx->url("/small.bin").c_str(), ORVI_CHUNKING_ALWAYS, 1, &memory, &d),
              ORVI_SUCCESS);
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/sixteen.bin").c_str(), highOut.c_str(), ORVI_CHUNKING_ALWAYS, 9,
                           &high, &c),
              ORVI_SUCCESS);
    EXPECT_TRUE(a != b && b != c && a != c && d != a && d != b && d != c);
    for (e2e::Record *r : {&first, &low, &high, &memory}) {
        ASSERT_TRUE(r->waitFinal());
        EXPECT_EQ(r->completions, 1) << r->errorCode << " " << r->errorText;
    }
    EXPECT_LE(high.finishedAt, low.finishedAt);
    EXPECT_EQ(e2e::sha256OfFile(highOut), e2e::sha256OfFile(nginx->root() + "/sixteen.bin"));
    EXPECT_EQ(e2e::sha256OfFile(lowOut), e2e::sha256OfFile(nginx->root() + "/sixteen.bin"));
    EXPECT_TRUE(memory.body == pattern(0, 1000));
}

// Eight chunks for two workers, each chunk held to about a second by nginx: when the pause comes
// (after 1.1 MiB), six chunks have not been handed out, so the pause parks the transfer.
TEST_F(NginxDownloads, PauseAndResumeInTheMiddle) {
    e2e::Engine engine(2, 2 * MiB);
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/slow/sixteen.bin").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS,
                           0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitProgress(1 * MiB + 100000));
    ASSERT_EQ(r.finals(), 0);
    ASSERT_EQ(orviPause(engine.handle, id), ORVI_SUCCESS);
    ASSERT_TRUE(r.waitPaused());
    {
        std::lock_guard<std::mutex> lock(r.m);
        ASSERT_EQ(r.pauses, 1);
        ASSERT_EQ(r.finals(), 0);
    }
    // Parked: nothing moves.
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(r.m);
        before = r.progressDone;
    }
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> lock(r.m);
        EXPECT_EQ(r.progressDone, before);
    }
    unsigned resumed = 0;
    ASSERT_EQ(orviResume(engine.handle, id, 0, &resumed), ORVI_SUCCESS);
    EXPECT_EQ(resumed, id);
    EXPECT_EQ(orviResume(engine.handle, id, 0, &resumed), ORVI_RESUME_FAILED);
    ASSERT_TRUE(r.waitFinal());
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(nginx->root() + "/sixteen.bin"));
}

TEST_F(NginxDownloads, CancelInTheMiddle) {
    e2e::Engine engine(4, 2 * MiB);
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/slow/five.bin").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0,
                           &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitProgress(1 * MiB + 100000));
    ASSERT_EQ(r.finals(), 0);
    ASSERT_EQ(orviCancel(engine.handle, id), ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.cancellations, 1);
    EXPECT_EQ(r.finals(), 1);
    // No resume database: the partial file goes with the transfer.
    EXPECT_FALSE(e2e::fileExists(out));
    const orvi_error again = orviCancel(engine.handle, id);  // 5 until the scheduler lets it go, then 4
    EXPECT_TRUE(again == ORVI_CANCELLED || again == ORVI_INVALID_PARAMETERS) << again;
}

// As above, more chunks than workers: the pause surely parks the transfer with chunks left.
TEST_F(NginxDownloads, CancelWhilePaused) {
    e2e::Engine engine(2, 2 * MiB);
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownloadToMemory(engine.handle, nginx->url("/slow/sixteen.bin").c_str(), ORVI_CHUNKING_ALWAYS, 0,
                                   &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitBody(1 * MiB + 100000));
    ASSERT_EQ(r.finals(), 0) << r.errorCode << " " << r.errorText;
    ASSERT_EQ(orviPause(engine.handle, id), ORVI_SUCCESS);
    ASSERT_TRUE(r.waitPaused());
    {
        std::lock_guard<std::mutex> lock(r.m);
        ASSERT_EQ(r.pauses, 1);
        ASSERT_EQ(r.finals(), 0) << "the transfer ended instead of parking";
    }
    ASSERT_EQ(orviCancel(engine.handle, id), ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.cancellations, 1);
    EXPECT_EQ(r.finals(), 1);
}

TEST_F(NginxDownloads, TargetDownloadRateIsHeld) {
    // Unthrottled, eight chunks of /slow/ come in about a second (half of each at once). Held to
    // 2 MiB/s the second half alone takes four; the bound leaves room for the controller's start
    // (the benchmark measures the rate itself).
    e2e::Engine engine(8, 2 * MiB);
    ASSERT_EQ(orviSetTargetDataRates(engine.handle, 0, 2048), ORVI_SUCCESS);
    e2e::Record r;
    unsigned id = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(orviDownload(engine.handle, nginx->url("/slow/sixteen.bin").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS,
                           0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal());
    const double seconds = std::chrono::duration<double>(r.finishedAt - start).count();
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(nginx->root() + "/sixteen.bin"));
    EXPECT_GE(seconds, 3.0) << "16 MiB at a 2 MiB/s target";
}

}  // namespace
