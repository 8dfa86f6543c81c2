// A set of byte ranges of a file, merged where they touch or overlap: which bytes were written.
// No lock of its own; its owner guards it.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

class ByteRanges {
public:
    // Adds [offset, offset + length); an empty range adds nothing.
    void add(uint64_t offset, uint64_t length) {
        if (length == 0) return;
        uint64_t first = offset;
        uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
        auto it = _ranges.upper_bound(first);
        if (it != _ranges.begin()) {
            auto before = std::prev(it);
            if (before->second >= first) it = before;
        }
        while (it != _ranges.end() && it->first <= end) {
            if (it->first < first) first = it->first;
            if (it->second > end) end = it->second;
            it = _ranges.erase(it);
        }
        _ranges.emplace(first, end);
    }
    // Removes [offset, offset + length) (length 0: everything from offset on).
    void remove(uint64_t offset, uint64_t length) {
        const uint64_t end = length == 0 || offset + length < offset ? UINT64_MAX : offset + length;
        auto it = _ranges.upper_bound(offset);
        if (it != _ranges.begin()) {
            auto before = std::prev(it);
            if (before->second > offset) it = before;
        }
        while (it != _ranges.end() && it->first < end) {
            const uint64_t first = it->first, last = it->second;
            it = _ranges.erase(it);
            if (first < offset) _ranges.emplace(first, offset);
            if (last > end) {
                _ranges.emplace(end, last);
                break;
            }
        }
    }
    // True when every byte of [offset, offset + length) is in the set (length above 0).
    bool covers(uint64_t offset, uint64_t length) const {
        if (length == 0 || offset + length < offset) return false;
        auto it = _ranges.upper_bound(offset);
        if (it == _ranges.begin()) return false;
        --it;
        return it->first <= offset && it->second >= offset + length;
    }
    // The number of bytes in the set.
    uint64_t bytes() const {
        uint64_t sum = 0;
        for (const auto &range : _ranges) sum += range.second - range.first;
        return sum;
    }
    void clear() { _ranges.clear(); }

private:
    std::map<uint64_t, uint64_t> _ranges;  // first byte -> one past the last, disjoint, not touching
};
