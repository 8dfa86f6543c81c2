// The work scheduler: tokens, queues, the worker loop, the watchdog, pause, resume, cancel,
// monitor records and shut-down.
#include "WorkSchedulerImpl.h"

#include <algorithm>
#include <cstring>

#include "ORVIStrategy.h"
#include "ORVIUtils.h"
#include "OrviLog.h"
#include "StrategyMonitorRecord.h"
#include "orvi_callbacks.h"

namespace {

// Adds without wrapping.
uint32_t saturatingAdd(uint32_t a, uint32_t b) {
    // Unsigned addition wraps, and the sum falls below either operand exactly when it has wrapped:
    // 4294967290 + 10 gives 4, which is less than 4294967290, so the result becomes UINT32_MAX.
    const uint32_t sum = a + b;
    return sum < a ? UINT32_MAX : sum;
}

}  // namespace

WorkSchedulerImpl::WorkSchedulerImpl(ORVIStrategy *strategy, const orvi_config *config, orvi_callbacks *callbacks,
                                     const ThreadPoolFactory &poolFactory)
    : _strategy(strategy), _config(config), _callbacks(callbacks) {
    const uint32_t minThreads = config ? config->minWorkerThreads : 2;
    const uint32_t maxThreads = config ? config->maxWorkerThreads : 16;
    // Both functions hold a bare this, so the pool must be gone before the scheduler's members
    // are; the destructor resets it explicitly for that reason.
    ThreadPoolFunction worker = [this]() { workerCallback(); };
    ThreadPoolFunction timer = [this]() { onTimerCallback(); };
    _pool = poolFactory ? poolFactory(worker, timer, minThreads, maxThreads)
                        : createThreadPool(worker, timer, minThreads, maxThreads);
    // No worker or timer runs before the first submission, so the queues may come after the pool.
    _queues.push_back(createWorkQueue(config));  // serial
    // The order matters: selectQueue takes the front for serial providers and the back for the
    // others. createWorkQueue can give none, so an entry may be null and the loops over _queues
    // test for it.
    _queues.push_back(createWorkQueue(config));  // chunked
}

WorkSchedulerImpl::~WorkSchedulerImpl() {
    std::vector<WorkProviderPtr> parked;
    {
        ScopedLock state(_stateLock);
        // Set under the state lock, so a submission either finishes first and its provider is
        // cancelled below, or it sees the flag and returns 0.
        _shuttingDown.store(true);
        for (auto &queue : _queues)
            if (queue) queue->cancelAll();
        // Copied out because these providers are cancelled after the lock is released, when the
        // maps may already be changing under a worker that finishes a work.
        for (auto &entry : _pausedProviders) parked.push_back(entry.second);
        for (auto &entry : _unqueuedProviders) parked.push_back(entry.second);
    }
    // Parked transfers may still have requests running (a pause does not wait for them): cancel
    // those too, so that waiting for the pool never waits on the network.
    for (auto &provider : parked) provider->cancel(true);
    parked.clear();

    // Drops pool runs not yet started, waits for running ones and for the watchdog. Every worker
    // sees the shut-down and leaves when its current work is back.
    _pool.reset();

    // The queues and maps are emptied after the pool has gone, because a worker bringing back its
    // last work still looks its provider up in them through removeWorkProvider.
    ScopedLock state(_stateLock);
    while (!_queues.empty()) _queues.pop_back();  // the chunked queue first
    _pausedProviders.clear();
    _unqueuedProviders.clear();
}

unsigned WorkSchedulerImpl::addWorkProvider(const WorkProviderPtr &provider) {
    if (!provider) return 0;
    ScopedLock state(_stateLock);
    // Tested in the same locked region as the submission, so the destructor cannot set the flag
    // between the test and the queueing.
    if (!isAcceptingWork()) return 0;
    return submit(provider);
}

int WorkSchedulerImpl::cancelWorkProvider(const WorkProviderPtr &provider) {
    if (!provider) return ORVI_INVALID_PARAMETERS;
    // Called before the state lock is taken; a refusal goes straight back to the caller and leaves
    // the queues and the parked providers as they are.
    const int result = provider->cancel(false);
    if (result != ORVI_SUCCESS) return result;

    // A parked transfer gets no work back that would carry it to its final callback: queue it
    // again so that a worker fetches the step that ends it with its cancellation callback.
    ScopedLock state(_stateLock);
    // During shut-down nothing is queued again; the destructor cancels the parked providers
    // itself.
    if (!isAcceptingWork()) return result;
    auto it = _pausedProviders.find(provider->getToken());
    // The token alone is not enough: the entry must be this very provider before it is taken out
    // of the parked ones.
    if (it != _pausedProviders.end() && it->second == provider) {
        _pausedProviders.erase(it);
        // The pause has to go before submit, since a paused provider offers no work and its queue
        // would refuse it. The token is already set, so submit keeps it.
        provider->clearPause();
        submit(provider);
    }
    return result;
}

