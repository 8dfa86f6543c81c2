// The gzip (or zlib) decoding filter of a gzip-encoded response body; its stream is opened on
// construction. Owned by its FilteredSink; one thread at a time.
#pragma once

#include "GzipFilter.h"

class GzipInputFilter : public GzipFilter {
public:
    explicit GzipInputFilter(uint64_t outputBufferSize);
    ~GzipInputFilter() override = default;
};
