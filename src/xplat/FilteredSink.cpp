/*
 * Runs each body block through the filter, whose output reaches the inner sink through _handler
 * within the same call. The first filter failure is kept and from then on hides the inner sink's
 * own error. finish belongs after the last write, because it drains the filter before it finishes
 * the inner sink.
 */
#include "FilteredSink.h"

#include <algorithm>

#include "GzipInputFilter.h"

FilteredSink::FilteredSink(DataSinkPtr inner, std::unique_ptr<DataFilter> filter)
    : _inner(std::move(inner)), _filter(std::move(filter)), _handler(_inner.get()) {}

FilteredSink::~FilteredSink() {
    _filter.reset();
    _inner.reset();
}

void FilteredSink::recordFailure() {
    // Keeps the first cause, so a flush failing after a failed write does not replace its text.
    if (_errorCode != 0) return;
    _errorCode = ORVI_DOWNLOAD_FAILED;
    _errorMessage = "Failed to decode the compressed response body";
    const std::string detail = _filter->getErrorText();
    if (!detail.empty()) _errorMessage += ": " + detail;
}

void FilteredSink::write(const void *data, uint64_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Blocks are at most 1 MiB; longer ones are fed in pieces that fit the filter's 32-bit record.
    do {
        // A length of 4294967300 gives pieces of 4294967295 and 5 bytes; a length of 0 still makes
        // one filter call.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
        DataBuffer buffer{p, piece};
        if (!_filter->write(buffer, _handler)) {
            recordFailure();
            return;
        }
        p += piece;
        length -= piece;
    } while (length != 0);
}

void FilteredSink::finish() {
    // The inner sink is finished even after a failed flush, so only getError tells the caller of
    // the failure.
    if (!_filter->flush(_handler)) recordFailure();
    _inner->finish();
}

int FilteredSink::getError(std::string &message) {
    if (_errorCode != 0) {
        message = _errorMessage;
        return _errorCode;
    }
    return _inner->getError(message);
}

DataSinkPtr createFilteredSink(DataSinkPtr inner) {
    return DataSinkPtr(new FilteredSink(std::move(inner), std::unique_ptr<DataFilter>(new GzipInputFilter(1048576))));
}
