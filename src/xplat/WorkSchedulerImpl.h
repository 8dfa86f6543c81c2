// The engine's scheduler: tokens, the serial and the chunked queue, the paused providers, the
// worker loop on the engine's private pool, the watchdog and the monitor records. Owned by the
// engine (built last, deleted first, on a host thread that is not one of the pool's).
//
// Locks, in the order they are taken:
//   _workLock -> provider's transfer lock -> (engine lock, from a final callback) -> _stateLock
//   -> provider's flag, active-work and range locks (and, through a cancel, each work's lock),
//   the queues (no lock), the strategy lock, the pool's timer lock.
// _workLock is held while a provider hands out a work (its getNextWork) and takes one back (its
// onFinish, which makes the final callbacks with the transfer lock held); it is never taken while
// _stateLock is held, and never re-entered. _stateLock is recursive (operations nest) and guards
// _queues, _rotationIndex, _tokenCounter, _pausedProviders, _unqueuedProviders and
// _submissionCount. Under _stateLock no provider's transfer lock is taken (WorkScheduler.h).
// _workerCount and _shuttingDown are atomics: read without a lock, changed only under _stateLock
// (the worker count's decrement included, so a submission never misses an exiting worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Mutex.h"
#include "ThreadPool.h"
#include "WorkQueue.h"
#include "WorkScheduler.h"
#include "orvi.h"

struct orvi_callbacks;
class ORVIStrategy;

// Builds the scheduler's pool from its two functions and the configured thread limits. Tests pass
// one that gives a shorter watchdog or a scripted pool.
typedef std::function<std::unique_ptr<ThreadPool>(ThreadPoolFunction workerFunction, ThreadPoolFunction timerFunction,
                                                  uint32_t minThreads, uint32_t maxThreads)>
    ThreadPoolFactory;

class WorkSchedulerImpl : public WorkScheduler {
public:
    // strategy, config and callbacks belong to the engine and outlive the scheduler. Without a
    // pool factory the platform pool is built with the product's 60-second watchdog.
    WorkSchedulerImpl(ORVIStrategy *strategy, const orvi_config *config, orvi_callbacks *callbacks,
                      const ThreadPoolFactory &poolFactory = ThreadPoolFactory());
    ~WorkSchedulerImpl() override;

    unsigned addWorkProvider(const WorkProviderPtr &provider) override;
    int cancelWorkProvider(const WorkProviderPtr &provider) override;
    int pauseWorkProvider(const WorkProviderPtr &provider, bool requeue) override;
    unsigned resubmitWorkProvider(const WorkProviderPtr &provider) override;
    Work *getNextWork() override;
    bool onFinish(Work *work) override;
    WorkProviderPtr findWorkProvider(unsigned token) override;
    WorkProviderPtr findPausedWorkProvider(unsigned token) override;
    void onTimerCallback() override;
    void workerCallback() override;

    virtual bool isAcceptingWork();
    // _stateLock held.
    virtual unsigned submit(const WorkProviderPtr &provider);
    // _stateLock held (taken again).
    virtual void removeWorkProvider(const WorkProviderPtr &provider);
    // _workLock held.
    virtual void reportMonitorData(const WorkProviderPtr &provider);
    // _stateLock held: one more worker unless the strategy's maximum is reached.
    virtual void startWorker();
    // _stateLock held.
    virtual void adjustWorkerCountOnStart();
    // _stateLock held; false: the calling worker ends.
    virtual bool adjustWorkerCountOnFinish(bool timedOut);
    // _stateLock held (taken again).
    virtual WorkProviderPtr selectNextWorkProvider();
    virtual uint32_t getAvailableWorkCount();
    // Queued providers (waiting and admitted); parked ones are not counted.
    virtual uint32_t getWorkProviderCount();
    // _stateLock held: 1, 2, ... 4294967295, 1, ... never 0.
    virtual uint32_t nextToken();
    virtual WorkQueue *selectQueue(const WorkProviderPtr &provider);
    virtual WorkProviderPtr findQueuedWorkProvider(unsigned token);
    virtual bool removeFromQueue(const WorkProviderPtr &provider);
    // _stateLock held.
    virtual WorkProviderPtr findPausedWorkProviderUnlocked(unsigned token);

    void incrementWorkerCount();
    void decrementWorkerCount();

    // For tests and monitor records.
    uint32_t getWorkerCount() const { return _workerCount.load(); }
    // Test seam: the next token given is value + 1 (or 1 when that is 0).
    void setTokenCounterForTest(uint32_t value);
    // Test seam: runs on a worker that found no provider and leaves, just after the state-lock
    // region that decided it (no scheduler lock but the work lock held). Set before work is submitted.
    void setLeavingWorkerHookForTest(std::function<void()> hook);

private:
    // The worker loop's own forms of getNextWork and onFinish: when the calling worker is to end,
    // its count is released inside the same _stateLock region as the decision (*released = true).
    Work *takeNextWork(bool *released);
    bool finishWork(Work *work, bool *released);
    // _stateLock held: the worker ends now; restarts workers for submissions that came while it
    // was between choosing a provider and leaving (seenSubmissions is the count it saw then).
    void releaseWorker(uint64_t seenSubmissions);
    // _stateLock held: a provider that its queue refused is offered again once it has work.
    void offerUnqueued(const WorkProviderPtr &provider);

    ORVIStrategy *const _strategy;       // not owned
    const orvi_config *const _config;    // not owned
    orvi_callbacks *const _callbacks;    // not owned; only monitorCallback is read
    std::unique_ptr<ThreadPool> _pool;   // deleted first in the destructor

    Mutex _workLock;
    Mutex _stateLock;
    // Guarded by _stateLock:
    std::vector<std::unique_ptr<WorkQueue>> _queues;  // [0] serial, [1] chunked
    uint32_t _rotationIndex = 0;
    uint32_t _tokenCounter = 0;
    std::map<unsigned, WorkProviderPtr> _pausedProviders;
    // Accepted providers that their queue refused (no available work at submission, for instance
    // a resumed transfer whose works have not all come back); queued once they have work.
    std::map<unsigned, WorkProviderPtr> _unqueuedProviders;
    uint64_t _submissionCount = 0;
    std::function<void()> _leavingWorkerHook;  // tests only
    // Atomics (written under _stateLock):
    std::atomic<uint32_t> _workerCount{0};
    std::atomic<bool> _shuttingDown{false};
};