int WorkSchedulerImpl::pauseWorkProvider(const WorkProviderPtr &provider, bool requeue) {
    if (!provider) return ORVI_INVALID_PARAMETERS;
    if (provider->isCancelled()) return ORVI_CANCELLED;
    ScopedLock state(_stateLock);
    // When pause returns false nothing is moved and the call still answers 0; the provider then
    // stays where it is, and finishWork deals with the pause once its works are back.
    if (provider->pause(requeue)) {
        const unsigned token = provider->getToken();
        // A provider found nowhere has just finished (its removal won the race): park nothing.
        const bool known = findQueuedWorkProvider(token) || _pausedProviders.count(token) != 0 ||
                           _unqueuedProviders.count(token) != 0;
        if (known) {
            // Taken out of its present place first, so that a provider is never both queued and
            // parked. One that is parked already is removed and entered again under the same
            // token.
            removeWorkProvider(provider);
            _pausedProviders[token] = provider;
        }
    }
    return ORVI_SUCCESS;
}

unsigned WorkSchedulerImpl::resubmitWorkProvider(const WorkProviderPtr &provider) {
    if (!provider) return 0;
    ScopedLock state(_stateLock);
    removeWorkProvider(provider);
    // A paused provider offers no work, and its queue would refuse it.
    provider->clearPause();
    // Enters the state lock a second time, which its recursion permits. The provider still has its
    // token, so the number the host holds stays valid after the resume.
    return addWorkProvider(provider);
}

// With no released flag the worker count is left alone, so a caller of this form keeps its own
// count; the worker loop uses takeNextWork directly.
Work *WorkSchedulerImpl::getNextWork() { return takeNextWork(nullptr); }

bool WorkSchedulerImpl::onFinish(Work *work) { return finishWork(work, nullptr); }

Work *WorkSchedulerImpl::takeNextWork(bool *released) {
    // Held from the choice of the provider until the work is handed out and reported, so one
    // worker at a time goes through here, and none while finishWork hands a work back.
    ScopedLock workLock(_workLock);
    WorkProviderPtr provider;
    uint64_t seenSubmissions;
    std::function<void()> leavingHook;
    {
        ScopedLock state(_stateLock);
        provider = selectNextWorkProvider();
        // Read in the same region as the choice, so that a later difference means a submission
        // this worker's choice did not take into account.
        seenSubmissions = _submissionCount;
        if (!provider && released) {
            // Decided and released in one region: a later submission sees this worker gone.
            decrementWorkerCount();
            *released = true;
            leavingHook = _leavingWorkerHook;
        }
    }
    if (!provider) {
        if (leavingHook) leavingHook();
        return nullptr;
    }
    // The state lock is released by now. The provider may take its transfer lock here, and that
    // lock comes before the state lock; holding the state lock across this call could deadlock
    // with a final callback that cancels or pauses.
    Work *work = provider->getNextWork();
    // A chosen provider can still have nothing to hand out. The worker then ends instead of trying
    // another provider, and releaseWorker makes up for submissions that arrived since the choice.
    if (!work) {
        if (released) {
            ScopedLock state(_stateLock);
            releaseWorker(seenSubmissions);
            *released = true;
        }
        return nullptr;
    }
    // finishWork finds the provider through the work, so this must be set before the work is
    // executed.
    work->setWorkProvider(provider);
    reportMonitorData(provider);
    return work;
}

