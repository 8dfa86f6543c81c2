// One HTTP exchange on WinHTTP: the Work that reaches the network. Created by its transfer on a worker
// thread, run by execute on that thread (set-up, send, wait), driven by WinHTTP's callback threads in
// between (body out, validation, body in), queried by the transfer after execute returned; cancel may
// come from any thread. Owns its body source, response sink and 1 MiB transfer buffer.
//
// Attempt states: set-up (worker) -> sent -> exchange (WinHTTP threads, one notification at a time)
// -> handle closed -> HANDLE_CLOSING -> _isComplete -> worker woken. An attempt that ends before the send
// (failure, empty URL, cache hit) sets _isComplete itself and waits for nothing.
//
// Locks: _requestLock guards _requestHandle. WinHTTP may deliver a notification inside the call that started
// the operation, so everything a notification handler takes (the transfer's flag and active-work locks, host
// callbacks, sinks, error reports) may be taken under it. _completionLock guards _isComplete, _sent,
// _cancelRequested and the condition wait; it comes after _requestLock and is a leaf (only the log lock is
// taken under it). cancel, which the transfer calls under its active-work lock, takes _completionLock only.
// Everything else is touched by one thread at a time: the worker before the send and after the wake, the
// WinHTTP callback threads (one notification at a time) in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataSink.h"
#include "DataSource.h"
#include "HeaderList.h"
#include "Mutex.h"
#include "Request.h"
#include "orvi.h"
#include <windows.h>
#include <winhttp.h>

class PoolEntry;
class ProxyConfig;
class WOrviRequest;

// Retry state of a request, carried from one attempt into the next.
class RetryParams {
public:
    virtual ~RetryParams() = default;

    // The retry decision for one response status (the request's transfer answers the credential and
    // range questions). True when the response is to be taken as it is.
    bool updateForStatus(WOrviRequest &request, int status);
    // 5 when a redirect was reported in the current attempt, else 1.
    int limit() const { return _redirected ? 5 : 1; }

    int32_t _attempts = 0;              // retries made
    bool _retry = false;                // another attempt is wanted
    bool _proxyAuth = false;            // the credentials to send are proxy credentials
    bool _credentialsRequired = false;  // credentials are set before the next send
    uint32_t _authScheme = 0;
    uint32_t _authTarget = 0;
    bool _redirected = false;  // a redirect was reported in the current attempt
};

class RetryVisitor {
public:
    virtual ~RetryVisitor() = default;
    // One attempt on the request.
    virtual void visit(WOrviRequest &request) = 0;
};

class PlayRequestVisitor : public RetryVisitor {
public:
    void visit(WOrviRequest &request) override;
};

class WOrviRequest : public Request {
public:
    static const uint32_t kBufferSize = 1048576;
    static const uint32_t kMaxBlockSize = 32768;
    static const DWORD kNotificationMask = 0x007B4800u;

    WOrviRequest(Transfer *owner, int verb, const std::string &url, RequestOperation operation,
                 const std::string &filePath, bool discardResponseBody,
                 const std::shared_ptr<ClientCallbackHandler> &handler);
    ~WOrviRequest() override;
    WOrviRequest(const WOrviRequest &) = delete;
    WOrviRequest &operator=(const WOrviRequest &) = delete;

    // Work
    void execute() override;
    void cancel() override;
    bool isComplete() override;
    WorkProviderPtr getWorkProvider() override;
    void setWorkProvider(const WorkProviderPtr &provider) override;
    int getHttpStatus() override;
    int getErrorCode() override;
    bool isTimedOut() override;

    // Request
    const OrviNumberedRange &getRange() override;
    void getResponseData(std::string &out) override;
    uint64_t getRequestBodySize() override;
    Transfer *getTransfer() override;
    uint32_t selectAuthScheme(uint32_t supported) override;
    void resetForRetry() override;
    std::string getETag() override;
    std::string getLastModified() override;
    HttpGetCache *getHttpGetCache() override;
    bool isRangeDownload() override;
    bool isSuccessful() override;

