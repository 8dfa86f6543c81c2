// One HTTP exchange handed to the scheduler as a Work: the interface that transfers create (through
// createHttpRequest / createRangeHttpRequest) and query after it ran. WOrviRequest is the only
// implementation. Created and executed on a worker thread; cancel may come from any thread; the
// queries are made by the owning transfer after execute returned (or from WinHTTP callback threads
// by the transfer's response-header hooks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Work.h"

class Transfer;
class HttpGetCache;
class ClientCallbackHandler;

// What a request reads and writes: its body source and response sink.
enum RequestOperation : int {  // fixed type: a value outside 0..8 is representable (and refused)
    downloadToMemory = 0,
    downloadRangeToMemory = 1,
    uploadFromFile = 2,
    downloadToFile = 3,
    downloadRangeToFile = 4,
    sendRequest = 5,
    uploadFromMemory = 6,
    uploadInitialise = 7,
    uploadFinalise = 8,
};

class Request : public Work {
public:
    Request() = default;
    ~Request() override = default;

    // The request's byte range (all zero without one).
    virtual const OrviNumberedRange &getRange() = 0;
    // Replaces out with the current sink's collected text; nothing without a sink.
    virtual void getResponseData(std::string &out) = 0;
    // The current body source's size; 0 without a source.
    virtual uint64_t getRequestBodySize() = 0;
    virtual Transfer *getTransfer() = 0;
    // The first scheme of Negotiate, NTLM, Passport, Digest, Basic present in supported; 0 when none.
    virtual uint32_t selectAuthScheme(uint32_t supported) = 0;
    virtual void resetForRetry() = 0;
    virtual std::string getETag() = 0;
    virtual std::string getLastModified() = 0;
    virtual HttpGetCache *getHttpGetCache() = 0;
    virtual bool isRangeDownload() = 0;
    // No error was notified in the last attempt (and it was not abandoned).
    virtual bool isSuccessful() = 0;
};

// A new request owned by the caller (it goes to the transfer's list of active works).
Work *createHttpRequest(Transfer *owner, int verb, const std::string &url, RequestOperation operation,
                        const std::string &filePath, bool discardResponseBody,
                        const std::shared_ptr<ClientCallbackHandler> &handler);
// As createHttpRequest, then setRange(range).
Work *createRangeHttpRequest(Transfer *owner, int verb, const std::string &url, RequestOperation operation,
                             const std::string &filePath, const OrviNumberedRange &range, bool discardResponseBody,
                             const std::shared_ptr<ClientCallbackHandler> &handler);
