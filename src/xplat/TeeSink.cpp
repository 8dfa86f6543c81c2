/*
 * Feeds each write to a bounded text copy and to the inner sink, which receives the full length.
 */
#include "TeeSink.h"

TeeSink::TeeSink(DataSinkPtr inner, uint64_t limit) : _inner(std::move(inner)), _copy(createStringStreamSink(limit)), _limit(limit) {}

void TeeSink::write(const void *data, uint64_t length) {
    _copy->write(data, length);
    _inner->write(data, length);
}

void TeeSink::reset() {
    _inner->reset();
    // StringStreamSink::reset keeps its text, so starting over takes a fresh copy with the same
    // limit.
    _copy = createStringStreamSink(_limit);
}

DataSinkPtr createTeeSink(DataSinkPtr inner, uint64_t limit) { return DataSinkPtr(new TeeSink(std::move(inner), limit)); }
