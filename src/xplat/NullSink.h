// A response destination that keeps nothing. Owned by its request; one thread at a time.
#pragma once

#include "DataSink.h"

class NullSink : public DataSink {
public:
    NullSink() = default;
    ~NullSink() override = default;

    void finish() override {}
    void write(const void *, uint64_t) override {}
    void getData(std::string &) override {}
    void reset() override {}
    int getError(std::string &) override { return 0; }
};
