/*
 * Forwards each block straight to the host without buffering, keeping just a running offset.
 */
#include "MemorySink.h"

#include "ClientCallbackHandler.h"

MemorySink::MemorySink(uint64_t startOffset, const std::shared_ptr<ClientCallbackHandler> &handler)
    : _handler(handler), _offset(startOffset) {}

void MemorySink::write(const void *data, uint64_t length) {
    if (data == nullptr || length == 0) return;
    if (_handler) _handler->invokeResponseBodyCallback(_offset, data, length);
    // Advances even without a handler; from 100, blocks of 50 and 30 bytes get offsets 100 and
    // 150.
    _offset += length;
}

DataSinkPtr createMemorySink(uint64_t startOffset, const std::shared_ptr<ClientCallbackHandler> &handler) {
    return DataSinkPtr(new MemorySink(startOffset, handler));
}
