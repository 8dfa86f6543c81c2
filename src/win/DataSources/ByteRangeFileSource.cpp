/*
 * Limits a file-backed request body to one part of an upload. The constructor turns the part's
 * offset and length into start, position and end, then compares these with the full range to tell
 * whether the part opens or closes the upload.
 */
#include "ByteRangeFileSource.h"

#include <algorithm>
#include <cinttypes>

#include "OrviLog.h"

ByteRangeFileSource::ByteRangeFileSource(const OrviRange &fullRange, const std::string &filePath,
                                         const OrviRange &partRange,
                                         const std::shared_ptr<ClientCallbackHandler> &handler)
    : FileSource(filePath, handler), _partRange(partRange) {
    // This only logs; construction carries on with the range as given.
    if (_partRange.offset >= _length && _partRange.length == 0)
        ORVI_LOG(3, "ByteRangeFileSource::ByteRangeFileSource",
                 "Bad range specified for resource of length: %" PRIu64 ", startRange: %" PRIu64 " length %" PRIu64,
                 _length, _partRange.offset, _partRange.length);
    _start = _position = _partRange.offset;
    // A range that would run past 64 bits stops at the top of the range.
    const uint64_t partEnd = _partRange.offset + std::min(_partRange.length, UINT64_MAX - _partRange.offset);
    // An empty file gets end 0 whatever range was asked for.
    _end = _length == 0 ? 0 : partEnd;
    // With a full range of offset 0 and length 100, part (0, 50) is first but not last, and part
    // (50, 50) ends at 100 and is last. A single part covering everything is both.
    _firstPart = _start == fullRange.offset;
    _lastPart = _end == fullRange.offset + fullRange.length;
}

DataSourcePtr createByteRangeFileSource(const OrviRange &fullRange, const std::string &filePath,
                                        const OrviRange &partRange,
                                        const std::shared_ptr<ClientCallbackHandler> &handler) {
    return DataSourcePtr(new ByteRangeFileSource(fullRange, filePath, partRange, handler));
}
