// A request body supplied by the host through its request-body callback, block by block.
// Owned by its request; one thread at a time (worker, then WinHTTP callback threads).
#pragma once

#include <memory>

#include "DataSource.h"

class MemorySource : public DataSource {
public:
    // Asks the host for the body length once.
    explicit MemorySource(const std::shared_ptr<ClientCallbackHandler> &handler);
    ~MemorySource() override = default;

    bool hasMoreData() override { return _offset < _size; }
    // Offers the host the whole buffer. A host that reports more bytes than the buffer holds
    // fails the read with error 28 and nothing is handed on.
    bool read(void *buffer, uint64_t size, uint64_t &bytesRead) override;
    uint64_t getBytesRead() override { return _offset; }
    uint64_t getSize() override { return _size; }
    std::string getContentType() override { return kOctetStreamContentType; }
    bool isFirstPart() override { return true; }
    bool isLastPart() override { return true; }
    std::string getMD5Checksum() override { return std::string(); }
    int getError(std::string &message) override;

private:
    std::shared_ptr<ClientCallbackHandler> _handler;
    uint64_t _offset = 0;  // bytes delivered
    uint64_t _size = 0;    // the host's content length
    bool _attemptBegun = false;  // progress: this attempt at the body started
    int _errorCode = 0;
    std::string _errorMessage;
};
