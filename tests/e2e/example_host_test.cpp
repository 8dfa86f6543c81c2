// The example host as a person uses it: its version and help, its exit codes, bad option values, an HTTP
// failure reported with the status line's status and reason, common failures in plain words, outputs
// that are not regular files (standard output, a FIFO) written as they are, no file left behind by a
// failed download, and a progress bar (total, rate, time left) drawn only when standard error is a
// terminal. orvi_cli runs as a child process against nginx and the test server on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NginxServer.h"
#include "TestServer.h"

namespace {

std::string host() { return std::string(ORVI_BINARY_DIR) + "/examples/orvi_cli"; }

struct HostRun {
    int code = -1;  // exit code, -1 for a signal or a time-out
    std::string out, err;
};

// Runs orvi_cli with args (bounded by a time limit); with ptyErr its standard error is a terminal.
HostRun runHost(const std::vector<std::string> &args, bool ptyErr = false,
            std::chrono::seconds limit = std::chrono::seconds(60)) {
    HostRun run;
    int outPipe[2], errPipe[2] = {-1, -1};
    if (pipe(outPipe) != 0) return run;
    int master = -1;
    std::string slaveName;
    if (ptyErr) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
        slaveName = ptsname(master);
    } else if (pipe(errPipe) != 0) {
        return run;
    }
    std::vector<char *> argv;
    const std::string bin = host();
    argv.push_back(const_cast<char *>(bin.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int errFd = errPipe[1];
        if (ptyErr) errFd = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(outPipe[1], 1);
        ::dup2(errFd, 2);
        // Every request goes to loopback directly, whatever proxy the machine running the tests has.
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(name);
        ::execv(bin.c_str(), argv.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    if (!ptyErr) ::close(errPipe[1]);
    const int errRead = ptyErr ? master : errPipe[0];
    const auto end = std::chrono::steady_clock::now() + limit;
    bool outOpen = true, errOpen = true, exited = false;
    int status = 0;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end && (outOpen || (errOpen && !exited))) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errRead, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::read(outPipe[0], buffer, sizeof(buffer));
            if (n > 0) run.out.append(buffer, static_cast<size_t>(n)); else outOpen = false;
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(errRead, buffer, sizeof(buffer));
            if (n > 0) run.err.append(buffer, static_cast<size_t>(n)); else errOpen = false;
        }
        // A pty's reader sees no end of file while the child lives: the exit ends the loop.
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    while (!exited && std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) exited = true; else ::poll(nullptr, 0, 10);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
    }
    for (;;) {  // what is left in the pty after the exit
        pollfd fd = {errRead, POLLIN, 0};
        if (!errOpen || ::poll(&fd, 1, 0) <= 0) break;
        const ssize_t n = ::read(errRead, buffer, sizeof(buffer));
        if (n <= 0) break;
        run.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(outPipe[0]);
    ::close(errRead);
    run.code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
bool sameFile(const std::string &a, const std::string &b) {
    const std::string x = contents(a);
    return !x.empty() && x == contents(b);
}

TEST(ExampleHost, VersionNamesTheHostAndTheLibrary) {
    const HostRun run = runHost({"--version"});
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(std::regex_search(run.out, std::regex("^orvi_cli [0-9]+\\.[0-9]+\\.[0-9]+ \\(liborvi 1\\.3\\.0\\.000\\)\n$")))
        << run.out;
}

// Every option the parser takes is in --help, with the exit codes.
TEST(ExampleHost, HelpListsEveryOptionTheHostAccepts) {
    std::ifstream source(std::string(ORVI_SOURCE_DIR) + "/examples/orvi_cli.cpp");
    std::stringstream text;
    text << source.rdbuf();
    const std::string code = text.str();
    std::set<std::string> options;
    const std::regex accepted("a == \"(--[a-z0-9-]+)\"");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), accepted); it != std::sregex_iterator(); ++it)
        options.insert((*it)[1]);
    ASSERT_GE(options.size(), 5u) << "the option parser was not found";
    const HostRun run = runHost({"--help"});
    EXPECT_EQ(run.code, 0);
    for (const auto &option : options) EXPECT_NE(run.out.find(option), std::string::npos) << option;
    for (const char *word : {"--help", "--version", "exit codes", "130"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
}

TEST(ExampleHost, ABadCommandLineExitsWithTwo) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"get", "--no-such-option", "http://127.0.0.1:1/x", "out"}, {"get", "http://127.0.0.1:1/x"}, {}}) {
        const HostRun run = runHost(args);
        EXPECT_EQ(run.code, 2) << args.size();
        EXPECT_NE(run.err.find("usage:"), std::string::npos);
    }
}

