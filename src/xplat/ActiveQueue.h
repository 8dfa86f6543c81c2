// The admitted providers of a WorkQueue and the two admission policies: the user policy serves
// the oldest admitted provider that has work; the bulk policy serves all admitted providers in
// turn and admits newcomers in batches between passes. Owned by its WorkQueueImpl; used under the
// scheduler's state lock only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "Work.h"

class PriorityQueue;

class ActiveQueue {
public:
    explicit ActiveQueue(uint32_t admissionLimit) : _limit(admissionLimit) {}
    ActiveQueue(const ActiveQueue &) = delete;
    ActiveQueue &operator=(const ActiveQueue &) = delete;
    virtual ~ActiveQueue() = default;

    // Erases every entry that is this provider; true when any was.
    virtual bool remove(const WorkProviderPtr &provider);
    virtual WorkProviderPtr find(unsigned token);
    // The provider that serves the next worker, admitting from waiting as the policy says.
    virtual WorkProviderPtr getNextWorkProvider(PriorityQueue &waiting) = 0;
    virtual void cancelAll();
    // Asked of every member now.
    virtual uint32_t getAvailableWorkCount();
    virtual uint32_t size();
    virtual bool isEmpty();

protected:
    typedef std::list<WorkProviderPtr> Members;
    Members _members;      // in admission order
    const uint32_t _limit;
};

class UserPolicyActiveQueue : public ActiveQueue {
public:
    explicit UserPolicyActiveQueue(uint32_t admissionLimit) : ActiveQueue(admissionLimit) {}
    WorkProviderPtr getNextWorkProvider(PriorityQueue &waiting) override;
};

class BulkPolicyActiveQueue : public ActiveQueue {
public:
    explicit BulkPolicyActiveQueue(uint32_t admissionLimit) : ActiveQueue(admissionLimit), _cursor(_members.end()) {}
    bool remove(const WorkProviderPtr &provider) override;
    WorkProviderPtr getNextWorkProvider(PriorityQueue &waiting) override;

private:
    uint32_t _pendingAdmissions = 0;  // waiting providers still to admit in this batch
    Members::iterator _cursor;        // where the current pass goes on
};
