// Engine construction and destruction in their fixed order, the register operations,
// the accessors and the engine controls.
#include "OrviEngineImpl.h"

#include <climits>
#include <stdexcept>

#include "HttpGetCache.h"
#include "ORVIAdaptiveStrategy.h"
#include "ORVIFixedThreadsStrategy.h"
#include "ORVIStatsAggregatorImpl.h"
#include "OrviConfig.h"
#include "OrviLog.h"
#include "ProxyConfig.h"
#include "SqliteResumeCache.h"
#include "SharedConnection.h"
#include "SqliteBackedCache.h"
#include "WinORVIUtils.h"
#include "WorkSchedulerImpl.h"

OrviEngineImpl::OrviEngineImpl(const orvi_config *config) : _callbacks(new orvi_callbacks()) {
    _config = normaliseConfig(nullptr);
    try {
        _stats.reset(new ORVIStatsAggregatorImpl());
        _proxyConfig.reset(new ProxyConfig());
        _config = normaliseConfig(config);
        _sharedConnection.reset(new SharedConnection());
        if (_config.adaptiveStrategy != 0) {
            _strategy.reset(new ORVIAdaptiveStrategy(&_config, _stats.get()));
        } else {
            _strategy.reset(new ORVIFixedThreadsStrategy(&_config, _stats.get()));
        }
        const std::string requested = _config.dataFolder != nullptr ? std::string(_config.dataFolder) : std::string();
        _dataFolder = getAppDataFolder(requested);
        if (!requested.empty() && _dataFolder.empty()) {
            // The host's folder cannot be used: the engine is refused rather than kept elsewhere.
            ORVI_LOG(ORVI_LOG_ERROR, "OrviEngineImpl::OrviEngineImpl", "The data folder %s cannot be created",
                     requested.c_str());
            throw std::runtime_error("data folder");
        }
        if (!_dataFolder.empty()) {
            orviInitLog(_dataFolder.c_str());
            _logReferenceTaken = true;
        }
        createHttpGetCache();
        initialiseAndReturnResumeCache();
        _scheduler.reset(new WorkSchedulerImpl(_strategy.get(), &_config, _callbacks.get()));
    } catch (...) {
        teardown();
        throw;
    }
}

// After a completed shutdown this second teardown finds empty pointers and a cleared log flag.
// _callbacks is not reset there, so it lives until the members are destroyed, after the scheduler
// has gone.
OrviEngineImpl::~OrviEngineImpl() {
    try {
        teardown();
    } catch (...) {
        // a destructor lets nothing out; orviDestroy reports teardown failures through shutdown
    }
}

// Afterwards _scheduler and _strategy are null, so operations that use them, such as cancel or
// getDefaultTimeout, must not be called any more.
void OrviEngineImpl::shutdown() { teardown(); }

void OrviEngineImpl::stopScheduler() {
    // The pointer stays set while the scheduler's destructor waits for its workers: a callback that
    // calls into the engine meanwhile meets a scheduler that is shutting down (it accepts nothing
    // and finds nothing), never a null or freed one.
    if (!_scheduler) return;
    delete _scheduler.get();
    _scheduler.release();
}

void OrviEngineImpl::teardown() {
    // Every step is safe to repeat: a teardown that threw part-way is finished by the destructor.
    // The scheduler goes first: it stops accepting, cancels what is queued or parked and waits for
    // the pool's callbacks, so no worker uses the engine afterwards.
    stopScheduler();
    freeConfigDataFolder(_config);
    if (_logReferenceTaken) {
        _logReferenceTaken = false;
        orviReleaseLog();
    }
    _dataFolder.clear();
    _strategy.reset();
    _sharedConnection.reset();
    _proxyConfig.reset();
    _stats.reset();
    _resumeCache.reset();
    _httpGetCache.reset();
}