// Bad option values and an unknown command: exit 2 with a message naming the fault; nothing is sent.
TEST(ExampleHost, BadOptionValuesExitWithTwoAndSayWhy) {
    orvitest::TestServer server;
    orvitest::TempDir dir;
    const std::string url = server.url("/x"), out = dir.path() + "/out";
    const struct {
        std::vector<std::string> args;
        const char *says;
    } table[] = {
        {{"request", "--verb", "FOO", url}, "unknown --verb 'FOO'"},
        {{"request", "--verb", "head", url}, "GET, HEAD, DELETE, OPTIONS, PUT, POST, PATCH"},
        {{"get", "--workers", "abc", url, out}, "--workers takes a whole number"},
        {{"get", "--workers", "0", url, out}, "--workers takes a whole number from 1 to 64"},
        {{"get", "--rate", "-1", url, out}, "--rate takes a whole number"},
        {{"get", "--chunk-size", "12k", url, out}, "--chunk-size takes a whole number"},
        {{"get", url, out, "--retries"}, "--retries needs a value"},
        {{"fetch", url, out}, "unknown command 'fetch'"},
    };
    for (const auto &row : table) {
        const HostRun run = runHost(row.args);
        EXPECT_EQ(run.code, 2) << row.says << "\n" << run.err;
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A folder named as FILE fails before any request, saying so, and leaves nothing in it.
TEST(ExampleHost, AFolderAsTheOutputFailsBeforeAnythingIsSent) {
    orvitest::TestServer server;
    server.route("/x", [](const orvitest::RecordedRequest &) { return orvitest::Response::bytes(1000); });
    orvitest::TempDir dir, data;
    const HostRun run = runHost({"get", "--quiet", "--data-folder", data.path(), server.url("/x"), dir.path()});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find(dir.path() + " is a folder"), std::string::npos) << run.err;
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "._ovtmp"));
}

// Standard output ("-") and a FIFO get the body as it is, in order: no partial file beside them, no
// rename, and the FIFO is still a FIFO afterwards. A reader that goes away fails the download.
TEST(ExampleHost, OutputsThatAreNotRegularFilesAreWrittenAsTheyAre) {
    orvitest::TestServer server;
    const uint64_t size = 3 * 1024 * 1024 + 11;
    server.route("/x", [&](const orvitest::RecordedRequest &) { return orvitest::Response::bytes(size); });
    std::string want(static_cast<size_t>(size), '\0');
    orvitest::fillPattern(0, &want[0], want.size());
    orvitest::TempDir dir, data;

    const HostRun toStdout = runHost({"get", "--quiet", "--data-folder", data.path(), server.url("/x"), "-"});
    EXPECT_EQ(toStdout.code, 0) << toStdout.err;
    EXPECT_TRUE(toStdout.out == want) << toStdout.out.size() << " bytes on standard output";

    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) got.append(buffer, static_cast<size_t>(n));
        ::close(fd);
    });
    const HostRun toFifo = runHost({"get", "--quiet", "--data-folder", data.path(), server.url("/x"), fifo});
    reader.join();
    EXPECT_EQ(toFifo.code, 0) << toFifo.err;
    EXPECT_TRUE(got == want) << got.size() << " bytes through the FIFO";
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(fifo + "._ovtmp"));

    // The reader takes a little, then closes: the write fails, the host says so, the FIFO stays.
    std::thread shortReader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buffer[1024];
        (void)::read(fd, buffer, sizeof(buffer));
        ::close(fd);
    });
    const HostRun cut = runHost({"get", "--quiet", "--data-folder", data.path(), server.url("/x"), fifo});
    shortReader.join();
    EXPECT_EQ(cut.code, 1) << cut.err;
    EXPECT_NE(cut.err.find("cannot write to " + fifo), std::string::npos) << cut.err;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A download that fails leaves no FILE, and no partial file when nothing arrived; a redirect that was
