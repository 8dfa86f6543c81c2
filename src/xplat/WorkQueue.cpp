// The scheduling queue: waiting providers plus the admitted ones of the engine's policy.
#include "WorkQueue.h"

#include "ActiveQueue.h"
#include "PriorityQueue.h"

// Both queues must be present, as the methods below use them without a check.
WorkQueueImpl::WorkQueueImpl(std::unique_ptr<PriorityQueue> waiting, std::unique_ptr<ActiveQueue> active)
    : _waiting(std::move(waiting)), _active(std::move(active)) {}

WorkQueueImpl::~WorkQueueImpl() {
    // Resetting by hand keeps this order even if the members are declared in another one.
    _active.reset();
    _waiting.reset();
}

// A new provider starts out waiting; it is admitted later, inside getNextWorkProvider.
void WorkQueueImpl::add(const WorkProviderPtr &provider) { _waiting->push(provider); }

bool WorkQueueImpl::remove(const WorkProviderPtr &provider) {
    if (_active->remove(provider)) return true;
    return _waiting->remove(provider);
}

// An admitted provider is found before a waiting one with the same token.
WorkProviderPtr WorkQueueImpl::find(unsigned token) {
    WorkProviderPtr found = _active->find(token);
    if (found) return found;
    return _waiting->find(token);
}

// The active queue gets the waiting one as well, so that it can admit from it while choosing.
WorkProviderPtr WorkQueueImpl::getNextWorkProvider() { return _active->getNextWorkProvider(*_waiting); }

uint32_t WorkQueueImpl::getWorkProviderCount() { return _waiting->size() + _active->size(); }

bool WorkQueueImpl::isEmpty() { return _waiting->isEmpty() && _active->isEmpty(); }

uint32_t WorkQueueImpl::getAvailableWorkCount() {
    return _waiting->getAvailableWorkCount() + _active->getAvailableWorkCount();
}

void WorkQueueImpl::cancelAll() {
    _active->cancelAll();
    _waiting->cancelAll();
}

// A null result means the configuration was missing or its policy unknown; the scheduler keeps
// such an empty slot and skips it.
std::unique_ptr<WorkQueue> createWorkQueue(const orvi_config *config) {
    if (config == nullptr) return nullptr;
    std::unique_ptr<ActiveQueue> active;
    switch (config->activeQueuePolicy) {
    case 0:
        active.reset(new UserPolicyActiveQueue(config->maxActiveTransfers));
        break;
    case 1:
        active.reset(new BulkPolicyActiveQueue(config->maxActiveTransfers));
        break;
    default:
        return nullptr;
    }
    // Built after the policy has been accepted, so an unknown policy creates no queue at all.
    std::unique_ptr<PriorityQueue> waiting(new PriorityQueueImpl());
    return std::unique_ptr<WorkQueue>(new WorkQueueImpl(std::move(waiting), std::move(active)));
}
