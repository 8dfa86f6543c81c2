/*
 * Lays a response body out in a file from offset 0: the sink only tracks where the next block
 * belongs, and the transfer does the positioned write. Blocks of 100 and 50 bytes get offsets 0
 * and 100.
 */
#include "FileSink.h"

#include "PlatformFileOStream.h"

namespace {
const int kOpenExisting = 2;  // the download creates the file before the first block
}

FileSink::FileSink(OutputFileWriter *transfer, const std::string &filePath,
                   const std::shared_ptr<ClientCallbackHandler> &handler)
    : _transfer(transfer), _handler(handler), _filePath(filePath) {}

std::shared_ptr<PlatformFileOStream> FileSink::openStream() {
    return std::make_shared<PlatformFileOStream>(_filePath, kOpenExisting);
}

void FileSink::write(const void *data, uint64_t length) {
    std::shared_ptr<PlatformFileOStream> stream = openStream();
    if (_transfer) _transfer->writeOutputData(_writeOffset, data, length, stream);
    // The transfer has been called even with a stream that failed to open; the offset stays, so
    // the next block gets the same place.
    if (stream->handle == INVALID_HANDLE_VALUE) return;
    _writeOffset += length;
}

DataSinkPtr createFileSink(OutputFileWriter *transfer, const std::string &filePath,
                           const std::shared_ptr<ClientCallbackHandler> &handler) {
    return DataSinkPtr(new FileSink(transfer, filePath, handler));
}
