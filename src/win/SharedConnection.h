// The engine's asynchronous WinHTTP session and its per-host connection pool. One per engine, built when
// the engine is created and deleted after its scheduler. getPoolEntry is called from worker threads;
// getSession from worker threads (set-up, proxy discovery).
#pragma once

#include <memory>
#include <string>

#include <windows.h>
#include <winhttp.h>

class ConnectionPool;
class PoolEntry;

class SharedConnection {
public:
    SharedConnection();
    ~SharedConnection();
    SharedConnection(const SharedConnection &) = delete;
    SharedConnection &operator=(const SharedConnection &) = delete;

    // Always an entry; its connection handle is null when connecting failed. A port above 65535 throws
    // boost::numeric::positive_overflow (the request's exception handling turns that into an error).
    std::shared_ptr<PoolEntry> getPoolEntry(const std::string &host, unsigned port);
    // Null when WinHttpOpen failed.
    HINTERNET getSession() const { return _session; }
    ConnectionPool *getPool() const { return _pool; }

    // Allowed TLS versions on the session; false (logged) when the option was refused.
    bool configureSecureProtocols();

private:
    HINTERNET _session = nullptr;
    ConnectionPool *_pool = nullptr;  // owned
};