bool WorkSchedulerImpl::finishWork(Work *work, bool *released) {
    // This reference keeps the provider alive after onFinish has deleted the work, which held one
    // too. The time-out flag is read early for the same reason.
    WorkProviderPtr provider = work ? work->getWorkProvider() : WorkProviderPtr();
    const bool timedOut = work ? work->isTimedOut() : false;
    bool idle = false;
    if (!provider) {
        ORVI_LOG(ORVI_LOG_ERROR, "WorkSchedulerImpl::onFinish",
                 "WorkSchedulerImpl.onFinish called for work with no parent provider");
    } else {
        ScopedLock workLock(_workLock);
        // The work is deleted in there; the final callbacks are made in there too.
        const bool act = provider->onFinish(work);
        work = nullptr;
        if (act) {
            // A true result from onFinish has two meanings, told apart here: an unfinished
            // provider outside shut-down has come to rest after a pause; otherwise the transfer is
            // over and is taken out.
            if (!_shuttingDown.load() && !provider->isFinished()) {
                // Paused and drained.
                const bool requeue = provider->isRequeueRequested();
                provider->clearPause();
                // Without requeue a parked provider stays parked, its pause cleared, until the
                // host resubmits it.
                if (requeue) resubmitWorkProvider(provider);
            } else {
                removeWorkProvider(provider);
                ScopedLock state(_stateLock);
                // The provider count covers the queues alone, so the parked and the refused
                // providers are tested as well; a paused transfer keeps the scheduler from
                // counting as idle.
                idle = getWorkProviderCount() == 0 && _pausedProviders.empty() && _unqueuedProviders.empty();
            }
        } else {
            ScopedLock state(_stateLock);
            // The returned work may have given the provider something to hand out again, so one
            // that its queue refused earlier gets another chance here.
            offerUnqueued(provider);
        }
    }
    if (idle) {
        // The last transfer is done: once it is gone, what it and the ones before it left in the
        // allocator goes back to the system.
        provider.reset();
        // Runs with neither scheduler lock held, so other workers can fetch and return works in
        // the meantime.
        ORVIUtils::releaseFreedMemory();
    }

    ScopedLock state(_stateLock);
    // Decision and release share one locked region. Were the lock dropped between them, a
    // submission could count this worker as running, start none, and be left waiting when it
    // exits.
    const bool goOn = _shuttingDown.load() ? false : adjustWorkerCountOnFinish(timedOut);
    if (!goOn && released) {
        decrementWorkerCount();
        *released = true;
    }
    return goOn;
}

void WorkSchedulerImpl::releaseWorker(uint64_t seenSubmissions) {
    ORVI_ASSERT_HELD(_stateLock);
    // The count must drop first so that the adjustment sees the free place. Example with a target
    // of 1: this worker saw submission count 7, another thread then submitted (8) and found 1 of 1
    // workers running, so it started none. Here the count falls to 0, 8 differs from 7, and a
    // worker is started for the waiting work.
    decrementWorkerCount();
    // A submission made while this worker still counted as running started no worker for itself.
    if (!_shuttingDown.load() && _submissionCount != seenSubmissions) adjustWorkerCountOnStart();
}

void WorkSchedulerImpl::offerUnqueued(const WorkProviderPtr &provider) {
    ORVI_ASSERT_HELD(_stateLock);
    if (_shuttingDown.load()) return;
    auto it = _unqueuedProviders.find(provider->getToken());
    if (it == _unqueuedProviders.end() || it->second != provider) return;
    if (provider->getAvailableWorkCount() == 0) return;
    // Erased before submit, because submit enters the provider again under the same token if the
    // queue refuses it once more; erasing afterwards would lose it.
    _unqueuedProviders.erase(it);
    submit(provider);
}

WorkProviderPtr WorkSchedulerImpl::findWorkProvider(unsigned token) {
    ScopedLock state(_stateLock);
    // A scheduler that shuts down has no transfer left to pause or cancel.
    if (_shuttingDown.load()) return WorkProviderPtr();
    WorkProviderPtr provider = findQueuedWorkProvider(token);
    if (!provider) provider = findPausedWorkProviderUnlocked(token);
    if (!provider) {
        // A transfer that was accepted but refused by its queue must still be found by its token,
        // or the host could neither pause nor cancel it.
        auto it = _unqueuedProviders.find(token);
        if (it != _unqueuedProviders.end()) provider = it->second;
    }
    return provider;
}

WorkProviderPtr WorkSchedulerImpl::findPausedWorkProvider(unsigned token) {
    ScopedLock state(_stateLock);
    if (_shuttingDown.load()) return WorkProviderPtr();
    return findPausedWorkProviderUnlocked(token);
}

