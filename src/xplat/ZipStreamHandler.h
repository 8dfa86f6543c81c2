// A zlib stream with its fixed output buffer: the step machinery under the gzip filter.
// Closed until opened, open while it decodes, closed for good after a failed step or close.
// Owned by its filter; one thread at a time; no locks (the log is the only shared resource).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "DataSink.h"

// "Data Error." and the like, with " Message " and zlib's message when there is one.
std::string zlibStatusText(int status, const char *message);

class ZipStreamHandler {
public:
    // outputSize is clamped to 32 bits.
    explicit ZipStreamHandler(uint64_t outputSize);
    virtual ~ZipStreamHandler() = default;
    ZipStreamHandler(const ZipStreamHandler &) = delete;
    ZipStreamHandler &operator=(const ZipStreamHandler &) = delete;

    // One step over input; input is advanced past what was consumed and output points into the
    // output buffer (valid until the next step). A further member after the end of one is
    // started afresh. False (output {none, 0}) when closed or when the step failed.
    bool write(DataBuffer &input, DataBuffer &output);
    // One step without input.
    bool flush(DataBuffer &output);
    void open();
    void close();

    bool isClosed() const { return _closed; }
    // The current member's compressed data has ended.
    bool isStreamEnded() const { return _ended; }
    // Some compressed input has been consumed since the stream was opened.
    bool hasConsumedInput() const { return _consumedInput; }
    // The text of the last failure, empty when none.
    const std::string &lastErrorText() const { return _lastError; }

protected:
    virtual int processStream() = 0;
    virtual int endStream() = 0;
    virtual int initStream() = 0;

    z_stream _stream;

private:
    bool judgeStep(int status, DataBuffer *input, uint32_t inputLength, DataBuffer &output);
    void fail(const char *what, int status);

    std::vector<unsigned char> _output;
    bool _closed = true;
    bool _ended = false;
    bool _consumedInput = false;
    std::string _lastError;
};
