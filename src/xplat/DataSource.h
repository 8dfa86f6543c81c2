// The body of one HTTP request. Each request attempt owns exactly one source (a NullSource when
// nothing is sent), builds it through the create functions below, and reads it block by block,
// first on the worker thread that sets the request up, then on WinHTTP's callback threads;
// one thread at a time. Sources take no locks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Work.h"

class ClientCallbackHandler;

class DataSource {
public:
    DataSource() = default;
    DataSource(const DataSource &) = delete;
    DataSource &operator=(const DataSource &) = delete;
    virtual ~DataSource() = default;

    // Some of the body is still to be delivered.
    virtual bool hasMoreData() = 0;
    // Delivers at most size bytes into buffer and never writes beyond them; the caller sets
    // bytesRead to 0 first. True with nothing delivered when nothing is left; false only on a
    // failure, which getError then describes.
    virtual bool read(void *buffer, uint64_t size, uint64_t &bytesRead) = 0;
    virtual uint64_t getBytesRead() = 0;
    virtual uint64_t getSize() = 0;
    virtual std::string getContentType() = 0;
    virtual bool isFirstPart() = 0;
    virtual bool isLastPart() = 0;
    // Base64 MD5 of the data, or empty.
    virtual std::string getMD5Checksum() = 0;
    // The orvi_error code of the source's failure (0 none) and its message; message is left
    // untouched when the result is 0.
    virtual int getError(std::string &message) = 0;
};

typedef std::unique_ptr<DataSource> DataSourcePtr;

// Content type of the text sources.
extern const char *const kFormUrlEncodedContentType;   // "application/x-www-form-urlencoded"
extern const char *const kOctetStreamContentType;      // "application/octet-stream"

DataSourcePtr createNullSource();
// The whole file; a file that cannot be opened is reported by getError right away.
DataSourcePtr createFileSource(const std::string &filePath, const std::shared_ptr<ClientCallbackHandler> &handler);
// partRange of the file; fullRange is the range of the whole upload (first / last part flags).
DataSourcePtr createByteRangeFileSource(const OrviRange &fullRange, const std::string &filePath,
                                        const OrviRange &partRange,
                                        const std::shared_ptr<ClientCallbackHandler> &handler);
// Fed by the host's request-body callback; asks the host for the length once, when made.
DataSourcePtr createMemorySource(const std::shared_ptr<ClientCallbackHandler> &handler);
// The already percent-encoded parameter text, with "%20" sent as "+".
DataSourcePtr createFormEncodedParametersSource(const std::string &parameters);
