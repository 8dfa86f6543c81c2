// A real nginx (Debian's nginx-light) on 127.0.0.1 for end-to-end suites and benchmarks: its own
// configuration, document root, logs and temp folders in a fresh temporary folder, a free port,
// started as a child process and stopped (and the folder removed) by stop() or the destructor.
//
//   orvitest::NginxServer nginx;               // options before start()
//   nginx.slowRate = "1m";                     // per-connection cap of the /slow/ location
//   ASSERT_TRUE(nginx.start());
//   nginx.writeFile("data.bin", size);         // patternByte content (TestServer.h)
//   ... nginx.url("/data.bin"), nginx.url("/slow/data.bin") ...
#pragma once

#include <cstdint>
#include <string>

namespace orvitest {

class NginxServer {
public:
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // nginx's limit_rate for every location ("" none) and for /slow/ (which serves the same root).
    std::string rate;
    std::string slowRate = "1m";
    unsigned workerProcesses = 2;
    // Logs each request as: method URI "Range header" status bytes-sent, to accessLogPath().
    bool accessLog = false;
    std::string accessLogPath() const { return _dir + "/logs/access.log"; }
    // Configuration text placed inside the server block (more locations).
    std::string extraServerConfig;

    // false when nginx is missing or did not answer within a few seconds.
    bool start();
    void stop();
    bool running() const { return _pid > 0; }

    uint16_t port() const { return _port; }
    std::string url(const std::string &path) const;  // http://127.0.0.1:port + path
    const std::string &root() const { return _root; }
    const std::string &folder() const { return _dir; }
    // The access log's lines so far (nginx writes each line when its request ends).
    std::string accessLogText() const;
    // Writes size bytes of the test pattern from offset 0 under the root; returns the full path.
    std::string writeFile(const std::string &name, uint64_t size);

    // nginx's executable, or "" when not installed.
    static std::string binary();

private:
    std::string _dir, _root;
    uint16_t _port = 0;
    int _pid = -1;
};

}  // namespace orvitest
