/*
 * Holds a WinHTTP connection handle, opens request handles on it under a lock, and closes it on
 * destruction.
 */
#include "PoolEntry.h"

#include "WinORVIUtils.h"

PoolEntry::PoolEntry(HINTERNET connection, const std::string &key) : _connection(connection), _key(key) {}

PoolEntry::~PoolEntry() {
    // Failures to close are not reported: nothing is left to act on them.
    if (_connection) WinHttpCloseHandle(_connection);
}

HINTERNET PoolEntry::openRequest(const std::string &path, const std::string &verb, DWORD flags) {
    WideString widePath;
    WideString wideVerb;
    WinORVIUtils::wideStringfromUT8String(path, widePath);
    WinORVIUtils::wideStringfromUT8String(verb, wideVerb);
    // Taken after the conversions, so the lock covers just the WinHTTP call and other threads do
    // not wait for string work.
    ScopedLock guard(_lock);
    return WinHttpOpenRequest(_connection, wideVerb.c_str(), widePath.c_str(), TEXT("HTTP/1.1"), WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
}
