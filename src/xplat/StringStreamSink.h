// Collects a response body as text (an adapter's answer, an error body), bounded: at most the
// limit plus one byte is kept, so a reader sees that an answer passed the bound. Owned by its
// request; one thread at a time.
#pragma once

#include "DataSink.h"

class StringStreamSink : public DataSink {
public:
    explicit StringStreamSink(uint64_t limit = kMaxCollectedResponseBytes);
    ~StringStreamSink() override = default;

    void finish() override {}
    void write(const void *data, uint64_t length) override;
    void getData(std::string &out) override { out = _text; }
    void reset() override {}
    int getError(std::string &) override { return 0; }

    // More than the limit arrived; the text holds the first limit + 1 bytes.
    bool isOverLimit() const { return _text.size() > _limit; }

private:
    uint64_t _limit;
    std::string _text;
};
