/*
 * Supplies a request body from a file piece by piece. The constructor opens the file once to fix
 * the end of the range; a read then opens its own stream, seeks to _position and advances it.
 * Failures become a code and message that getError hands out later.
 */
#include "FileSource.h"

#include <algorithm>

#include "ClientCallbackHandler.h"
#include "PlatformFileIStream.h"
#include "WinORVIUtils.h"

FileSource::FileSource(const std::string &filePath, const std::shared_ptr<ClientCallbackHandler> &handler)
    : _handler(handler), _filePath(filePath) {
    PlatformFileIStream stream(_filePath);
    if (stream.handle == INVALID_HANDLE_VALUE) {
        recordStreamFailure(stream.error);
        return;
    }
    _length = stream.Length();
    _end = _length;
}

void FileSource::recordStreamFailure(PlatformFileError error) {
    _errorMessage = "Invalid input stream";
    _errorCode = WinORVIUtils::mapFileError(error, ORVI_READ_STREAM_FAILURE, _errorMessage);
}

// True with bytesRead 0 means the end of the range; false means a failure that getError describes.
bool FileSource::read(void *buffer, uint64_t size, uint64_t &bytesRead) {
    bytesRead = 0;
    if (_position >= _end) return true;
    auto stream = std::make_shared<PlatformFileIStream>(_filePath);
    // The stream reads at most 32 bits' worth at once; the request offers 1 MiB.
    const uint64_t want = std::min<uint64_t>(std::min(size, _end - _position), UINT32_MAX);
    // The order matters: each step needs the one before it, and stream->error then holds the kind
    // of the step that failed.
    if (stream->handle == INVALID_HANDLE_VALUE || !stream->SetPosition(_position) ||
        !stream->ReadBlock(buffer, want, bytesRead)) {
        bytesRead = 0;
        recordStreamFailure(stream->error);
        return false;
    }
    // Advances by what was read, not by what was asked, so the next call continues after a short
    // read. A file of 2.5 MiB read 1 MiB at a time gives 1, 1 and 0.5 MiB.
    _position += bytesRead;
    if (bytesRead != 0 && _handler) {
        if (!_attemptBegun) {
            _attemptBegun = true;
            _handler->beginPayloadAttempt(ClientCallbackHandler::PayloadSide::requestBody, _start);
        }
        _handler->reportPayloadBytes(ClientCallbackHandler::PayloadSide::requestBody, _start, bytesRead);
    }
    return true;
}

std::string FileSource::getMD5Checksum() { return WinORVIUtils::getMD5Checksum(_filePath); }

int FileSource::getError(std::string &message) {
    if (_errorCode != 0) message = _errorMessage;
    return _errorCode;
}

DataSourcePtr createFileSource(const std::string &filePath, const std::shared_ptr<ClientCallbackHandler> &handler) {
    return DataSourcePtr(new FileSource(filePath, handler));
}
