// Writes the body of one range request into the transfer's output file from the range's offset
// on, and hands the range to the transfer when finished. Owned by its request; one thread at a
// time.
#pragma once

#include "FileSink.h"
#include "Work.h"

class ByteRangeFileSink : public FileSink {
public:
    ByteRangeFileSink(OutputFileWriter *transfer, const std::string &filePath, const OrviRange &range,
                      const std::shared_ptr<ClientCallbackHandler> &handler);
    ~ByteRangeFileSink() override = default;

    // Hands the range and a new stream to the transfer, which writes what it kept for it.
    void finish() override;
    // The whole resource from its first byte: range (0, 0), write offset 0.
    void reset() override;

    const OrviRange &getRange() const { return _range; }

private:
    OrviRange _range;
};
