/*
 * Serves a string held in memory as a request body: a read copies the next bytes and advances the
 * position that the header's progress queries report.
 */
#include "StringSource.h"

#include <algorithm>
#include <cstring>

#include "ORVIUtils.h"

StringSource::StringSource(std::string content, std::string contentType)
    : _content(std::move(content)), _contentType(std::move(contentType)) {}

bool StringSource::read(void *buffer, uint64_t size, uint64_t &bytesRead) {
    bytesRead = 0;
    // An exhausted or empty text is a successful read of zero bytes, not an error.
    if (_position >= _content.size()) return true;
    // With 10 bytes of text and the position at 8, a request for 4 copies 2.
    const uint64_t k = std::min<uint64_t>(size, _content.size() - _position);
    if (k != 0) std::memcpy(buffer, _content.data() + _position, static_cast<size_t>(k));
    _position += k;
    bytesRead = k;
    return true;
}

// Hashes the whole text, wherever the read position stands.
std::string StringSource::getMD5Checksum() { return ORVIUtils::getMD5ChecksumOfString(_content); }