// Needs _config and _dataFolder already settled. The 8ull factor makes the last argument a 64-bit
// product: a chunk size of 1,073,741,824 gives 8,589,934,592, which 32 bits could not hold.
void OrviEngineImpl::createHttpGetCache() {
    _httpGetCache.reset();
    // Only the value 1 enables the cache; other non-zero values leave it absent.
    if (_config.httpGetCacheEnabled != 1 || _dataFolder.empty()) return;
    // Kept whether or not its database opened: a cache without one answers every call as such.
    _httpGetCache.reset(new SqliteBackedCache(httpGetCachePath(_dataFolder), _config.httpGetCacheMaxBytes,
                                              8ull * _config.chunkSize));
}

// "data" gives "data/orviDB.sqlite", while "data/" gives the same path without a doubled
// separator. An empty folder counts as separated, which avoids calling back() on an empty string
// and yields the bare file name.
std::string httpGetCachePath(const std::string &dataFolder) {
    // A folder given without a final separator still holds the file.
    const char last = dataFolder.empty() ? '/' : dataFolder.back();
    const bool separated = last == '/' || last == '\\';
    return dataFolder + (separated ? "" : "/") + "orviDB.sqlite";
}

void OrviEngineImpl::initialiseAndReturnResumeCache() {
    _resumeCache.reset();
    if (!_dataFolder.empty()) {
        std::unique_ptr<SqliteResumeCache> store(new SqliteResumeCache(_dataFolder.c_str()));
        // The store is published only once its database is open, so a non-null getResumeCache()
        // means a usable one. A store that failed to open is destroyed with the local pointer.
        if (store->isOpen()) {
            _resumeCache = std::move(store);
            ORVI_LOG(ORVI_LOG_INFO, "OrviEngineImpl::initialiseAndReturnResumeCache", "Initialize upload cache pointer success");
            return;
        }
    }
    ORVI_LOG(ORVI_LOG_INFO, "OrviEngineImpl::initialiseAndReturnResumeCache", "Initialize resume cache pointer failure");
}

unsigned OrviEngineImpl::getDefaultTimeout() {
    const uint64_t target = _strategy->getTargetWorkerCount();
    const uint64_t maximum = _strategy->getMaxWorkerCount();
    // Saturates: a target above the maximum adds nothing, and the sum never wraps.
    const uint64_t spare = maximum > target ? maximum - target : 0;
    // Adds 30 seconds for each worker between target and maximum. With a base of 60, a target of 4
    // and a maximum of 8, the result is 60 + 30 * 4 = 180.
    const uint64_t seconds = static_cast<uint64_t>(_config.timeoutBaseSeconds) + 30u * spare;
    return seconds > UINT_MAX ? UINT_MAX : static_cast<unsigned>(seconds);
}

// Generates one register operation per use. Storing null removes a callback, and for one of the
// four required callbacks checkRequiredCallbacks then fails.
#define ORVI_STORE(op, slot, type)                      \
    orvi_error OrviEngineImpl::op(type cb) {            \
        _callbacks->slot.store(cb);                     \
        return ORVI_SUCCESS;                            \
    }
ORVI_STORE(registerResponseBodyCallback, responseBodyCallback, responseBodyCallback)
ORVI_STORE(registerErrorCallback, errorCallback, errorCallback)
ORVI_STORE(registerCompletionCallback, completionCallback, completionCallback)
ORVI_STORE(registerStatusLineCallback, statusLineCallback, statusLineCallback)
ORVI_STORE(registerCancellationCallback, cancellationCallback, cancellationCallback)
ORVI_STORE(registerPausedCallback, pausedCallback, pausedCallback)
ORVI_STORE(registerProgressCallback, progressCallback, progressCallback)
ORVI_STORE(registerAddHeaderCallback, requestHeaderCallback, requestHeaderCallback)
ORVI_STORE(registerAddParametersCallback, addParametersCallback, addParametersCallback)
ORVI_STORE(registerResponseHeaderCallback, responseHeaderCallback, responseHeaderCallback)
ORVI_STORE(registerMonitorCallback, monitorCallback, monitorCallback)
ORVI_STORE(registerSSLCertificatePolicyCallback, sslCertificatePolicyCallback, sslCertificatePolicyCallback)
ORVI_STORE(registerSetTimeoutCallback, setTimeoutCallback, setTimeoutCallback)
ORVI_STORE(registerAddChunkHeaderCallback, addChunkHeaderCallback, addChunkHeaderCallback)
ORVI_STORE(registerChunkErrorRetryCallback, chunkErrorRetryCallback, chunkErrorRetryCallback)
ORVI_STORE(registerSetServerTypeCallback, setServerTypeCallback, setServerTypeCallback)
#undef ORVI_STORE

