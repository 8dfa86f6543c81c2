/*
 * Pulls an upload body out of the host: the constructor asks for the total length, then read
 * requests blocks from the current offset. Without a handler the length stays 0, so hasMoreData is
 * false from the start. An oversized answer is final: later reads fail at once and getError keeps
 * giving the reason.
 */
#include "MemorySource.h"

#include <cstring>

#include "ClientCallbackHandler.h"

MemorySource::MemorySource(const std::shared_ptr<ClientCallbackHandler> &handler) : _handler(handler) {
    uint64_t length = 0;
    if (_handler) _handler->invokeRequestBodyContentLengthCallback(&length);
    _size = length;
}

bool MemorySource::read(void *buffer, uint64_t size, uint64_t &bytesRead) {
    bytesRead = 0;
    if (_errorCode != 0) return false;
    // Bytes the host leaves unwritten are then zero instead of old memory.
    if (buffer != nullptr && size != 0) std::memset(buffer, 0, static_cast<size_t>(size));
    uint64_t provided = 0;
    if (_handler) _handler->invokeRequestBodyCallback(_offset, buffer, &provided, size);
    // Checked before the offset moves: 70 bytes reported for a 64-byte buffer fail here, while 0
    // bytes count as success.
    if (provided > size) {
        _errorCode = ORVI_TOO_MUCH_DATA;
        _errorMessage = "The request body callback reported " + std::to_string(provided) +
                        " bytes for a buffer of " + std::to_string(size) + " bytes";
        return false;
    }
    bytesRead = provided;
    _offset += provided;
    if (provided != 0 && _handler) {
        if (!_attemptBegun) {
            _attemptBegun = true;
            _handler->beginPayloadAttempt(ClientCallbackHandler::PayloadSide::requestBody, 0);
        }
        _handler->reportPayloadBytes(ClientCallbackHandler::PayloadSide::requestBody, 0, provided);
    }
    return true;
}

int MemorySource::getError(std::string &message) {
    if (_errorCode != 0) message = _errorMessage;
    return _errorCode;
}

DataSourcePtr createMemorySource(const std::shared_ptr<ClientCallbackHandler> &handler) {
    return DataSourcePtr(new MemorySource(handler));
}
