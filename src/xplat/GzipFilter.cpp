/*
 * Steps the zlib stream and passes each decoded block on before taking the next step. write loops
 * until the input is used up; flush then drains what is pending and decides whether the body was
 * complete. A failure found here sets _error, which getErrorText prefers to the stream's own text.
 */
#include "GzipFilter.h"

#include "OrviLog.h"

bool GzipFilter::write(DataBuffer &input, FilteredDataHandler &output) {
    while (input.length != 0) {
        const uint32_t before = input.length;
        DataBuffer decoded{nullptr, 0};
        if (!_stream->write(input, decoded)) return false;
        if (decoded.length != 0) output.handleData(decoded.data, decoded.length);
        // Either sign alone counts as progress: a step may take input without output, or give
        // output without taking input.
        if (decoded.length == 0 && input.length == before) {
            // A step that neither consumed nor produced would repeat forever.
            _error = "The compressed body made no progress";
            ORVI_LOG(3, "GzipFilter::write", "%s", _error.c_str());
            _stream->close();
            return false;
        }
    }
    return true;
}

bool GzipFilter::flush(FilteredDataHandler &output) {
    DataBuffer decoded{nullptr, 0};
    bool ok = _stream->flush(decoded);
    while (ok && decoded.length != 0) {
        output.handleData(decoded.data, decoded.length);
        ok = _stream->flush(decoded);
    }
    // A body of no bytes at all passes, since nothing was consumed.
    if (ok && _stream->hasConsumedInput() && !_stream->isStreamEnded()) {
        _error = "The compressed body ended before its end marker";
        ORVI_LOG(3, "GzipFilter::flush", "%s", _error.c_str());
        _stream->close();
        return false;
    }
    return ok;
}

std::string GzipFilter::getErrorText() { return _error.empty() ? _stream->lastErrorText() : _error; }
