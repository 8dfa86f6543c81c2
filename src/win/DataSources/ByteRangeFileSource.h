// A request body read from one range of a local file (one part of an upload), with whether the
// part begins and ends the whole upload. Owned by its request; one thread at a time.
#pragma once

#include "FileSource.h"
#include "Work.h"

class ByteRangeFileSource : public FileSource {
public:
    // fullRange: the range of the whole upload; partRange: this request's own range.
    ByteRangeFileSource(const OrviRange &fullRange, const std::string &filePath, const OrviRange &partRange,
                        const std::shared_ptr<ClientCallbackHandler> &handler);
    ~ByteRangeFileSource() override = default;

    // The part's length, whatever the file holds.
    uint64_t getSize() override { return _partRange.length; }
    bool isFirstPart() override { return _firstPart; }
    bool isLastPart() override { return _lastPart; }

private:
    OrviRange _partRange;
    bool _firstPart = false;
    bool _lastPart = false;
};