void WorkSchedulerImpl::onTimerCallback() {
    ScopedLock state(_stateLock);
    if (_shuttingDown.load()) return;
    // Parked and refused providers are not in this count, so with those alone the watchdog stops;
    // the submit that queues them later starts it again.
    const uint32_t count = getWorkProviderCount();
    if (count == 0) return;  // the next submission arms it again
    if (_workerCount.load() == 0) {
        ORVI_LOG(ORVI_LOG_ERROR, "WorkSchedulerImpl::onTimerCallback",
                 "WorkSchedulerImpl.onTimerCallback No worker threads running, but work provider count is: %llu",
                 static_cast<unsigned long long>(count));
        // One worker is enough to get going again: each work it finishes lets
        // adjustWorkerCountOnFinish start more.
        startWorker();
    }
    if (_pool) _pool->startTimer();
}

void WorkSchedulerImpl::workerCallback() {
    // Tells whether takeNextWork or finishWork has already given this worker's count back, so that
    // it is given back exactly once on each way out.
    bool released = false;
    try {
        Work *work = takeNextWork(&released);
        while (work) {
            work->execute();
            if (!finishWork(work, &released)) {
                ORVI_LOG(ORVI_LOG_INFO, "WorkSchedulerImpl::workerCallback",
                         "WorkScheduler.workerCallback-out (onFinish returned false to terminate)");
                break;
            }
            work = takeNextWork(&released);
        }
    } catch (...) {
        // Without this an exception would leave the count too high for good; the watchdog acts at
        // zero alone and would never replace the lost worker.
        if (!released) {
            ScopedLock state(_stateLock);
            decrementWorkerCount();
        }
        throw;  // the pool logs it
    }
    if (!released) {
        ScopedLock state(_stateLock);
        decrementWorkerCount();
    }
}

bool WorkSchedulerImpl::isAcceptingWork() { return !_shuttingDown.load(); }

unsigned WorkSchedulerImpl::submit(const WorkProviderPtr &provider) {
    ORVI_ASSERT_HELD(_stateLock);
    unsigned token = provider->getToken();
    // Token 0 stands for none. A provider that comes back after a pause or a cancel has its token
    // already and keeps it.
    if (token == 0) {
        token = nextToken();
        provider->setToken(token);
    }
    if (token == 0) {
        ORVI_LOG(ORVI_LOG_WARN, "WorkSchedulerImpl::submit", "WorkSchedulerImpl.submit failed to create an async token");
        return 0;
    }
    WorkQueue *queue = selectQueue(provider);
    if (!queue) {
        ORVI_LOG(ORVI_LOG_WARN, "WorkSchedulerImpl::submit", "WorkSchedulerImpl.submit has no queue for token %u",
                 token);
        return 0;
    }
    queue->add(provider);
    // add reports nothing, so the refusal is detected by looking the token up again.
    if (queue->find(token) != provider) {
        // Refused (no available work now): kept apart until one of its works comes back with work.
        _unqueuedProviders[token] = provider;
    }
    // Raised for refused providers too, and before the adjustment; a worker about to leave
    // compares it with the value it saw to learn that it missed a submission.
    ++_submissionCount;
    adjustWorkerCountOnStart();
    // Armed at each submission because the watchdog does not rearm itself once it finds the queues
    // empty.
    if (_pool) _pool->startTimer();
    return token;
}

void WorkSchedulerImpl::removeWorkProvider(const WorkProviderPtr &provider) {
    if (!provider) return;
    ScopedLock state(_stateLock);
    const unsigned token = provider->getToken();
    // The places are searched in turn, queues, parked, refused, and the search ends at the first
    // that knows the token. A provider found nowhere causes a warning and nothing else.
    if (findQueuedWorkProvider(token)) {
        removeFromQueue(provider);
        return;
    }
    auto paused = _pausedProviders.find(token);
    if (paused != _pausedProviders.end()) {
        _pausedProviders.erase(paused);
        return;
    }
    auto unqueued = _unqueuedProviders.find(token);
    if (unqueued != _unqueuedProviders.end()) {
        _unqueuedProviders.erase(unqueued);
        return;
    }
    ORVI_LOG(ORVI_LOG_WARN, "WorkSchedulerImpl::removeWorkProvider",
             "WorkSchedulerImpl.removeWorkProvider Work Provider with token %lu could not be found",
             static_cast<unsigned long>(token));
}

