// The engine's proxy settings: the host's proxy credentials, the switch that allows automatic proxy
// detection, and (in temporary copies made by a request) a manual server list with its bypass list.
// Owned by the engine for its whole life; read by requests on worker threads and written by host threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Mutex.h"

class OrviClock;

class ProxyConfig {
public:
    ProxyConfig();
    virtual ~ProxyConfig();
    ProxyConfig(const ProxyConfig &) = delete;
    ProxyConfig &operator=(const ProxyConfig &) = delete;

    // An empty server list logs, changes nothing and returns false.
    bool setServerLists(const std::string &servers, const std::string &bypass);
    // An empty user name logs, changes nothing and returns false.
    bool setCredentials(const std::string &userName, const std::string &password);
    void setUseCredentials(bool use);
    // Disabling records the time: the switch turns itself on again after kAutoDetectRetryMs, so one
    // failed detection does not rule detection out for the engine's whole life.
    void setAutoDetectEnabled(bool enabled);

    bool isAutoDetectEnabled() const;
    static const uint64_t kAutoDetectRetryMs = 5 * 60 * 1000;
    // Test seam: the clock the retry interval is measured with (never NULL; the default is the system clock).
    void setClock(OrviClock *clock);
    bool isUseCredentials() const;
    std::string getServers() const;
    std::string getBypass() const;
    std::string getUserName() const;
    std::string getPassword() const;

    // Credentials count as present when use credentials is set and the user name is not empty.
    bool hasCredentials() const;
    // Adds the entry user name -> password when the user name is not empty (whatever the flag).
    void getCredentials(std::map<std::string, std::string> &credentials) const;

    // For callers that read several fields as one snapshot. A leaf lock apart from the log.
    Mutex &lock() const { return _lock; }

private:
    // _lock guards every field below; only the log lock is taken while it is held.
    mutable Mutex _lock;
    std::string _servers;
    std::string _bypass;
    std::string _userName;
    std::string _password;
    bool _useCredentials = false;
    bool _autoDetectEnabled = true;
    uint64_t _autoDetectDisabledAtMs = 0;
    OrviClock *_clock;
};
