// Decodes a compressed body through its zlib stream and hands the decoded blocks on. Owns the
// stream. Owned by its FilteredSink; one thread at a time.
#pragma once

#include <memory>

#include "DataFilter.h"
#include "ZipStreamHandler.h"

class GzipFilter : public DataFilter {
public:
    explicit GzipFilter(std::unique_ptr<ZipStreamHandler> stream) : _stream(std::move(stream)) {}
    ~GzipFilter() override = default;

    bool write(DataBuffer &input, FilteredDataHandler &output) override;
    // False also when compressed data was consumed but its end never arrived (a cut body).
    bool flush(FilteredDataHandler &output) override;
    std::string getErrorText() override;

protected:
    ZipStreamHandler &stream() { return *_stream; }

private:
    std::unique_ptr<ZipStreamHandler> _stream;
    std::string _error;  // a failure found by the filter itself
};