orvi_error OrviEngineImpl::registerRequestBodyCallback(requestBodyCallback cb,
                                                       requestBodyContentLengthCallback lengthCb) {
    // The pair is written in two separate stores, so register it before starting an upload from
    // memory that relies on it.
    _callbacks->requestBodyCallback.store(cb);
    _callbacks->requestBodyContentLengthCallback.store(lengthCb);
    return ORVI_SUCCESS;
}

orvi_error OrviEngineImpl::setSystemProxyCredentials(const char *user, const char *password) {
    _proxyConfig->setUseCredentials(true);
    if (user == nullptr || user[0] == '\0') return ORVI_INVALID_PARAMETERS;
    // A null password is passed on as an empty one.
    _proxyConfig->setCredentials(user, password != nullptr ? password : "");
    return ORVI_SUCCESS;
}

void OrviEngineImpl::clearCache() {
    // The cache is absent when disabled or without a data folder; clearing is then simply a no-op.
    if (HttpGetCache *cache = getHttpGetCache()) cache->clear();
}

orvi_error OrviEngineImpl::setTargetDataRates(uint64_t uploadRate, uint64_t downloadRate) {
    if (_stats == nullptr) {
        ORVI_LOG(ORVI_LOG_WARN, "OrviEngineImpl::setTargetDataRates",
                 "Unable to set data throttles: Stats Aggregator missing");
        return ORVI_SUCCESS;
    }
    _stats->setTargetDataRates(uploadRate, downloadRate);
    return ORVI_SUCCESS;
}

orvi_error OrviEngineImpl::setWorkerPoolUpperLimit(unsigned limit) {
    // The lower limit itself is allowed: with a minimum of 4, a limit of 4 is accepted and 3 is
    // refused, leaving the strategy unchanged.
    if (limit >= _config.minWorkerThreads) {
        _strategy->setMaxWorkerCount(limit);
        return ORVI_SUCCESS;
    }
    ORVI_LOG(ORVI_LOG_WARN, "OrviEngineImpl::setWorkerPoolUpperLimit",
             "Cannot set worker pool upper limit to %u. Worker pool lower limit is %u", limit,
             _config.minWorkerThreads);
    return ORVI_INVALID_PARAMETERS;
}

bool OrviEngineImpl::checkRequiredCallbacks(orvi_error *error) {
    // The first missing callback decides the code, so the order is visible to the host: with both
    // completion and error callbacks missing, it gets ORVI_NO_COMPLETION_CALLBACK. Every path
    // writes *error, which must not be null.
    if (_callbacks->completionCallback.load() == nullptr) {
        *error = ORVI_NO_COMPLETION_CALLBACK;
    } else if (_callbacks->statusLineCallback.load() == nullptr) {
        *error = ORVI_NO_STATUS_LINE_CALLBACK;
    } else if (_callbacks->errorCallback.load() == nullptr) {
        *error = ORVI_NO_ERROR_CALLBACK;
    } else if (_callbacks->cancellationCallback.load() == nullptr) {
        *error = ORVI_NO_CANCELLATION_CALLBACK;
    } else {
        *error = ORVI_SUCCESS;
        return true;
    }
    return false;
}
