// Hands each block of a response body to the host's response-body callback with its offset in
// the resource. Owned by its request; one thread at a time. Progress is counted by the request.
#pragma once

#include <memory>

#include "DataSink.h"

class MemorySink : public DataSink {
public:
    MemorySink(uint64_t startOffset, const std::shared_ptr<ClientCallbackHandler> &handler);
    ~MemorySink() override = default;

    void finish() override {}
    void write(const void *data, uint64_t length) override;
    void getData(std::string &) override {}
    void reset() override { _offset = 0; }
    int getError(std::string &) override { return 0; }

private:
    std::shared_ptr<ClientCallbackHandler> _handler;
    uint64_t _offset;  // reported with the next block
};