    virtual void startOperation();
    virtual void clearState();
    virtual void setRange(const OrviNumberedRange &range);
    virtual void clearRange();
    virtual DataSink *getDataSink();
    virtual DataSource *getDataSource();
    virtual bool discardsResponseBody();
    virtual bool isTransferCancelled();
    virtual bool applyProxyPacURL(const std::string &pacUrl);
    virtual bool applyProxyManualConfig(const ProxyConfig &config);
    virtual bool applySystemProxyConfigSettings();
    virtual bool applyAutoDetectProxyAutoConfigSettings();
    virtual bool queryAuthSchemes();
    virtual bool writeData(uint64_t bytesWritten);
    virtual bool evaluateResponseStatus();
    virtual bool setCredentials();
    virtual bool applyProxy();
    virtual bool applyCertificatePolicy();
    virtual bool setCertificatePolicyOptions(bool ignoreCommonName, bool ignoreDate, bool ignoreUnknownCA,
                                             bool ignoreWrongUsage);

    // Read-only views for the transfer and for tests.
    RequestOperation getOperation() const { return _operation; }
    const std::string &getRetryUrl() const { return _retryUrl; }
    const HeaderList &getResponseHeaders() const { return _responseHeaders; }
    const RetryParams &getRetryParams() const { return _retryParams; }
    bool hasRange() const { return _hasRange; }

    // The WinHTTP status callback; the context is the request.
    static void CALLBACK httpStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                            DWORD infoLength);
    // 1, 2, 4 or 8 bytes of status information as an unsigned number; anything else 0.
    static uint64_t getStatusInfo(LPVOID info, DWORD length);
    // Splits rawHeaders into _responseHeaders (tests drive it directly).
    bool parseResponseHeaders(const std::string &rawHeaders);
    // Builds the source and sink of the current operation.
    bool createDataSourceAndSink(const std::string &filePath);
    // Rate-derived size of one WinHTTP read or write (at most 32768 bytes).
    uint32_t getBlockSize(uint64_t targetRate);
    void buildParameterString(std::string &parameters);
    bool appendParametersToUrl(const std::string &url, const std::string &parameters, std::string &result);
    void setRetryURL(const std::string &url);

