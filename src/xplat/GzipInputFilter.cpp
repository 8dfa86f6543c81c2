/*
 * Hands the base a ZipStreamInflater and opens it before any write.
 */
#include "GzipInputFilter.h"

#include "ZipStreamInflater.h"

GzipInputFilter::GzipInputFilter(uint64_t outputBufferSize)
    : GzipFilter(std::unique_ptr<ZipStreamHandler>(new ZipStreamInflater(outputBufferSize, true))) {
    stream().open();
}
