/*
 * Shares one WinHTTP connection among concurrent requests to the same host and port. A lookup
 * builds a text key and, under the lock, either revives the weak reference stored there or
 * connects and stores a new one. Callers must keep the returned pointer, since the map alone
 * doesn't keep an entry alive.
 */
#include "ConnectionPool.h"

#include <boost/numeric/conversion/cast.hpp>

#include "OrviLog.h"
#include "PoolEntry.h"
#include "WinORVIUtils.h"

ConnectionPool::ConnectionPool(HINTERNET session) : _session(session) {}

// Entries still held by requests live on until those release them.
ConnectionPool::~ConnectionPool() = default;

std::string ConnectionPool::makeKey(const std::string &host, unsigned port) {
    return host + ":" + std::to_string(port);
}

std::shared_ptr<PoolEntry> ConnectionPool::getPoolEntry(const std::string &host, unsigned port) {
    const std::string key = makeKey(host, port);
    ScopedLock guard(_lock);
    auto it = _entries.find(key);
    if (it != _entries.end()) {
        // lock() yields null once the last holder is gone; the expired element is then dropped and
        // a fresh connection made.
        if (std::shared_ptr<PoolEntry> entry = it->second.lock()) return entry;
        _entries.erase(it);
    }
    return createNewPoolEntry(host, port, key);
}

std::shared_ptr<PoolEntry> ConnectionPool::createNewPoolEntry(const std::string &host, unsigned port,
                                                              const std::string &key) {
    ORVI_ASSERT_HELD(_lock);
    // Converted before connecting, so a port that is out of range throws with no handle opened and
    // no map element added.
    const INTERNET_PORT narrowPort = boost::numeric_cast<INTERNET_PORT>(port);
    WideString wideHost;
    WinORVIUtils::wideStringfromUT8String(host, wideHost);
    HINTERNET connection = WinHttpConnect(_session, wideHost.c_str(), narrowPort, 0);
    if (!connection && orviLogEnabled(ORVI_LOG_ERROR)) {
        const std::string text =
            WinORVIUtils::getErrorString("Failed to connect Pool Entry to: " + key, GetLastError());
        orviLog("ConnectionPool::createNewPoolEntry", __FILE__, __LINE__, ORVI_LOG_ERROR, "%s", text.c_str());
    }
    // A failed connect also gets an entry, with a null connection, and later callers share it for
    // as long as someone holds it.
    auto entry = std::make_shared<PoolEntry>(connection, key);
    _entries[key] = entry;
    return entry;
}

size_t ConnectionPool::size() {
    ScopedLock guard(_lock);
    return _entries.size();
}
