/*
 * Drives a zlib stream step by step, from the caller's input into one buffer allocated at
 * construction. A step points the stream at both, runs the subclass's processStream, and has
 * judgeStep turn zlib's counters into an advanced input and a view of the output. A refused status
 * goes to fail, which keeps the text and closes the stream. A full buffer ends a step early, so
 * callers repeat write while input remains.
 */
#include "ZipStreamHandler.h"

#include <algorithm>
#include <cstring>

#include "OrviLog.h"

std::string zlibStatusText(int status, const char *message) {
    std::string text;
    switch (status) {
    case Z_VERSION_ERROR: text = "Version Error."; break;
    case Z_BUF_ERROR: text = "Buffer Error."; break;
    case Z_MEM_ERROR: text = "Memory Error."; break;
    case Z_DATA_ERROR: text = "Data Error."; break;
    case Z_STREAM_ERROR: text = "Stream Error."; break;
    case Z_ERRNO: text = "Error."; break;
    case Z_NEED_DICT: text = "Dictionary Needed."; break;
    default: text = "Unknown zlib status: " + std::to_string(status) + "."; break;
    }
    if (message != nullptr) {
        text += " Message ";
        text += message;
    }
    return text;
}

// The size is capped because zlib counts output space in 32 bits: a request for 5 GiB becomes
// 4294967295 bytes.
ZipStreamHandler::ZipStreamHandler(uint64_t outputSize)
    : _output(static_cast<size_t>(std::min<uint64_t>(outputSize, UINT32_MAX)), 0) {
    std::memset(&_stream, 0, sizeof(_stream));
}

void ZipStreamHandler::open() {
    if (!_closed) return;
    std::memset(&_stream, 0, sizeof(_stream));
    // zlib reads these fields during initialisation; null allocators select its default ones.
    _stream.zalloc = Z_NULL;
    _stream.zfree = Z_NULL;
    _stream.opaque = Z_NULL;
    _stream.next_in = Z_NULL;
    _stream.avail_in = 0;
    const int status = initStream();
    if (status != Z_OK) {
        const std::string text = zlibStatusText(status, _stream.msg);
        ORVI_LOG(3, "ZipStreamHandler::open", "Error opening zlib stream: %s", text.c_str());
        _lastError = text;
        return;
    }
    _closed = false;
    _ended = false;
    _consumedInput = false;
}

void ZipStreamHandler::close() {
    if (_closed) return;
    // _closed is set below even when this fails, so the state is not released twice.
    const int status = endStream();
    if (status != Z_OK) {
        const std::string text = zlibStatusText(status, _stream.msg);
        ORVI_LOG(3, "ZipStreamHandler::close", "Error closing zlib stream: %s", text.c_str());
    }
    _closed = true;
}

bool ZipStreamHandler::judgeStep(int status, DataBuffer *input, uint32_t inputLength, DataBuffer &output) {
    const uint32_t produced = static_cast<uint32_t>(_output.size()) - _stream.avail_out;
    // Z_BUF_ERROR with nothing produced means zlib could make no progress, which more input can
    // cure. Z_NEED_DICT is refused, since nothing here supplies a dictionary.
    const bool pass = status == Z_OK || status == Z_STREAM_END || (status == Z_BUF_ERROR && produced == 0);
    if (!pass) return false;
    if (input != nullptr) {
        // Of 100 bytes with avail_in left at 30, 70 were consumed: data moves on by 70 and length
        // becomes 30.
        const uint32_t consumed = inputLength - _stream.avail_in;
        input->data += consumed;
        input->length -= consumed;
        if (consumed != 0) _consumedInput = true;
    }
    if (status == Z_STREAM_END) _ended = true;
    output.data = _output.data();
    output.length = produced;
    return true;
}

// When the stream was already closed, status is still Z_ERRNO, the text is plain "Error." and
// close does nothing.
void ZipStreamHandler::fail(const char *what, int status) {
    // The message pointer belongs to zlib's state, so the text is taken before closing.
    _lastError = zlibStatusText(status, _closed ? nullptr : _stream.msg);
    close();
    if (std::strcmp(what, "write") == 0)
        ORVI_LOG(3, "ZipStreamHandler::write", "ZipStreamHandler failed to write: %s", _lastError.c_str());
    else
        ORVI_LOG(3, "ZipStreamHandler::flush", "ZipStreamHandler failed to flush: %s", _lastError.c_str());
}

bool ZipStreamHandler::write(DataBuffer &input, DataBuffer &output) {
    int status = Z_ERRNO;
    if (!_closed) {
        if (_ended && input.length != 0) {
            // Bytes after the end of a member: decode them as a further member, so trailing
            // bytes that are not one fail as corrupt data instead of being passed over.
            // The finished member's state is released; inflateEnd fails only on a corrupt state
            // record, and a new one is initialised right after in either case.
            endStream();
            std::memset(&_stream, 0, sizeof(_stream));
            status = initStream();
            if (status != Z_OK) {
                // Marked closed directly: initialisation failed, so close would end a stream that
                // has no state.
                _closed = true;
                _lastError = zlibStatusText(status, nullptr);
                ORVI_LOG(3, "ZipStreamHandler::write", "ZipStreamHandler failed to write: %s", _lastError.c_str());
                output.data = nullptr;
                output.length = 0;
                return false;
            }
            _ended = false;
        }
        _stream.next_in = const_cast<Bytef *>(input.data);
        _stream.avail_in = input.length;
        _stream.next_out = _output.data();
        _stream.avail_out = static_cast<uInt>(_output.size());
        const uint32_t inputLength = input.length;
        // Empty input skips zlib; avail_out is still the full size, so judgeStep reports success
        // with no output.
        status = input.length != 0 ? processStream() : Z_OK;
        if (judgeStep(status, &input, inputLength, output)) return true;
    }
    fail("write", status);
    output.data = nullptr;
    output.length = 0;
    return false;
}

// Draws out what zlib still holds after the buffer filled up, at most one buffer a call, so it is
// repeated until output.length is 0. Success does not prove the member complete: cut-off input
// gives Z_BUF_ERROR with nothing produced, which passes. isStreamEnded tells the difference.
bool ZipStreamHandler::flush(DataBuffer &output) {
    int status = Z_ERRNO;
    if (!_closed) {
        _stream.next_in = Z_NULL;
        _stream.avail_in = 0;
        _stream.next_out = _output.data();
        _stream.avail_out = static_cast<uInt>(_output.size());
        status = processStream();
        if (judgeStep(status, nullptr, 0, output)) return true;
    }
    fail("flush", status);
    output.data = nullptr;
    output.length = 0;
    return false;
}
