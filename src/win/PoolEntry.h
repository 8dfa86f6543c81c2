// One pooled WinHTTP connection to a host and port, shared by every request that talks to that server
// at the same time. Owned jointly by those requests (shared references); the pool only observes it.
// openRequest is called from worker threads; the last holder (worker or WinHTTP thread) destroys it.
#pragma once

#include <string>

#include "Mutex.h"
#include <windows.h>
#include <winhttp.h>

class PoolEntry {
public:
    // Takes over connection (may be null when connecting failed).
    PoolEntry(HINTERNET connection, const std::string &key);
    virtual ~PoolEntry();
    PoolEntry(const PoolEntry &) = delete;
    PoolEntry &operator=(const PoolEntry &) = delete;

    // A new request handle on the connection, or null with the last error set by WinHTTP.
    HINTERNET openRequest(const std::string &path, const std::string &verb, DWORD flags);

    HINTERNET getConnection() const { return _connection; }
    const std::string &getKey() const { return _key; }

private:
    // _lock serialises the opening of requests on the connection; a leaf lock apart from the log.
    Mutex _lock;
    HINTERNET _connection;  // written only at construction
    const std::string _key;
};
