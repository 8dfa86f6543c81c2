// The empty request body: nothing to deliver, size 0. Owned by its request; one thread at a time.
#pragma once

#include "DataSource.h"

class NullSource : public DataSource {
public:
    NullSource() = default;
    ~NullSource() override = default;

    bool hasMoreData() override { return false; }
    bool read(void *, uint64_t, uint64_t &) override { return true; }
    uint64_t getBytesRead() override { return 0; }
    uint64_t getSize() override { return 0; }
    std::string getContentType() override { return kOctetStreamContentType; }
    bool isFirstPart() override { return true; }
    bool isLastPart() override { return true; }
    std::string getMD5Checksum() override { return std::string(); }
    int getError(std::string &) override { return 0; }
};