void WorkSchedulerImpl::reportMonitorData(const WorkProviderPtr &provider) {
    // Without a monitor callback no record is built, so the strategy is not asked for one with
    // each work. A record type other than the two below is not reported.
    if (!_callbacks || !_callbacks->monitorCallback.load() || !_strategy) return;
    const uint32_t type = _strategy->getMonitorRecordType();
    if (type == static_cast<uint32_t>(kMonitorRecordTypeAdaptive)) {
        StrategyMonitorRecordAdaptive record;
        std::memset(&record, 0, sizeof(record));
        _strategy->fillMonitorRecord(&record, sizeof(record));
        // Written after the strategy has filled the record, so the worker and provider counts are
        // the scheduler's own.
        record.common.workerCount = _workerCount.load();
        {
            ScopedLock state(_stateLock);
            record.common.workProviderCount = getWorkProviderCount();
        }
        // The state lock covered just the count above and is free again here, so the callback does
        // not run under it.
        provider->invokeMonitorCallback(kMonitorRecordTypeAdaptive, &record, sizeof(record));
    } else if (type == static_cast<uint32_t>(kMonitorRecordTypeFixed)) {
        StrategyMonitorRecord record;
        std::memset(&record, 0, sizeof(record));
        _strategy->fillMonitorRecord(&record, sizeof(record));
        record.workerCount = _workerCount.load();
        {
            ScopedLock state(_stateLock);
            record.workProviderCount = getWorkProviderCount();
        }
        provider->invokeMonitorCallback(kMonitorRecordTypeFixed, &record, sizeof(record));
    }
}

void WorkSchedulerImpl::startWorker() {
    ORVI_ASSERT_HELD(_stateLock);
    const uint32_t maximum = _strategy ? _strategy->getMaxWorkerCount() : 1;
    if (_workerCount.load() >= maximum || !_pool) return;
    // Counted before the pool gets the item, so a worker that starts at once is already included
    // and its later decrement has something to take away.
    incrementWorkerCount();
    _pool->submitWork();
}

void WorkSchedulerImpl::adjustWorkerCountOnStart() {
    ORVI_ASSERT_HELD(_stateLock);
    uint32_t target = 1;
    if (_strategy) target = std::min(_strategy->getMaxWorkerCount(), _strategy->getTargetWorkerCount());
    const uint32_t current = _workerCount.load();
    // Too many workers are running, so none is started. None is stopped here either: the lower
    // number in the log is reached when a worker finishes and adjustWorkerCountOnFinish sends it
    // away.
    if (current > 1 && target < current) {
        ORVI_LOG(ORVI_LOG_INFO, "WorkSchedulerImpl::adjustWorkerCountOnStart",
                 "Adjust Worker Count: current: %u target %u adjusted: %u", current, target, current - 1);
        return;
    }
    const uint32_t room = target > current ? target - current : 0;
    // Limited by both the free places and the work on offer: with 2 workers, a target of 6 and 3
    // available works, the room is 4 and 3 workers are started, making 5.
    const uint32_t count = std::min(room, getAvailableWorkCount());
    ORVI_LOG(ORVI_LOG_INFO, "WorkSchedulerImpl::adjustWorkerCountOnStart",
             "Adjust Worker Count: current: %u target %u adjusted: %u", current, target, current + count);
    for (uint32_t i = 0; i < count; ++i) startWorker();
}

bool WorkSchedulerImpl::adjustWorkerCountOnFinish(bool timedOut) {
    ORVI_ASSERT_HELD(_stateLock);
    uint32_t target = 1;
    if (_strategy) {
        // Told before the target is asked for, so the strategy can let this result count in its
        // answer. It hears of works that did not time out as well.
        _strategy->onWorkerTimedOut(timedOut);
        target = std::min(_strategy->getMaxWorkerCount(), _strategy->getTargetWorkerCount());
    }
    const uint32_t current = _workerCount.load();
    const uint32_t minimum = _config ? _config->minWorkerThreads : 0;
    // Sheds one worker per finished work and never goes below the configured minimum. With a
    // minimum of 2, 5 workers and a target of 4, this worker leaves and the next to finish sees 4
    // and stays; at 2 workers even a time-out ends none. Without a configuration the minimum is 0,
    // so the last worker can leave too.
    if (current > minimum && (timedOut || target < current)) {
        ORVI_LOG(ORVI_LOG_INFO, "WorkSchedulerImpl::adjustWorkerCountOnFinish",
                 "Adjust Worker Count: current: %u target %u adjusted: %u", current, target, current - 1);
        return false;
    }
    const uint32_t room = target > current ? target - current : 0;
    const uint32_t count = std::min(room, getAvailableWorkCount());
    ORVI_LOG(ORVI_LOG_INFO, "WorkSchedulerImpl::adjustWorkerCountOnFinish",
             "Adjust Worker Count: current: %u target %u adjusted: %u", current, target, current + count);
    for (uint32_t i = 0; i < count; ++i) startWorker();
    return true;
}

