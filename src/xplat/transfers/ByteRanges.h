// A set of byte ranges of a file, merged where they touch or overlap: which bytes were written.
// No lock of its own; its owner guards it.
#pragma once

#include <boost/icl/interval_set.hpp>

#include <cstdint>
#include <functional>

class ByteRanges {
public:
    // Adds [offset, offset + length); an empty range adds nothing.
    void add(uint64_t offset, uint64_t length) {
        if (length != 0) _ranges += Interval(offset, endOf(offset, length));
    }
    // Removes [offset, offset + length) (length 0: everything from offset on).
    void remove(uint64_t offset, uint64_t length) {
        _ranges -= Interval(offset, length == 0 ? UINT64_MAX : endOf(offset, length));
    }
    // True when every byte of [offset, offset + length) is in the set (length above 0).
    bool covers(uint64_t offset, uint64_t length) const {
        if (length == 0 || offset + length < offset) return false;
        return boost::icl::contains(_ranges, Interval(offset, offset + length));
    }
    // The number of bytes in the set.
    uint64_t bytes() const { return static_cast<uint64_t>(boost::icl::length(_ranges)); }
    void clear() { _ranges.clear(); }

private:
    typedef boost::icl::right_open_interval<uint64_t> Interval;
    // One past the last byte, held at the end of the address space.
    static uint64_t endOf(uint64_t offset, uint64_t length) {
        return offset + length < offset ? UINT64_MAX : offset + length;
    }
    boost::icl::interval_set<uint64_t, std::less, Interval> _ranges;  // joined: disjoint, not touching
};
