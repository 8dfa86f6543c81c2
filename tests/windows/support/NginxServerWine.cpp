// NginxServer for the Windows test programs under Wine: the machine's own nginx, started as a
// native process (NativeProcess.h) with its folder under $ORVI_WINE_UNIX_TMP, so that the caller can
// stop any that a crashed test left behind. Stopped with "kill" on the pid file.
#include "NginxServer.h"

#include <windows.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "NativeProcess.h"
#include "TestServer.h"

namespace orvitest {

namespace {

using tcp = boost::asio::ip::tcp;

// Binding to port 0 makes the system choose an unused port, which is read back from the socket.
// The acceptor closes on return, so the number is only a likely free port, not a reservation. Any
// failure gives 0.
uint16_t pickFreePort() {
    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), ec);
    return ec ? 0 : a.local_endpoint(ec).port();
}

// A completed TCP connect is enough: no request is sent, so this shows that something listens on
// the port, not that a page can be served.
bool answers(uint16_t port) {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

}  // namespace

NginxServer::NginxServer() {}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::binary() {
    for (const char *candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (existsNative(candidate)) return candidate;
    return std::string();
}

std::string NginxServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

bool NginxServer::start() {
    const std::string bin = binary();
    if (bin.empty()) return false;
    if (_dir.empty()) {
        const std::string dir = makeNativeFolder("orvi-nginx-");
        if (dir.empty()) return false;
        std::error_code ec;
        for (const char *sub : {"/www", "/logs", "/tmp"}) std::filesystem::create_directories(onZ(dir + sub), ec);
        if (ec) return false;
        // The same folder is kept in two forms: _dir is the Unix path for nginx and the shell,
        // _root the Z: path for file calls of this Windows program.
        _dir = dir;
        _root = onZ(dir + "/www");
    }
    const std::string unixRoot = _dir + "/www";
    for (int attempt = 0; attempt < 3; ++attempt) {
        _port = pickFreePort();
        const std::string conf = _dir + "/nginx.conf";
        {
            // The inner block closes the stream, so the whole configuration is on disk before
            // nginx reads it.
            std::ofstream f(onZ(conf), std::ios::binary | std::ios::trunc);
            const std::string rateLine = rate.empty() ? std::string() : "    limit_rate " + rate + ";\n";
            // extraServerConfig comes last inside the server block, whose closing brace follows
            // it. It may therefore close that block and open further ones, provided it leaves the
            // last one open. Under /slow/ the same files are served at slowRate: /slow/a.bin reads
            // www/a.bin.
            f << "daemon off;\nworker_processes " << workerProcesses << ";\npid " << _dir << "/nginx.pid;\n"
              << "error_log " << _dir << "/logs/error.log;\n"
              << "events { worker_connections 1024; }\n"
              << "http {\n"
              << (accessLog ? "  log_format ranges '$request_method $uri \"$http_range\" $status $body_bytes_sent';\n"
                              "  access_log " + _dir + "/logs/access.log ranges;\n"
                            : std::string("  access_log off;\n"))
              << "  client_body_temp_path " << _dir << "/tmp;\n  proxy_temp_path " << _dir << "/tmp;\n"
              << "  fastcgi_temp_path " << _dir << "/tmp;\n  uwsgi_temp_path " << _dir << "/tmp;\n"
              << "  scgi_temp_path " << _dir << "/tmp;\n"
              << "  sendfile on;\n  keepalive_requests 100000;\n"
              << "  server {\n    listen 127.0.0.1:" << _port << ";\n    root " << unixRoot << ";\n" << rateLine
              << "    location /slow/ {\n      alias " << unixRoot << "/;\n      limit_rate " << slowRate << ";\n    }\n"
              << extraServerConfig << "\n  }\n}\n";
        }
        // nginx's workers may run as another user: the folders must be readable by them.
        if (!runNative("chmod -R a+rX " + _dir + "; exec " + bin + " -c " + conf + " -p " + _dir +
                       " >/dev/null 2>&1"))
            return false;
        // Set before the wait, because stop() sends signals only while _pid is positive.
        _pid = 1;  // running; the real id is in the pid file
        if (waitUntil([&] { return answers(_port); }, 5000)) return true;
        stop();
        if (_dir.empty()) return false;
    }
    return false;
}

// The folder is removed even if nginx never ran. A second call finds _dir empty and does nothing.
void NginxServer::stop() {
    if (_pid > 0 && !_dir.empty()) {
        const std::string pidFile = _dir + "/nginx.pid";
        runNative("kill -TERM $(cat " + pidFile + ") 2>/dev/null");
        // nginx removes its pid file as it exits.
        if (!waitUntil([&] { return !existsNative(pidFile); }, 5000)) {
            // A killed nginx cannot remove its pid file, so the shell does it; otherwise the wait
            // below would run its full 2 seconds.
            runNative("kill -KILL $(cat " + pidFile + ") 2>/dev/null; rm -f " + pidFile);
            waitUntil([&] { return !existsNative(pidFile); }, 2000);
        }
        _pid = -1;
    }
    if (!_dir.empty()) {
        std::error_code ignored;  // a folder that is already gone is fine
        std::filesystem::remove_all(onZ(_dir), ignored);
        _dir.clear();
        _root.clear();
    }
}

// A log that cannot be opened reads as empty text. stop() deletes the logs with the folder, so
// read them before it.
std::string NginxServer::accessLogText() const {
    std::ifstream in(onZ(accessLogPath()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Needs a successful start(), which sets _root. The pattern depends on the offset in the file, not
// in the block: 2.5 MiB is written as blocks at 0, 1 MiB and 2 MiB, the last one half full. Size 0
// leaves an empty file.
std::string NginxServer::writeFile(const std::string &name, uint64_t size) {
    const std::string path = _root + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (uint64_t at = 0; at < size;) {
        // The minimum is taken in 64 bits before the cast, so a size beyond the range of size_t is
        // not cut off.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        fillPattern(at, block.data(), n);
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
    return path;
}

}  // namespace orvitest
