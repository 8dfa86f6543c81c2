// A request body read from a local file: the whole file, or (ByteRangeFileSource) a range of it.
// Opens a new input stream for every read, so chunks of one upload never share a handle or a
// position. Owned by its request; one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "DataSource.h"
#include "PlatformFileError.h"

class FileSource : public DataSource {
public:
    // Learns the file's length; a file that cannot be opened is kept as the source's error.
    FileSource(const std::string &filePath, const std::shared_ptr<ClientCallbackHandler> &handler);
    ~FileSource() override = default;

    bool hasMoreData() override { return _position < _end; }
    bool read(void *buffer, uint64_t size, uint64_t &bytesRead) override;
    uint64_t getBytesRead() override { return _position - _start; }
    uint64_t getSize() override { return _end; }
    std::string getContentType() override { return kOctetStreamContentType; }
    bool isFirstPart() override { return true; }
    bool isLastPart() override { return true; }
    // Of the whole file.
    std::string getMD5Checksum() override;
    int getError(std::string &message) override;

protected:
    void recordStreamFailure(PlatformFileError error);

    std::shared_ptr<ClientCallbackHandler> _handler;
    std::string _filePath;
    uint64_t _length = 0;    // the file's length when the source was made
    uint64_t _start = 0;     // file offsets
    uint64_t _end = 0;
    uint64_t _position = 0;
    bool _attemptBegun = false;  // progress: this attempt at the range started at _start
    int _errorCode = 0;      // orvi_error, 0 none
    std::string _errorMessage;
};