private:
    friend class RetryParams;

    void visitWithRetries(RetryVisitor &visitor);

    // Set-up chain (worker thread).
    bool prepareRequest();
    bool checkSession();
    bool buildRequestUrl(std::string &url);
    bool crackUrl(const std::string &url, std::string &host, unsigned &port, std::string &path,
                  std::string &extraInfo);
    bool connect(const std::string &host, unsigned port);
    bool openRequest(const std::string &path, const std::string &extraInfo, const std::string &url);
    bool setStatusCallback();
    void disableKeepAlive();
    // Requests whose adapter forbids following redirects get none from WinHTTP.
    bool disableRedirectsWhenAsked();
    bool configureRequest();
    void setTimeouts();
    bool addRequestHeaders();
    bool addRangeHeader();
    bool addContentTypeHeader();
    bool addCustomHeaders();
    bool addRequestHeader(const std::string &name, const std::string &value);
    bool addHeaders(const HeaderList &headers);
    bool sendRequest(uint64_t totalLength);
    void finishOperation();
    void resendHttpRequestOnHandle();

    // Exchange (WinHTTP threads).
    void onStatus(DWORD status, LPVOID info, DWORD infoLength);
    void onRequestError(const WINHTTP_ASYNC_RESULT &result);
    void onDataWritten(uint64_t bytesWritten);
    void fillRequestBuffer();
    void receiveResponse();
    void readData();
    void onReadComplete(uint64_t bytesRead);
    // Records the body length that a Content-Length value announces, when it is one.
    void noteAnnouncedLength(const std::string &value);
    void flushBuffer();
    bool canUseCache();
    bool readFromCache();
    // The body stored in the cache as it arrives (WinHTTP threads): begun with the first block, written
    // block by block, committed once the body ended successfully, dropped on every other path.
    void startCollectingForCache();
    void collectForCache(const uint8_t *data, uint32_t length);
    void offerToCache();
    void dropCacheBody();
    void closeHandle();
    void onHandleClosing();
    void waitForCompletion();
    bool cancelRequested();
    // Fails the attempt when the sink detected a failure of its own (a corrupt gzip body).
    bool checkSinkError();
    // Counts body bytes toward the transfer's progress as they arrive (on the wire, before decoding).
    void countBodyProgress(uint64_t bytes);

    // Validation (WinHTTP threads).
    bool validateResponse();
    // A 307 or 308 to the same scheme, host and port, for a request whose adapter lets WinHTTP follow
    // no redirect: the next attempt goes to its Location (an absolute URL or path), signed for it.
    // False for any other answer, which then stands as the final one.
    bool followRedirectWithinOrigin();
    void deliverStatusLine();
    bool deliverResponseHeaders();
    // The Content-Range of a 206 to this range request covers the range exactly (cut only at the
    // resource's end); notes the span the body must fill. False (notified) otherwise.
    bool checkContentRangeSpan(const std::string &value);
    bool checkResponseHeader(const HeaderPair &header);
    // notify false: a failure is only answered, not notified (the reason phrase of an HTTP error).
    bool getResponseHeaderBufferSize(DWORD infoLevel, DWORD &size, bool notify = true);
    bool getResponseHeaderAsString(DWORD infoLevel, std::string &value, bool notify = true);
    bool getResponseHeaderAsNumber(DWORD &status);
    std::string rangeText() const;

    // Error reporting (any thread of the attempt).
    void notifyError(const std::string &message, orvi_error code);
    void notifyPlatformError(const std::string &message, DWORD systemError);
    void notifyHTTPError(const std::string &message);
    void prepareErrorBodySink();
    void doNotifyError(const std::string &message, orvi_error code);
    void doNotifyHTTPError(const std::string &text, int status, const std::string &body);
    void reportHttpError();

    // Proxy (worker thread).
    bool getProxyInfoFromInet(const std::string &pacUrl, const std::string &targetUrl, WINHTTP_PROXY_INFO &record);
    void applyProxyRecord(WINHTTP_PROXY_INFO &record);
    std::string proxyTargetUrl() const;
    HINTERNET sessionHandle();
    // The proxies ("host:port", comma-separated) a failed connection of this attempt went through; empty
    // when it went, or may have gone, straight to the server.
    std::string proxiesOfFailedConnect() const;

    bool hasBodyVerb() const;

    std::string _filePath;
    OrviNumberedRange _range;
    HeaderList _responseHeaders;
    HINTERNET _requestHandle = nullptr;  // under _requestLock after the send
    std::shared_ptr<PoolEntry> _poolEntry;
    int _httpStatus = 200;
    orvi_error _errorCode = ORVI_SUCCESS;
    orvi_http_verb _verb;
    std::string _urlScheme;
    bool _isSuccessful = true;
    bool _hasRange = false;
    bool _isComplete = false;  // under _completionLock
    RequestOperation _operation;
    Transfer *_transfer;  // not owned; outlives the request
    WorkProviderPtr _workProvider;
    RetryParams _retryParams;
    bool _discardResponseBody;
    DataSinkPtr _dataSink;
    DataSourcePtr _dataSource;
    std::string _url;
    std::string _retryUrl;
    uint8_t *_buffer = nullptr;  // kBufferSize bytes, allocated once
    uint8_t *_bufferCursor = nullptr;
    uint32_t _bufferRemaining = 0;
    Mutex _requestLock;
    Mutex _completionLock;
    ConditionVariable _completionCondition;  // waited on with _completionLock
    std::string _httpErrorText;
    bool _isGzipEncoded = false;
    std::shared_ptr<ClientCallbackHandler> _clientCallbackHandler;

    // Per-attempt bookkeeping beyond the fields above.
    bool _sent = false;                  // under _completionLock: WinHttpSendRequest was called, HANDLE_CLOSING will come
    bool _cancelRequested = false;       // under _completionLock: cancel was called (sticky)
    bool _firstBlockFlushed = false;     // the block at the response's first byte went out
    uint64_t _cacheEntry = 0;            // the cache's store of this response's body so far; 0: none
    bool _untrustedCertificate = false;  // SECURE_FAILURE reported an invalid CA
    bool _contentLengthAdded = false;    // an explicit Content-Length is on the handle
    bool _httpErrorReported = false;     // the end-of-attempt HTTP error report ran
    bool _hasAnnouncedLength = false;    // the response's Content-Length gives its body's length
    uint64_t _announcedLength = 0;       // that length
    uint64_t _bodyBytesRead = 0;         // body bytes the handle delivered in this attempt
    bool _hasSpan = false;               // a 206 to a range request: the body must be exactly _spanLength bytes
    uint64_t _spanLength = 0;            // the bytes its Content-Range announces
    std::string _contentEncoding;        // the response's Content-Encoding, empty when none
    bool _countsBodyProgress = false;    // this operation's response body is the transfer's payload
    bool _progressAttemptBegun = false;  // this attempt has counted body bytes
    bool _proxyApplied = false;          // worker thread: a proxy record or list was set on this attempt
    std::string _proxyList;              // set on the worker before the send: that record's named proxies,
    std::string _proxyBypass;            //   and its bypass list; read when the attempt's connection fails
};
