// The per-host connection pool of an engine's WinHTTP session: one connection per host and port, handed
// to all requests that use that server at the same time. Owned by SharedConnection; getPoolEntry is
// called from worker threads. The pool holds its entries weakly: the last request releases a connection.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Mutex.h"
#include <windows.h>
#include <winhttp.h>

class PoolEntry;

class ConnectionPool {
public:
    // session is not owned.
    explicit ConnectionPool(HINTERNET session);
    virtual ~ConnectionPool();
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    // The live entry for host and port, or a new one (connecting under the pool lock, so two requests to
    // a new server never open two connections). A port above 65535 throws boost::numeric::positive_overflow.
    std::shared_ptr<PoolEntry> getPoolEntry(const std::string &host, unsigned port);

    // host, ":" and the port in decimal; the host text is taken exactly as given (case matters).
    static std::string makeKey(const std::string &host, unsigned port);

    // Number of map elements, live or expired (for tests).
    size_t size();

private:
    // Called with _lock held.
    std::shared_ptr<PoolEntry> createNewPoolEntry(const std::string &host, unsigned port, const std::string &key);

    HINTERNET _session;
    // _lock guards _entries; the log lock is the only lock taken under it (connect failures). No entry
    // lock is taken while it is held.
    Mutex _lock;
    std::map<std::string, std::weak_ptr<PoolEntry>> _entries;
};
