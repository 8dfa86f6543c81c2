/*
 * Runs nginx as a child process out of a temporary folder that holds its configuration, logs and
 * served files. Starting creates the folder once, then picks a port, writes a configuration for it
 * and forks, repeating these steps with another port if nginx does not come up. Files can be
 * written only between a start and the next stop, because the root path is set by the first and
 * cleared by the second. Stopping reaps the child before it deletes the folder, so nginx is no
 * longer using the files.
 */
#include "NginxServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "TestServer.h"

namespace orvitest {

namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before nginx binds, so another process can take the port in between; start()
// covers that by trying again. Answers 0 on failure.
uint16_t pickFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

NginxServer::NginxServer() {}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::binary() {
    for (const char *candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return std::string();
}

std::string NginxServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

bool NginxServer::start() {
    const std::string bin = binary();
    if (bin.empty()) return false;
    // A folder left by a failed start is reused by the next one; only stop() clears the path.
    if (_dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvi-nginx-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) return false;
        _dir = buffer.data();
        // nginx's workers may run as another user: the root must be readable by them.
        ::chmod(_dir.c_str(), 0755);
        _root = _dir + "/www";
        for (const char *sub : {"/www", "/logs", "/tmp"}) {
            ::mkdir((_dir + sub).c_str(), 0755);
        }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        _port = pickFreePort();
        const std::string conf = _dir + "/nginx.conf";
        {
            // The inner block ends the stream's life before the fork, so the configuration is
            // flushed to disk when nginx reads it.
            std::ofstream f(conf);
            const std::string rateLine = rate.empty() ? std::string() : "    limit_rate " + rate + ";\n";
            // With "daemon off" nginx stays in the forked process, so the pid from fork is the
            // master's, which the port check and the signals rely on. The limit_rate inside /slow/
            // overrides the server-wide one, and its alias maps /slow/data.bin to data.bin in the
            // root.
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
              << "  server {\n    listen 127.0.0.1:" << _port << ";\n    root " << _root << ";\n" << rateLine
              << "    location /slow/ {\n      alias " << _root << "/;\n      limit_rate " << slowRate << ";\n    }\n"
              << extraServerConfig << "\n  }\n}\n";
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), "-p", _dir.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return false;
        _pid = pid;
        // Polls 100 times at 50 ms, so one attempt waits about 5 seconds for the port.
        for (int i = 0; i < 100; ++i) {
            // The master holds the listening socket; a port another server took makes nginx exit.
            if (processListensOn(_pid, _port)) return true;
            int status = 0;
            // nginx has exited and is now reaped; clearing the pid skips the kill below and lets
            // the next attempt pick a new port.
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Still alive but not listening: it must be ended and reaped here, or the next attempt
        // would overwrite its pid.
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }
    return false;
}

void NginxServer::stop() {
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        int status = 0;
        // Allows about 5 seconds for an orderly exit before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }
    if (!_dir.empty()) {
        std::error_code ignored;  // a folder that is already gone is fine
        std::filesystem::remove_all(_dir, ignored);
        _dir.clear();
        _root.clear();
    }
}

std::string NginxServer::accessLogText() const {
    // A log that does not exist yet reads as an empty string.
    std::ifstream in(accessLogPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string NginxServer::writeFile(const std::string &name, uint64_t size) {
    const std::string path = _root + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    // Writes blocks of at most 1 MiB: a size of 2,500,000 gives 1,048,576 twice and then 402,848.
    // The pattern is asked for by file offset, so the content does not depend on the block size. A
    // size of 0 leaves an empty file.
    for (uint64_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
        fillPattern(at, block.data(), n);
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
    out.close();
    ::chmod(path.c_str(), 0644);
    return path;
}

}  // namespace orvitest
