// A streaming transformation of a response body in front of a sink. Owned by its FilteredSink;
// one thread at a time.
#pragma once

#include <string>

#include "DataSink.h"

class DataFilter {
public:
    DataFilter() = default;
    DataFilter(const DataFilter &) = delete;
    DataFilter &operator=(const DataFilter &) = delete;
    virtual ~DataFilter() = default;

    // Consumes the input block and hands every resulting block to output; false on a failure.
    virtual bool write(DataBuffer &input, FilteredDataHandler &output) = 0;
    // Hands out what is still pending at the end of the body; false when the body was
    // incomplete or the filter had failed.
    virtual bool flush(FilteredDataHandler &output) = 0;
    // What went wrong, after a false result.
    virtual std::string getErrorText() { return std::string(); }
};
