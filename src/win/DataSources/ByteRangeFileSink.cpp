/*
 * Directs a ranged response body to its place in the output file: writing starts at the range's
 * offset, and finishing passes range and stream to the transfer. A reset turns the sink into one
 * for the whole resource.
 */
#include "ByteRangeFileSink.h"

#include "PlatformFileOStream.h"

ByteRangeFileSink::ByteRangeFileSink(OutputFileWriter *transfer, const std::string &filePath, const OrviRange &range,
                                     const std::shared_ptr<ClientCallbackHandler> &handler)
    : FileSink(transfer, filePath, handler), _range(range) {
    _writeOffset = range.offset;
}

void ByteRangeFileSink::finish() {
    std::shared_ptr<PlatformFileOStream> stream = openStream();
    // Without a transfer the stream is still opened, but nothing is flushed.
    if (_transfer) _transfer->flushOutputData(_range, stream);
}

void ByteRangeFileSink::reset() {
    _range.offset = 0;
    _range.length = 0;
    _writeOffset = 0;
}

DataSinkPtr createByteRangeFileSink(OutputFileWriter *transfer, const std::string &filePath,
                                    const OrviRange &range, const std::shared_ptr<ClientCallbackHandler> &handler) {
    return DataSinkPtr(new ByteRangeFileSink(transfer, filePath, range, handler));
}
