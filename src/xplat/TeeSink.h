// Passes a response body on to another sink and keeps its first bytes as text (bounded like
// StringStreamSink), so a transfer can judge an answer that also goes to the host. Owned by its
// request; one thread at a time.
#pragma once

#include "DataSink.h"

class TeeSink : public DataSink {
public:
    TeeSink(DataSinkPtr inner, uint64_t limit = kMaxCollectedResponseBytes);
    ~TeeSink() override = default;

    void finish() override { _inner->finish(); }
    void write(const void *data, uint64_t length) override;
    // The collected text, not the inner sink's.
    void getData(std::string &out) override { _copy->getData(out); }
    void reset() override;
    int getError(std::string &message) override { return _inner->getError(message); }

private:
    DataSinkPtr _inner;
    DataSinkPtr _copy;  // a StringStreamSink
    uint64_t _limit;
};
