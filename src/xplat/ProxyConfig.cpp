/*
 * Holds one set of proxy settings, with each setter and getter working under the same lock.
 * Strings are handed out as copies, so a reader's value stays valid while another thread replaces
 * the setting. The setters that refuse an empty value do so before locking, and leave the earlier
 * values in place.
 */
#include "ProxyConfig.h"

#include "OrviClock.h"
#include "OrviLog.h"

ProxyConfig::ProxyConfig() : _clock(defaultOrviClock()) {}

void ProxyConfig::setClock(OrviClock *clock) {
    ScopedLock guard(_lock);
    _clock = clock ? clock : defaultOrviClock();
}

ProxyConfig::~ProxyConfig() = default;

bool ProxyConfig::setServerLists(const std::string &servers, const std::string &bypass) {
    if (servers.empty()) {
        ORVI_LOG(ORVI_LOG_WARN, "ProxyConfig::setServerLists", "Empty server list specified for manual proxy");
        return false;
    }
    ScopedLock guard(_lock);
    _servers = servers;
    _bypass = bypass;
    return true;
}

bool ProxyConfig::setCredentials(const std::string &userName, const std::string &password) {
    if (userName.empty()) {
        ORVI_LOG(ORVI_LOG_WARN, "ProxyConfig::setCredentials", "Empty username specified for secure manual proxy");
        return false;
    }
    ScopedLock guard(_lock);
    // Name and password change under one lock, so getCredentials cannot pair a new name with an
    // old password.
    _userName = userName;
    _password = password;
    return true;
}

void ProxyConfig::setUseCredentials(bool use) {
    ScopedLock guard(_lock);
    _useCredentials = use;
}

void ProxyConfig::setAutoDetectEnabled(bool enabled) {
    ScopedLock guard(_lock);
    _autoDetectEnabled = enabled;
    // Disabling again while already disabled restarts the retry interval.
    if (!enabled) _autoDetectDisabledAtMs = _clock->currentTimeMillis();
}

// The stored flag stays false after the interval; the answer is worked out anew on each call.
// Disabled at 1,000,000 ms, detection reads as off at 1,299,999 and on from 1,300,000.
bool ProxyConfig::isAutoDetectEnabled() const {
    ScopedLock guard(_lock);
    if (_autoDetectEnabled) return true;
    // A clock set back counts as the interval having passed.
    const uint64_t now = _clock->currentTimeMillis();
    return now < _autoDetectDisabledAtMs || now - _autoDetectDisabledAtMs >= kAutoDetectRetryMs;
}

bool ProxyConfig::isUseCredentials() const {
    ScopedLock guard(_lock);
    return _useCredentials;
}

std::string ProxyConfig::getServers() const {
    ScopedLock guard(_lock);
    return _servers;
}

std::string ProxyConfig::getBypass() const {
    ScopedLock guard(_lock);
    return _bypass;
}

std::string ProxyConfig::getUserName() const {
    ScopedLock guard(_lock);
    return _userName;
}

std::string ProxyConfig::getPassword() const {
    ScopedLock guard(_lock);
    return _password;
}

bool ProxyConfig::hasCredentials() const {
    ScopedLock guard(_lock);
    return _useCredentials && !_userName.empty();
}

void ProxyConfig::getCredentials(std::map<std::string, std::string> &credentials) const {
    ScopedLock guard(_lock);
    // Overwrites an entry with the same user name and leaves the map's other entries alone.
    if (!_userName.empty()) credentials[_userName] = _password;
}
