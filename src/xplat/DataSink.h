// Where the body of one HTTP response goes. Each request attempt owns exactly one sink, built
// through the create functions below, written in blocks of up to 1 MiB on WinHTTP's callback
// threads (or the worker thread when a cached body is served), one thread at a time.
// Sinks take no locks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Work.h"

class ClientCallbackHandler;
class PlatformFileOStream;

class DataSink {
public:
    DataSink() = default;
    DataSink(const DataSink &) = delete;
    DataSink &operator=(const DataSink &) = delete;
    virtual ~DataSink() = default;

    // The body is complete.
    virtual void finish() = 0;
    // The next block of the body, in order.
    virtual void write(const void *data, uint64_t length) = 0;
    // Replaces out with the body collected so far; sinks that collect nothing leave it unchanged.
    virtual void getData(std::string &out) = 0;
    // Start again from the beginning of the body.
    virtual void reset() = 0;
    // The orvi_error code of a failure the sink itself detected (0 none) and its message;
    // message is left untouched when the result is 0. Only the gzip-decoding sink fails this
    // way (a corrupt or truncated body); the request asks after every write and after finish
    // and fails the attempt with it. File failures are reported through the transfer instead.
    virtual int getError(std::string &message) = 0;
};

typedef std::unique_ptr<DataSink> DataSinkPtr;

// What a file sink needs of its transfer: the transfer writes (or keeps) each block through the
// stream it is handed, and writes what it kept for a range when that range is finished.
// Implemented by Transfer; called on the threads that drive the requests.
class OutputFileWriter {
public:
    virtual ~OutputFileWriter() = default;
    virtual void writeOutputData(uint64_t offset, const void *data, uint64_t size,
                                 const std::shared_ptr<PlatformFileOStream> &stream) = 0;
    virtual void flushOutputData(const OrviRange &range, const std::shared_ptr<PlatformFileOStream> &stream) = 0;
};

// The receiver of a filter's decoded output.
class FilteredDataHandler {
public:
    virtual void handleData(const void *data, uint32_t length) = 0;
    virtual ~FilteredDataHandler() = default;
};

// A block a filter consumes; the filter advances it in place.
struct DataBuffer {
    const unsigned char *data;
    uint32_t length;
};

// Upper bound of a body collected as text (adapter answers, error bodies). A string-stream sink
// keeps at most this many bytes plus one, so a reader can tell an answer that passed the bound
// (longer than the bound) from one that fits.
const uint64_t kMaxCollectedResponseBytes = 1048576;

// Through the transfer into the output file, at offset 0 and on.
DataSinkPtr createFileSink(OutputFileWriter *transfer, const std::string &filePath,
                           const std::shared_ptr<ClientCallbackHandler> &handler);
// Through the transfer into the output file, from range.offset on; finish hands the range over.
DataSinkPtr createByteRangeFileSink(OutputFileWriter *transfer, const std::string &filePath,
                                    const OrviRange &range, const std::shared_ptr<ClientCallbackHandler> &handler);
// To the host's response-body callback; the first block is reported at startOffset.
DataSinkPtr createMemorySink(uint64_t startOffset, const std::shared_ptr<ClientCallbackHandler> &handler);
DataSinkPtr createNullSink();
// Collects the body as text, at most limit + 1 bytes of it.
DataSinkPtr createStringStreamSink(uint64_t limit = kMaxCollectedResponseBytes);
// Decodes a gzip or zlib body into inner (taken over), with a 1 MiB output buffer.
DataSinkPtr createFilteredSink(DataSinkPtr inner);
