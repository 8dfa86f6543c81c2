/*
 * Joins three pieces into one stream by tracking how far each has been delivered. The derived
 * class supplies the texts on first use, before their lengths are needed. A single read never
 * mixes pieces, so a short read does not mean the end.
 */
#include "MimeSources.h"

#include <algorithm>
#include <cstring>

MimeSources::MimeSources(DataSourcePtr inner, std::string filePath)
    : _inner(std::move(inner)), _filePath(std::move(filePath)) {}

// Cannot run in the constructor, because the texts come from pure virtual methods.
void MimeSources::buildTexts() {
    if (_textsBuilt) return;
    _preamble = getPreamble();
    _epilogue = getEpilogue();
    _textsBuilt = true;
}

uint64_t MimeSources::deliver(const std::string &text, uint64_t &delivered, void *buffer, uint64_t size) {
    // With 100 bytes of text and a 64-byte buffer, successive calls copy 64 and then 36.
    const uint64_t k = std::min<uint64_t>(size, text.size() - delivered);
    if (k != 0) std::memcpy(buffer, text.data() + delivered, static_cast<size_t>(k));
    delivered += k;
    return k;
}

bool MimeSources::read(void *buffer, uint64_t size, uint64_t &bytesRead) {
    buildTexts();
    bytesRead = 0;
    if (_preambleDelivered < _preamble.size()) {
        bytesRead = deliver(_preamble, _preambleDelivered, buffer, size);
        return true;
    }
    if (!_innerFinished) {
        if (!_inner->read(buffer, size, bytesRead)) return false;
        if (bytesRead != 0) return true;
        // An empty read ends the inner data; the same call goes on to the epilogue rather than
        // returning 0 bytes while text remains.
        _innerFinished = true;
    }
    if (_epilogueDelivered < _epilogue.size()) {
        bytesRead = deliver(_epilogue, _epilogueDelivered, buffer, size);
        return true;
    }
    return true;
}

bool MimeSources::hasMoreData() {
    buildTexts();
    return _preambleDelivered < _preamble.size() || (!_innerFinished && _inner->hasMoreData()) ||
           _epilogueDelivered < _epilogue.size();
}

uint64_t MimeSources::getBytesRead() { return _preambleDelivered + _inner->getBytesRead() + _epilogueDelivered; }

uint64_t MimeSources::getSize() {
    buildTexts();
    return _inner->getSize() + _preamble.size() + _epilogue.size();
}
