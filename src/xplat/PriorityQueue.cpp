// Waiting providers in a two-index container: unique by token (hashed), and ordered by descending
// priority then arrival (so equal priorities keep their order).
#include "PriorityQueue.h"

#include <functional>
#include <vector>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

namespace {

// The token, priority and arrival are copies taken at push and serve as the index keys. A provider
// whose priority changes while it waits keeps its old place until it is removed and pushed again.
struct Member {
    unsigned token;
    int priority;
    uint64_t arrival;
    WorkProviderPtr provider;
};

struct ByToken {};
struct ByOrder {};

namespace bmi = boost::multi_index;

// With pushes of priority 5 (arrival 0), 9 (arrival 1) and 5 (arrival 2), the order index yields
// arrivals 1, 0, 2. It can be unique although priorities repeat, because each insertion uses a
// fresh arrival number.
typedef bmi::multi_index_container<
    Member,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<ByToken>, bmi::member<Member, unsigned, &Member::token>>,
        bmi::ordered_unique<bmi::tag<ByOrder>,
                            bmi::composite_key<Member, bmi::member<Member, int, &Member::priority>,
                                               bmi::member<Member, uint64_t, &Member::arrival>>,
                            bmi::composite_key_compare<std::greater<int>, std::less<uint64_t>>>>>
    Container;

}  // namespace

struct PriorityQueueImpl::Members {
    Container container;
    // The token index keeps the buckets of its largest size: an emptied queue starts afresh, so
    // that a burst of queued transfers leaves nothing behind once it has drained.
    void shrinkWhenEmpty() {
        // Erasing does not shrink the hash table, so the swap hands it to a temporary that frees
        // it. Tables of up to 64 buckets are kept, which spares a small queue from reallocating
        // each time it empties.
        if (container.empty() && container.get<ByToken>().bucket_count() > 64) Container().swap(container);
    }
};

PriorityQueueImpl::PriorityQueueImpl() : _members(new Members) {}

// Defined here, where Members is complete, since the unique_ptr must be able to delete it.
PriorityQueueImpl::~PriorityQueueImpl() = default;

void PriorityQueueImpl::push(const WorkProviderPtr &provider) {
    if (!provider) return;
    unsigned token = provider->getToken();
    auto &byToken = _members->container.get<ByToken>();
    // A repeated token leaves the first entry with its priority and place, and returns before its
    // work could be counted twice.
    if (byToken.find(token) != byToken.end()) return;
    uint32_t available = provider->getAvailableWorkCount();
    if (available == 0) return;
    _availableWork += available;
    _members->container.insert(Member{token, provider->getPriority(), _arrivals++, provider});
}

bool PriorityQueueImpl::remove(const WorkProviderPtr &provider) {
    if (!provider) return false;
    auto &byToken = _members->container.get<ByToken>();
    auto it = byToken.find(provider->getToken());
    if (it == byToken.end()) return false;
    byToken.erase(it);
    _members->shrinkWhenEmpty();
    _availableWork -= provider->getAvailableWorkCount();
    return true;
}

WorkProviderPtr PriorityQueueImpl::find(unsigned token) {
    auto &byToken = _members->container.get<ByToken>();
    auto it = byToken.find(token);
    return it == byToken.end() ? WorkProviderPtr() : it->provider;
}

WorkProviderPtr PriorityQueueImpl::pop() {
    auto &byOrder = _members->container.get<ByOrder>();
    if (byOrder.empty()) return WorkProviderPtr();
    auto first = byOrder.begin();
    // Copied before the erase, which destroys the entry that first points to.
    WorkProviderPtr provider = first->provider;
    byOrder.erase(first);
    _members->shrinkWhenEmpty();
    _availableWork -= provider->getAvailableWorkCount();
    return provider;
}

void PriorityQueueImpl::cancelAll() {
    // Copied first: a provider's cancel must not disturb the walk.
    std::vector<WorkProviderPtr> members;
    // The walk uses the token index, so the cancel order does not follow priority. Nothing is
    // erased here: entries stay queued until remove or pop takes them out.
    for (const Member &member : _members->container) members.push_back(member.provider);
    for (const WorkProviderPtr &provider : members) provider->cancel(true);
}

// Returns the running counter without asking the providers, so work a member gains or loses while
// queued does not show here.
uint32_t PriorityQueueImpl::getAvailableWorkCount() { return _availableWork; }

uint32_t PriorityQueueImpl::size() { return static_cast<uint32_t>(_members->container.size()); }

bool PriorityQueueImpl::isEmpty() { return _members->container.empty(); }
