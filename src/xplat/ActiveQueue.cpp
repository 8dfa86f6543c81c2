// The admitted providers and the user and bulk admission policies.
#include "ActiveQueue.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "PriorityQueue.h"

bool ActiveQueue::remove(const WorkProviderPtr &provider) {
    size_t before = _members.size();
    _members.remove(provider);
    return _members.size() != before;
}

WorkProviderPtr ActiveQueue::find(unsigned token) {
    for (const WorkProviderPtr &member : _members) {
        if (member->getToken() == token) return member;
    }
    return WorkProviderPtr();
}

void ActiveQueue::cancelAll() {
    // Copied first: a provider's cancel must not disturb the walk.
    std::vector<WorkProviderPtr> members(_members.begin(), _members.end());
    for (const WorkProviderPtr &provider : members) provider->cancel(true);
}

uint32_t ActiveQueue::getAvailableWorkCount() {
    uint32_t sum = 0;
    for (const WorkProviderPtr &member : _members) sum += member->getAvailableWorkCount();
    return sum;
}

uint32_t ActiveQueue::size() { return static_cast<uint32_t>(_members.size()); }

bool ActiveQueue::isEmpty() { return _members.empty(); }

WorkProviderPtr UserPolicyActiveQueue::getNextWorkProvider(PriorityQueue &waiting) {
    for (const WorkProviderPtr &member : _members) {
        if (member->getAvailableWorkCount() != 0) return member;
    }
    if (_members.size() < _limit) {
        WorkProviderPtr admitted = waiting.pop();
        if (admitted) {
            _members.push_back(admitted);
            return admitted;
        }
    }
    return WorkProviderPtr();
}

bool BulkPolicyActiveQueue::remove(const WorkProviderPtr &provider) {
    if (_members.empty()) return false;
    while (_cursor != _members.end() && *_cursor == provider) ++_cursor;
    return ActiveQueue::remove(provider);
}

WorkProviderPtr BulkPolicyActiveQueue::getNextWorkProvider(PriorityQueue &waiting) {
    // 1. Admissions of the current batch come first, one per call, behind the cursor.
    if (_pendingAdmissions != 0) {
        WorkProviderPtr admitted = waiting.pop();
        if (admitted) {
            _members.insert(_cursor, admitted);
            --_pendingAdmissions;
            return admitted;
        }
    }
    // 2. The rest of the current pass.
    for (Members::iterator it = _cursor; it != _members.end(); ++it) {
        if ((*it)->getAvailableWorkCount() != 0) {
            _cursor = std::next(it);
            return *it;
        }
    }
    // 3. The pass is over: the next batch fills the free places.
    Members::iterator oldCursor = _cursor;
    uint32_t admittedCount = static_cast<uint32_t>(_members.size());
    uint32_t freePlaces = _limit > admittedCount ? _limit - admittedCount : 0;
    _pendingAdmissions = std::min(waiting.size(), freePlaces);
    if (_pendingAdmissions == 0) {
        // 4. A new pass over the members before the old cursor.
        for (Members::iterator it = _members.begin(); it != oldCursor; ++it) {
            if ((*it)->getAvailableWorkCount() != 0) {
                _cursor = std::next(it);
                return *it;
            }
        }
        _cursor = _members.begin();
        return WorkProviderPtr();
    }
    // 5. The batch's first admission; the new pass starts at the second member.
    WorkProviderPtr admitted = waiting.pop();
    if (!admitted) return WorkProviderPtr();
    _members.push_back(admitted);
    --_pendingAdmissions;
    _cursor = _members.size() > 1 ? std::next(_members.begin()) : _members.end();
    return admitted;
}
