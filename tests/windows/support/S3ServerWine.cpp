// The process side of S3Server for the Windows test programs under Wine: node and s3rver of the
// machine, started natively (NativeProcess.h) in a process group of their own, with the server's data
// and port file in a folder under $ORVI_WINE_UNIX_TMP. The group id is kept in s3.pgid until the
// group has ended, so that the caller can stop any group that a crashed test left behind.
#include "S3Server.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "NativeProcess.h"

namespace orvitest {

namespace {

std::string s3Dir() { return std::string(ORVI_SOURCE_DIR) + "/tests/support/s3"; }

std::string nodeBinary() {
    for (const char *candidate : {"/usr/bin/node", "/usr/local/bin/node"})
        if (existsNative(candidate)) return candidate;
    return std::string();
}

std::string readAll(const std::string &windowsPath) {
    std::ifstream in(windowsPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, 4096);
}

// The folder of a started server: its data folder's parent.
std::string folderOf(const std::string &dataDir) { return dataDir.substr(2, dataDir.size() - 2 - 5); }

}  // namespace

bool S3Server::installed() {
    return existsNative(s3Dir() + "/node_modules/s3rver/package.json") && !nodeBinary().empty();
}

bool S3Server::start() {
    if (pid_ > 0) return true;
    failure_.clear();
    if (!installed()) {
        failure_ = "s3rver is not installed (run scripts/setup.sh: node and npm install it under " + s3Dir() + ")";
        return false;
    }
    const std::string dir = makeNativeFolder("orvi-s3-");
    std::error_code ec;
    if (dir.empty() || !std::filesystem::create_directories(onZ(dir + "/data"), ec)) {
        failure_ = "no folder for the server";
        return false;
    }
    dataDir_ = onZ(dir + "/data");
    // serve.js stops when its standard input ends: a sleeping writer keeps it open.
    std::string command = "cd " + dir + " && exec setsid sh -c 'echo $$ > s3.pgid; sleep 100000 | " +
                          nodeBinary() + " " + s3Dir() + "/serve.js " + dir + "/data";
    for (const auto &bucket : buckets_) command += " " + bucket;
    command += " > port.txt 2> s3rver.log; rm -f s3.pgid' < /dev/null > /dev/null 2>&1";
    if (!runNative(command)) {
        failure_ = "cannot start node";
        stop();
        return false;
    }
    pid_ = 1;  // running; the group id is in s3.pgid
    std::string line;
    const bool reported = waitUntil(
        [&] {
            line = readAll(onZ(dir + "/port.txt"));
            return line.find('\n') != std::string::npos;
        },
        30000);
    unsigned port = 0;
    if (!reported || line.compare(0, 5, "PORT ") != 0 ||
        (port = static_cast<unsigned>(std::strtoul(line.c_str() + 5, nullptr, 10))) == 0 || port > 65535) {
        const std::string log = readAll(onZ(dir + "/s3rver.log"));
        failure_ = "s3rver did not start: " + (log.empty() ? std::string("no port reported") : log);
        stop();
        return false;
    }
    port_ = static_cast<uint16_t>(port);
    // The server listens before it reports the port; make sure it answers and has the buckets.
    const bool ready = waitUntil(
        [&] {
            HttpExchange probe = httpExchange(port_, "GET", "/", std::string(), HeaderPairs(), 5);
            bool all = probe.ok && probe.status == 200;
            for (const auto &b : buckets_) all = all && probe.body.find("<Name>" + b + "</Name>") != std::string::npos;
            return all;
        },
        30000);
    if (ready) return true;
    failure_ = "s3rver did not answer on port " + std::to_string(port_);
    stop();
    return false;
}

void S3Server::stop() {
    if (dataDir_.empty()) return;
    const std::string dir = folderOf(dataDir_);
    const std::string group = dir + "/s3.pgid";
    if (pid_ > 0 && existsNative(group)) {
        runNative("kill -TERM -$(cat " + group + ") 2>/dev/null");
        if (!waitUntil([&] { return !existsNative(group); }, 5000)) {
            runNative("kill -KILL -$(cat " + group + ") 2>/dev/null; rm -f " + group);
            waitUntil([&] { return !existsNative(group); }, 2000);
        }
    }
    pid_ = -1;
    port_ = 0;
    std::error_code ignored;  // best effort: the caller removes the base folder afterwards
    std::filesystem::remove_all(onZ(dir), ignored);
    dataDir_.clear();
}

}  // namespace orvitest
