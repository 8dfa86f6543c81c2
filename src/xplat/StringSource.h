// A request body held as text. Owned by its request; one thread at a time.
#pragma once

#include "DataSource.h"

// Keeps its own copy of the text and reads it forward once; nothing here moves the position back.
class StringSource : public DataSource {
public:
    StringSource(std::string content, std::string contentType);
    ~StringSource() override = default;

    bool hasMoreData() override { return _position < _content.size(); }
    bool read(void *buffer, uint64_t size, uint64_t &bytesRead) override;
    uint64_t getBytesRead() override { return _position; }
    uint64_t getSize() override { return _content.size(); }
    std::string getContentType() override { return _contentType; }
    // The text is a single part, so it is the first and the last one at once.
    bool isFirstPart() override { return true; }
    bool isLastPart() override { return true; }
    std::string getMD5Checksum() override;
    int getError(std::string &) override { return 0; }

protected:
    // The reference stays valid only as long as this object lives.
    const std::string &content() const { return _content; }

private:
    std::string _content;
    std::string _contentType;
    // Bytes handed out so far; read keeps it at or below the size of the text.
    uint64_t _position = 0;
};
