// An S3 multipart upload that survives a killed process: the example host uploads through a
// recording front to s3rver and is killed with SIGKILL while parts are in flight; the next run of
// the same command takes up the stored (protected) initiate answer instead of initiating again,
// completes under the same upload id with every part listed, and the object equals the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ResumeRows.h"
#include "S3Server.h"
#include "TestServer.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
const uint64_t kMiB = 1024 * 1024;

std::string host() { return std::string(ORVI_BINARY_DIR) + "/examples/orvi_cli"; }

// "initiate", "part N", "complete" or "other".
std::string kindOf(const RecordedRequest &r) {
    const std::string &t = r.target;
    if (r.method == "POST" && t.find("?uploads") != std::string::npos) return "initiate";
    if (r.method == "POST" && t.find("?uploadId=") != std::string::npos) return "complete";
    const size_t at = t.find("partNumber=");
    if (r.method == "PUT" && at != std::string::npos) return "part " + std::to_string(std::atoi(t.c_str() + at + 11));
    return "other";
}

class UploadKill : public ::testing::Test {
protected:
    void SetUp() override {
        if (!orvitest::S3Server::installed()) GTEST_SKIP() << "s3rver is not installed (run scripts/setup.sh)";
        ASSERT_TRUE(s3.start()) << s3.failure();
        front.maxRecordedBody = 64 * kMiB;  // forward() sends what was recorded
        front.setDefault([this](const RecordedRequest &r) {
            const std::string kind = kindOf(r);
            std::unique_lock<std::mutex> g(m);
            kinds.push_back(kind);
            if (kind == "complete") completeBody = r.body;
            changed.notify_all();
            // Parts after the first wait (bounded) while holding is on.
            if (kind.rfind("part ", 0) == 0 && kind != "part 1") changed.wait_for(g, 20s, [&] { return !holding; });
            g.unlock();
            return s3.forward(r);
        });
        file = dir.path() + "/object.bin";
        content.resize(static_cast<size_t>(12 * kMiB + 321));  // parts of 5, 5 and 2 MiB
        orvitest::fillPattern(7, &content[0], content.size());
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    void TearDown() override {
        release();
        front.stop();
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        holding = false;
        changed.notify_all();
    }
    pid_t startHost() {
        const std::string url = front.url("/orvi/killed-upload");
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = ::open((dir.path() + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(host().c_str(), host().c_str(), "put", "--s3", "--quiet", "--workers", "2", "--data-folder",
                    dataDir.path().c_str(), url.c_str(), file.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }
    size_t count(const std::string &prefix) {
        size_t n = 0;
        for (const std::string &k : kinds) n += k.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    orvitest::S3Server s3;
    orvitest::TestServer front;
    orvitest::TempDir dir, dataDir;
    std::string file, content;
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> kinds;
    std::string completeBody;
    bool holding = true;
};

TEST_F(UploadKill, KilledMidUploadTheNextRunReusesTheUploadAndCompletesTheObject) {
    const pid_t first = startHost();
    ASSERT_GT(first, 0);
    {
        // Killed once part 1 went through and another part is waiting.
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(changed.wait_for(g, 30s, [&] { return count("part 1") >= 1 && count("part ") >= 2; }));
    }
    std::this_thread::sleep_for(300ms);  // part 1's answer reaches the host
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    EXPECT_EQ(orvitest::uploadRows(dataDir.path(), file), 1);
    // The stored answer is not the answer's text.
    EXPECT_EQ(orvitest::resumeQuery(dataDir.path(), "SELECT count(*) FROM ResponseTable WHERE response LIKE '%UploadId%'"), 0);
    release();
    {
        std::lock_guard<std::mutex> g(m);
        kinds.clear();
    }

    const pid_t second = startHost();
    ASSERT_GT(second, 0);
    int status = -1;
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(second, &status, WNOHANG) == second) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << [&] {
        std::ifstream in(dir.path() + "/host.log");
        std::string all, line;
        while (std::getline(in, line)) all += line + "\n";
        for (const std::string &k : kinds) all += k + "\n";
        return all;
    }();
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(count("initiate"), 0u);  // the stored answer replaced the initiate
    EXPECT_EQ(count("complete"), 1u);
    for (int part = 1; part <= 3; ++part)
        EXPECT_NE(completeBody.find("<PartNumber>" + std::to_string(part) + "</PartNumber>"), std::string::npos) << completeBody;
    std::string stored;
    ASSERT_TRUE(s3.getObject("orvi", "killed-upload", &stored));
    EXPECT_TRUE(stored == content) << "object of " << stored.size() << " bytes differs";
    EXPECT_EQ(orvitest::uploadRows(dataDir.path(), file), 0);
    EXPECT_TRUE(s3.pendingUploads("orvi").empty());
}

}  // namespace
