/*
 * Appends response bytes until one more than the limit is held, then drops the rest.
 */
#include "StringStreamSink.h"

#include <algorithm>

// Capped one below the maximum so that _limit + 1 cannot wrap to 0.
StringStreamSink::StringStreamSink(uint64_t limit) : _limit(std::min<uint64_t>(limit, UINT64_MAX - 1)) {}

void StringStreamSink::write(const void *data, uint64_t length) {
    if (data == nullptr || length == 0) return;
    // With a limit of 10 and 8 bytes held, room is 3; at 11 bytes it is 0.
    const uint64_t room = _limit + 1 - std::min<uint64_t>(_text.size(), _limit + 1);
    const uint64_t k = std::min(length, room);
    if (k != 0) _text.append(static_cast<const char *>(data), static_cast<size_t>(k));
}

DataSinkPtr createStringStreamSink(uint64_t limit) { return DataSinkPtr(new StringStreamSink(limit)); }
