// The engine's work scheduler: the only way a transfer reaches a worker thread. Built by the engine
// last and deleted by it first. Host threads call addWorkProvider (no engine lock) and, under the
// engine lock, find*/cancel/pause/resubmit; the pool's worker threads run workerCallback (and so
// getNextWork and onFinish); the pool's timer thread runs onTimerCallback.
//
// What the scheduler asks of a provider while it holds its state lock (the queues' calls
// getAvailableWorkCount, getToken, getPriority, isSerial, and isCancelled, pause, clearPause) must
// not take the provider's transfer lock: the transfer lock may be held while the engine lock and
// then the state lock are taken (a final callback calling cancel, pause or resume).
#pragma once

#include "Work.h"

class WorkScheduler {
public:
    WorkScheduler() = default;
    WorkScheduler(const WorkScheduler &) = delete;
    WorkScheduler &operator=(const WorkScheduler &) = delete;
    // Stops accepting, cancels every queued and parked transfer (and so their running works) and
    // waits for the pool's running callbacks.
    virtual ~WorkScheduler() = default;

    // Gives the provider its token (unless it has one) and queues it; 0 once shutting down.
    virtual unsigned addWorkProvider(const WorkProviderPtr &provider) = 0;
    // The provider's answer to a host cancel (0, 5 or 38). A parked transfer that accepts it is
    // queued again so that it ends with its cancellation callback.
    virtual int cancelWorkProvider(const WorkProviderPtr &provider) = 0;
    // 5 when the provider is cancelled, else 0; the provider is parked until resubmitted (or, with
    // requeue, until its running works have come back).
    virtual int pauseWorkProvider(const WorkProviderPtr &provider, bool requeue) = 0;
    // Takes a parked provider out, clears its pause and queues it under its token; 0 when refused.
    virtual unsigned resubmitWorkProvider(const WorkProviderPtr &provider) = 0;
    // The next work to run (its provider set), or none.
    virtual Work *getNextWork() = 0;
    // Hands a finished work back to its provider; true when the calling worker goes on.
    virtual bool onFinish(Work *work) = 0;
    // Queued (waiting or admitted) first, then parked.
    virtual WorkProviderPtr findWorkProvider(unsigned token) = 0;
    // Parked only.
    virtual WorkProviderPtr findPausedWorkProvider(unsigned token) = 0;
    // The watchdog: restarts a worker when providers wait and none runs.
    virtual void onTimerCallback() = 0;
    // The body of one pool work item: the worker loop.
    virtual void workerCallback() = 0;
};
