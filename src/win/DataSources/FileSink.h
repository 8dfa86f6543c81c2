// Writes a response body into the transfer's output file: every block through a new output
// stream handed to the transfer, which seeks and writes (or keeps the block for later).
// Owned by its request; one thread at a time (WinHTTP callback threads). Progress is counted by the
// request as the bytes arrive, not here.
#pragma once

#include <memory>
#include <string>

#include "DataSink.h"

class FileSink : public DataSink {
public:
    FileSink(OutputFileWriter *transfer, const std::string &filePath,
             const std::shared_ptr<ClientCallbackHandler> &handler);
    ~FileSink() override = default;

    void finish() override {}
    // Advances only past a block whose stream opened; write failures are the transfer's.
    void write(const void *data, uint64_t length) override;
    void getData(std::string &) override {}
    void reset() override { _writeOffset = 0; }
    int getError(std::string &) override { return 0; }

protected:
    std::shared_ptr<PlatformFileOStream> openStream();

    OutputFileWriter *_transfer;  // not owned; outlives its requests
    std::shared_ptr<ClientCallbackHandler> _handler;
    std::string _filePath;
    uint64_t _writeOffset = 0;    // file offset of the next block
};