WorkProviderPtr WorkSchedulerImpl::selectNextWorkProvider() {
    ScopedLock state(_stateLock);
    if (_shuttingDown.load() || _queues.empty()) return WorkProviderPtr();
    const uint32_t size = static_cast<uint32_t>(_queues.size());
    for (uint32_t i = 0; i < size; ++i) {
        // The search starts after the queue that served last, so two busy queues take turns: from
        // index 1 the order is 1, 0, and a provider found in queue 1 moves the start to 0. If no
        // queue has a provider the start stays put.
        const uint32_t index = (_rotationIndex + i) % size;
        WorkQueue *queue = _queues[index].get();
        if (!queue) continue;
        WorkProviderPtr provider = queue->getNextWorkProvider();
        if (provider) {
            _rotationIndex = (index + 1) % size;
            return provider;
        }
    }
    return WorkProviderPtr();
}

uint32_t WorkSchedulerImpl::getAvailableWorkCount() {
    ScopedLock state(_stateLock);
    uint32_t sum = 0;
    for (auto &queue : _queues)
        if (queue) sum = saturatingAdd(sum, queue->getAvailableWorkCount());
    return sum;
}

uint32_t WorkSchedulerImpl::getWorkProviderCount() {
    ScopedLock state(_stateLock);
    uint32_t sum = 0;
    for (auto &queue : _queues)
        if (queue) sum = saturatingAdd(sum, queue->getWorkProviderCount());
    return sum;
}

uint32_t WorkSchedulerImpl::nextToken() {
    ORVI_ASSERT_HELD(_stateLock);
    ++_tokenCounter;
    // Zero is skipped after the wrap because submit reads it as no token and addWorkProvider
    // returns it for a refusal.
    if (_tokenCounter == 0) _tokenCounter = 1;
    return _tokenCounter;
}

void WorkSchedulerImpl::setTokenCounterForTest(uint32_t value) {
    ScopedLock state(_stateLock);
    _tokenCounter = value;
}

void WorkSchedulerImpl::setLeavingWorkerHookForTest(std::function<void()> hook) {
    ScopedLock state(_stateLock);
    _leavingWorkerHook = std::move(hook);
}

WorkQueue *WorkSchedulerImpl::selectQueue(const WorkProviderPtr &provider) {
    if (_queues.empty()) return nullptr;
    // removeFromQueue chooses the queue the same way, so isSerial must give the same answer for as
    // long as a provider is queued; otherwise the removal would search the wrong queue.
    return provider->isSerial() ? _queues.front().get() : _queues.back().get();
}

WorkProviderPtr WorkSchedulerImpl::findQueuedWorkProvider(unsigned token) {
    ScopedLock state(_stateLock);
    // Only the token is known here, not the kind of transfer, so the queues are searched one after
    // the other.
    for (auto &queue : _queues) {
        if (!queue) continue;
        WorkProviderPtr provider = queue->find(token);
        if (provider) return provider;
    }
    return WorkProviderPtr();
}

bool WorkSchedulerImpl::removeFromQueue(const WorkProviderPtr &provider) {
    ScopedLock state(_stateLock);
    WorkQueue *queue = selectQueue(provider);
    return queue ? queue->remove(provider) : false;
}

WorkProviderPtr WorkSchedulerImpl::findPausedWorkProviderUnlocked(unsigned token) {
    auto it = _pausedProviders.find(token);
    return it == _pausedProviders.end() ? WorkProviderPtr() : it->second;
}

void WorkSchedulerImpl::incrementWorkerCount() {
    // fetch_add returns the old value, so adding 1 to it gives the new one; 0 means the count has
    // wrapped, and the step is undone.
    if (_workerCount.fetch_add(1) + 1 == 0) {
        ORVI_LOG(ORVI_LOG_ERROR, "WorkSchedulerImpl::incrementWorkerCount", "incrementWorkerCount wrapped the count");
        _workerCount.fetch_sub(1);
    }
}

void WorkSchedulerImpl::decrementWorkerCount() {
    // An old value of 0 means the subtraction has just wrapped the count to 4294967295. It is put
    // back at once, since startWorker would take such a count as being over the maximum and start
    // no more workers.
    if (_workerCount.fetch_sub(1) == 0) {
        ORVI_LOG(ORVI_LOG_ERROR, "WorkSchedulerImpl::decrementWorkerCount",
                 "decrementWorkerCount called with zero worker count");
        _workerCount.fetch_add(1);
    }
}
