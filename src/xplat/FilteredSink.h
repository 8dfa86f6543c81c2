// A sink in front of another: each block goes through a filter (gzip decoding) and the filter's
// output into the inner sink. Owns the filter and the inner sink. Owned by its request; one
// thread at a time. A decoding failure or a cut body is kept as the sink's error (code 7).
#pragma once

#include <memory>

#include "DataFilter.h"
#include "DataSink.h"

// Passes each non-empty filtered block to a sink's write.
class SinkDataHandler : public FilteredDataHandler {
public:
    explicit SinkDataHandler(DataSink *sink) : _sink(sink) {}
    void handleData(const void *data, uint32_t length) override {
        if (length != 0) _sink->write(data, length);
    }

private:
    DataSink *_sink;
};

class FilteredSink : public DataSink {
public:
    FilteredSink(DataSinkPtr inner, std::unique_ptr<DataFilter> filter);
    // Deletes the filter first, then the inner sink.
    ~FilteredSink() override;

    // Flushes the filter, then finishes the inner sink.
    void finish() override;
    void write(const void *data, uint64_t length) override;
    void getData(std::string &out) override { _inner->getData(out); }
    // The filter keeps its state.
    void reset() override { _inner->reset(); }
    // The decoding failure, else the inner sink's.
    int getError(std::string &message) override;

private:
    void recordFailure();

    DataSinkPtr _inner;
    std::unique_ptr<DataFilter> _filter;
    SinkDataHandler _handler;
    int _errorCode = 0;
    std::string _errorMessage;
};
