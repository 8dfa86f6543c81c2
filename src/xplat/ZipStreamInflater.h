// The decoding zlib stream: inflate with automatic zlib/gzip header detection in gzip mode,
// zlib headers only otherwise. Owned by its filter; one thread at a time.
#pragma once

#include "ZipStreamHandler.h"

class ZipStreamInflater : public ZipStreamHandler {
public:
    ZipStreamInflater(uint64_t outputSize, bool gzip) : ZipStreamHandler(outputSize), _gzip(gzip) {}
    ~ZipStreamInflater() override;

protected:
    int processStream() override;
    int endStream() override;
    int initStream() override;

private:
    bool _gzip;
};
