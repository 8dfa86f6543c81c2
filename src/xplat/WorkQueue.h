// A scheduling queue of the scheduler: waiting providers ordered by priority, and the admitted
// providers from which work is taken under the engine's admission policy. Owned by the scheduler
// (one for single requests, one for chunked transfers). No lock of its own: every operation runs
// under the scheduler's state lock, which also covers the providers' getAvailableWorkCount,
// getToken and getPriority calls made here.
#pragma once

#include <cstdint>
#include <memory>

#include "Work.h"
#include "orvi.h"

class PriorityQueue;
class ActiveQueue;

class WorkQueue {
public:
    WorkQueue() = default;
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;
    virtual ~WorkQueue() = default;

    // Queues a waiting provider; ignored when its token is waiting already or it has no available work.
    virtual void add(const WorkProviderPtr &provider) = 0;
    // Removes it from the admitted or the waiting providers; true when it was found.
    virtual bool remove(const WorkProviderPtr &provider) = 0;
    virtual WorkProviderPtr find(unsigned token) = 0;
    // The admitted provider that serves the next worker (admitting a waiting one when the policy
    // says so), or none.
    virtual WorkProviderPtr getNextWorkProvider() = 0;
    // Waiting plus admitted.
    virtual uint32_t getWorkProviderCount() = 0;
    virtual bool isEmpty() = 0;
    // Bounds how many workers the scheduler starts; the waiting part is an estimate.
    virtual uint32_t getAvailableWorkCount() = 0;
    // Cancels every admitted, then every waiting provider with dueToError; they stay queued.
    virtual void cancelAll() = 0;
};

class WorkQueueImpl : public WorkQueue {
public:
    // Takes both; deletes the active queue first.
    WorkQueueImpl(std::unique_ptr<PriorityQueue> waiting, std::unique_ptr<ActiveQueue> active);
    ~WorkQueueImpl() override;

    void add(const WorkProviderPtr &provider) override;
    bool remove(const WorkProviderPtr &provider) override;
    WorkProviderPtr find(unsigned token) override;
    WorkProviderPtr getNextWorkProvider() override;
    uint32_t getWorkProviderCount() override;
    bool isEmpty() override;
    uint32_t getAvailableWorkCount() override;
    void cancelAll() override;

private:
    std::unique_ptr<PriorityQueue> _waiting;
    std::unique_ptr<ActiveQueue> _active;
};

// activeQueuePolicy 0: user policy, 1: bulk policy, each admitting maxActiveTransfers; any other
// value (or no configuration) gives none.
std::unique_ptr<WorkQueue> createWorkQueue(const orvi_config *config);