// not followed is a failure too.
TEST(ExampleHost, AFailedDownloadLeavesNoFileBehind) {
    orvitest::TestServer server;
    server.route("/missing", [](const orvitest::RecordedRequest &) { return orvitest::Response::text(404, "gone"); });
    server.route("/moved", [](const orvitest::RecordedRequest &) {
        orvitest::Response response = orvitest::Response::text(302, "moved, with no Location");
        return response;
    });
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *path;
        int code;
        const char *says;
    } table[] = {
        {"404 without chunks", {"--no-chunked"}, "/missing", 3, "HTTP 404"},
        {"404 in chunks", {"--chunked"}, "/missing", 3, "HTTP 404"},
        {"302 not followed", {"--no-chunked"}, "/moved", 3, "HTTP 302"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        orvitest::TempDir dir, data;
        const std::string out = dir.path() + "/out";
        std::vector<std::string> args = {"get", "--quiet", "--data-folder", data.path()};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(server.url(row.path));
        args.push_back(out);
        const HostRun run = runHost(args);
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "FILE left behind";
        EXPECT_FALSE(std::filesystem::exists(out + "._ovtmp")) << "an empty partial file left behind";
    }
}

// A free loopback port that nothing listens on.
uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Common failures in plain words with the URL, the library's code and text kept after them.
TEST(ExampleHost, CommonFailuresReadAsAPersonWouldWriteThem) {
    orvitest::TestServer notHttp;
    notHttp.setDefault([](const orvitest::RecordedRequest &) {
        orvitest::Response response;
        response.raw = "SSH-2.0-OpenSSH_9.2\r\n";
        response.keepAlive = false;
        return response;
    });
    orvitest::TestServer tls(orvitest::TestServer::Tls::Valid);  // its authority is not trusted by the host
    tls.setDefault([](const orvitest::RecordedRequest &) { return orvitest::Response::text(200, "secret"); });
    const uint16_t port = closedPort();
    ASSERT_NE(port, 0);
    const struct {
        std::string url;
        const char *says;
    } table[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/x", "connection refused"},
        {notHttp.url("/x"), "not an HTTP server"},
        // A name with an empty label: the resolver refuses it without asking any server.
        {"http://a..b/x", "host not found"},
        {tls.url("/x"), "certificate not trusted"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.says);
        orvitest::TempDir dir, data;
        const HostRun run = runHost({"get", "--quiet", "--data-folder", data.path(), row.url, dir.path() + "/out"});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_NE(run.err.find(std::string("orvi_cli: ") + row.says + ": " + row.url + " (error "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("last error code = "), std::string::npos) << "the platform code is gone: " << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out._ovtmp"));
    }
}

// A server that accepts and never answers: "timed out" after the engine's time-out (30 s with one worker).
TEST(ExampleHost, ASilentServerReadsAsTimedOut) {
    orvitest::TestServer server;
    server.setDefault([](const orvitest::RecordedRequest &) {
        orvitest::Response response;
        response.silent = true;
        return response;
    });
    orvitest::TempDir dir, data;
    const std::string url = server.url("/x");
    const HostRun run = runHost({"get", "--quiet", "--workers", "1", "--no-chunked", "--data-folder", data.path(), url,
                                 dir.path() + "/out"},
                                false, std::chrono::seconds(120));
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("orvi_cli: timed out: " + url + " (error "), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out._ovtmp"));
}

class ExampleHostOnNginx : public ::testing::Test {
protected:
    void SetUp() override {
        nginx.slowRate = "512k";
        ASSERT_TRUE(nginx.start()) << "nginx is not installed (run scripts/setup.sh)";
    }
    std::vector<std::string> get(const std::string &path, const std::string &out) {
        return {"get", "--chunked", "--workers", "2", "--chunk-size", "1048576", "--data-folder", data.path(),
                nginx.url(path), dir.path() + "/" + out};
    }
    orvitest::NginxServer nginx;
    orvitest::TempDir dir, data;
};

// A chunked download of a missing file fails with the status line's status and reason, not only a code.
TEST_F(ExampleHostOnNginx, AChunkThatFailsWithAnHttpErrorIsReportedWithItsStatusAndReason) {
    const HostRun run = runHost(get("/missing.bin", "missing"));
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_NE(run.err.find("HTTP 404 Not Found"), std::string::npos) << run.err;
    const HostRun request = runHost({"request", "--quiet", nginx.url("/missing.bin")});
    EXPECT_EQ(request.code, 3) << request.err;
    EXPECT_NE(request.err.find("HTTP 404 Not Found"), std::string::npos) << request.err;
}

TEST_F(ExampleHostOnNginx, NoProgressBarWhenStandardErrorIsNotATerminal) {
    const std::string file = nginx.writeFile("small.bin", 3 * 1024 * 1024 + 7);
    const HostRun run = runHost(get("/small.bin", "small"));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ETA"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("orvi_cli: done"), std::string::npos) << run.err;
    EXPECT_TRUE(sameFile(file, dir.path() + "/small"));
}

// On a terminal: the bar with the total once the first answer gave it, the rate and the time left.
TEST_F(ExampleHostOnNginx, ProgressBarOnATerminalShowsTotalRateAndTimeLeft) {
    const std::string file = nginx.writeFile("slow.bin", 4 * 1024 * 1024);
    // Each 1 MiB chunk: nginx sends the first 512 KiB at once, the rest in a second; about two seconds.
    const HostRun run = runHost(get("/slow/slow.bin", "slow"), true);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("\r["), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/4.0 MiB"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("MiB/s"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ETA "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
    EXPECT_TRUE(sameFile(file, dir.path() + "/slow"));
}

}  // namespace

// With --cache a second download of an unchanged file reads its chunk ranges from the data folder.
TEST(ExampleHostCache, SecondDownloadWithTheCacheAsksOnlyForTheFirstChunk) {
    orvitest::NginxServer nginx;
    nginx.accessLog = true;
    ASSERT_TRUE(nginx.start()) << "nginx is not installed (run scripts/setup.sh)";
    orvitest::TempDir dir, data;
    const std::string file = nginx.writeFile("cached.bin", 3 * 1024 * 1024 + 7);
    const auto gets = [&nginx] {
        const std::string log = nginx.accessLogText();
        size_t n = 0;
        for (size_t at = log.find("GET /cached.bin"); at != std::string::npos; at = log.find("GET /cached.bin", at + 1)) ++n;
        return n;
    };
    for (const char *out : {"first", "second"}) {
        const HostRun run = runHost({"get", "--quiet", "--cache", "--chunked", "--workers", "2", "--chunk-size", "1048576",
                                     "--data-folder", data.path(), nginx.url("/cached.bin"), dir.path() + "/" + out});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(sameFile(file, dir.path() + "/" + out)) << out;
    }
    for (int i = 0; i < 20 && gets() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gets(), 5u);  // four chunks, then the first chunk only
}
