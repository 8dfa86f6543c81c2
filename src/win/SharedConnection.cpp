/*
 * Opens an asynchronous WinHTTP session, sets its TLS versions and builds a connection pool on it,
 * to which lookups by host and port are passed on. The session comes first because the pool
 * receives its handle on construction. A failed open is logged and does not stop construction.
 */
#include "SharedConnection.h"

#include "ConnectionPool.h"
#include "OrviLog.h"
#include "PoolEntry.h"
#include "WinORVIUtils.h"

SharedConnection::SharedConnection() {
    // The async flag makes requests under this session report through status callbacks instead of
    // blocking the calling thread.
    _session = WinHttpOpen(TEXT("WinORVI Lib/1.1"), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!_session && orviLogEnabled(ORVI_LOG_CRITICAL)) {
        const std::string text =
            WinORVIUtils::getErrorString("SharedConnection - Failed to open WinHTTP Session", GetLastError());
        orviLog("SharedConnection::SharedConnection", __FILE__, __LINE__, ORVI_LOG_CRITICAL, "%s", text.c_str());
    }
    // Runs on a null session too; that call fails and is logged.
    configureSecureProtocols();
    _pool = new ConnectionPool(_session);
}

SharedConnection::~SharedConnection() {
    if (_session) {
        // Closed before the pool is deleted, so the pool's destructor must not use the session
        // handle it was given.
        WinHttpCloseHandle(_session);
        _session = nullptr;
    }
    delete _pool;
    _pool = nullptr;
}

bool SharedConnection::configureSecureProtocols() {
    // The option takes the complete set as a mask, so a version left out here is switched off for
    // the session.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (WinHttpSetOption(_session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) return true;
    if (orviLogEnabled(ORVI_LOG_ERROR)) {
        const std::string text = WinORVIUtils::getErrorString("Failed to Configure Secure Protocols", GetLastError());
        orviLog("SharedConnection::configureSecureProtocols", __FILE__, __LINE__, ORVI_LOG_ERROR, "%s", text.c_str());
    }
    return false;
}

std::shared_ptr<PoolEntry> SharedConnection::getPoolEntry(const std::string &host, unsigned port) {
    return _pool->getPoolEntry(host, port);
}
