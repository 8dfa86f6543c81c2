// The waiting providers of a WorkQueue: unique by token, served by descending priority and, among
// equal priorities, in arrival order. Owned by its WorkQueueImpl; used under the scheduler's state
// lock only.
#pragma once

#include <cstdint>
#include <memory>

#include "Work.h"

class PriorityQueue {
public:
    PriorityQueue() = default;
    PriorityQueue(const PriorityQueue &) = delete;
    PriorityQueue &operator=(const PriorityQueue &) = delete;
    virtual ~PriorityQueue() = default;

    virtual void push(const WorkProviderPtr &provider) = 0;
    virtual bool remove(const WorkProviderPtr &provider) = 0;
    virtual WorkProviderPtr find(unsigned token) = 0;
    virtual WorkProviderPtr pop() = 0;
    virtual void cancelAll() = 0;
    virtual uint32_t getAvailableWorkCount() = 0;
    virtual uint32_t size() = 0;
    virtual bool isEmpty() = 0;
};

class PriorityQueueImpl : public PriorityQueue {
public:
    PriorityQueueImpl();
    ~PriorityQueueImpl() override;

    // Ignored when the token is present or the provider has no available work.
    void push(const WorkProviderPtr &provider) override;
    bool remove(const WorkProviderPtr &provider) override;
    WorkProviderPtr find(unsigned token) override;
    // The highest priority, first come among equals; none when empty.
    WorkProviderPtr pop() override;
    void cancelAll() override;
    // The members' available work as taken at push, less their counts at pop or removal (u32).
    uint32_t getAvailableWorkCount() override;
    uint32_t size() override;
    bool isEmpty() override;

private:
    struct Members;                      // the two-index container
    std::unique_ptr<Members> _members;
    uint32_t _availableWork = 0;
    uint64_t _arrivals = 0;              // arrival counter: keeps equal priorities in order
};
