// The base of every host transfer (SerialTransfer, ChunkedTransfer and its download and upload):
// the half of WorkProvider that all transfers share (cancel, pause, flags, token, priority, monitor
// forwarding), the state they share, and the table of operations that a running request calls back
// into. Built by the engine's factories, shared by reference counting between the engine call,
// the scheduler and each running work. Entered from worker threads (next work, work finished,
// final callbacks), WinHTTP callback threads (headers, status, output data, errors, chunk
// failures), host threads (cancel, pause) and the scheduler under its state lock (flag and count
// queries).
//
// Locks, in the order they are taken:
//   _transferLock (subclass state machine) -> _flagLock -> handler's lock
//                                          -> _flagLock -> _activeWorkLock -> each work's own lock
//   _transferLock -> _activeWorkLock;  _transferLock -> range lock (ChunkedTransfer)
//   _headersLock and _rangeValueLock are leaves (only the log lock is taken under them).
//   _adapterLock -> the adapter's own locks (the digest is handed over when it is created).
// No path takes _flagLock or _transferLock while holding _activeWorkLock; cancel releases _flagLock
// before it cancels the works. The queries the scheduler makes under its state lock (isCancelled,
// isPaused, isRequeueRequested, getToken, getPriority, isSerial, getActiveWorkCount, hasError) read
// atomics and take no lock at all; a subclass's getAvailableWorkCount must do the same and never
// take _transferLock. The subclasses make their final callbacks with _transferLock held but no
// lock of this class or of the handler (the handler calls the host outside its own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "AbstractTransfer.h"
#include "ClientCallbackHandler.h"
#include "DataSink.h"
#include "HeaderList.h"
#include "MimeSourceFactory.h"
#include "Mutex.h"
#include "OrviError.h"
#include "PlatformFileError.h"
#include "Work.h"
#include "orvi.h"

class OrviEngine;
class SharedConnection;
class ProxyConfig;
class HttpGetCache;
class SqliteResumeCache;
class ORVIStatsAggregator;
class PlatformFileOStream;
class Request;

class Transfer : public AbstractTransfer, public OutputFileWriter {
public:
    // engine and connection are not owned and outlive the transfer (OrviEngineImpl passes itself).
    // Cancelled, paused and requeue start false; no error; range whole; token 0; no adapter.
    Transfer(OrviEngine *engine, SharedConnection *connection, const std::string &url, int chunkingMode, int priority,
             const ClientCallbackHandlerPtr &handler);
    // Deletes every work still in the active list, then the adapter.
    ~Transfer() override;

    // WorkProvider: getNextWork, onFinish, isFinished and getAvailableWorkCount stay pure.
    // 0 accepted, 5 already counted as cancelled, 38 a host cancel comes too late (isCancellable).
    int cancel(bool dueToError) override;
    // true when it was not paused before. A pause of a transfer that is paused already can lower
    // the requeue mark, never raise it: a chunk retry's pause with requeue does not undo a host's
    // pause without it.
    bool pause(bool requeue) override;
    bool isCancelled() override;
    bool isPaused() override;
    void clearPause() override;
    unsigned getToken() override;
    void setToken(unsigned token) override;
    bool isSerial() override;  // false
    int getPriority() override;
    bool isRequeueRequested() override;
    void invokeMonitorCallback(int recordType, const void *record, uint64_t size) override;

    // The table that requests and sinks call (worker and WinHTTP callback threads).
    // Appends the host's extra parameters (asked once per transfer).
    virtual void getParameters(HeaderList &parameters);
    virtual std::string getUrl();
    // The first error wins and cancels the transfer (dueToError); later ones are dropped.
    virtual void setError(const OrviErrorPtr &error);
    virtual SharedConnection *getConnection();
    // Adds user name -> password when the engine's proxy settings have a user name.
    virtual void getProxyCredentials(std::map<std::string, std::string> &credentials);
    virtual bool hasProxyCredentials();
    virtual bool invokeShouldValidateCertificateChain();
    // The host's request headers after filtering, fetched on first use (a copy).
    virtual HeaderList getRequestHeaders();
    // Nothing here (ChunkedTransfer asks the host).
    virtual void getChunkHeaders(const std::string &url, unsigned chunkNumber, HeaderList &headers);
    virtual ORVIStatsAggregator *getStatsAggregator();
    virtual ProxyConfig *getProxyConfig();
    virtual std::string getETag();
    virtual std::string getLastModified();
    // May be null.
    virtual HttpGetCache *getHttpGetCache();
    // A copy: requests read it while response headers may change it (setContentLength).
    virtual OrviRange getRange();
    // Null before initMimeSourceFactory.
    virtual MimeSourceFactory *getMimeSourceFactory();
    // May be null.
    virtual SqliteResumeCache *getResumeCache();
    virtual std::string getContentType();
    virtual bool isChunkingEnabled() = 0;
    virtual unsigned invokeSetTimeoutCallback();
    virtual void setFilePath(const std::string &filePath);
    virtual std::string getFilePath();
    // An orvi_chunk_type.
    virtual int getChunkType() = 0;
    // Counts the response as responded and returns the status unchanged.
    virtual int filterHttpStatus(int status);
    // false: the chunk is not retried (ChunkedTransfer asks the host).
    virtual bool onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error, const OrviHTTPErrorPtr &httpError);
    virtual void reportBytesSent(uint64_t bytes);
    // OutputFileWriter: seeks and writes the block unless an error is stored; a failure becomes
    // the transfer's error. Nothing throws out of it.
    void writeOutputData(uint64_t offset, const void *data, uint64_t size,
                         const std::shared_ptr<PlatformFileOStream> &stream) override;
    // Nothing here (ChunkedDownload writes its buffered blocks).
    void flushOutputData(const OrviRange &range, const std::shared_ptr<PlatformFileOStream> &stream) override;
    // Each header to processResponseHeader, then (unless intermediate) the list to the host.
    virtual void processResponseHeaders(Work *request, const HeaderList &headers, bool failed);
    // Judges a response that the HTTP layer took as final and not failed, after its headers were
    // processed (WinHTTP callback threads, without _transferLock). False with a reason: the request
    // failed, as any failed request (offered to the host's chunk-retry decision).
    virtual bool acceptsFinalResponse(Request *request, int httpStatus, std::string &reason) { return true; }
    virtual void invokeStatusLineCallback(Work *request, const char *httpVersion, int status, const char *reason);
    // Lock-free.
    virtual unsigned getActiveWorkCount();
    virtual bool hasRange();
    virtual bool isKeepAliveEnabled();
    // gzip wanted and the host sent no Accept-Encoding of its own.
    virtual bool shouldRequestGzip();
    virtual uint64_t getDownloadTargetRate();
    virtual uint64_t getUploadTargetRate();
    virtual unsigned getMaxWorkerCount();
    // Cancelled, an error stored, and the handler's cancel was due to the error.
    virtual bool wasCancelledDueToError();
    virtual void setRange(const OrviRange &range);
    virtual bool isCancellable() = 0;
    // false (ChunkedUpload overrides).
    virtual bool isIntermediateResponse(bool failed);
    // Nothing here (each subclass reads the headers it needs).
    virtual void processResponseHeader(Work *request, const HeaderPair &header);

    // Helpers for the subclasses and the requests.
    OrviEngine *getEngine() const { return _engine; }
    ClientCallbackHandlerPtr getCallbackHandler() const { return _callbackHandler; }
    OrviErrorPtr getError();
    // Lock-free: an error is stored.
    bool hasError() const { return _hasError.load(); }
    // Work::cancel on every active work in list order, under the active-work lock.
    void cancelActiveWorks();
    // Enters a work that is about to be handed out into the active list (null is ignored).
    void addActiveWork(Work *work);
    // Takes the work out of the active list and deletes it (outside the active-work lock); lowers
    // a non-zero responded count by one. Null is ignored.
    void removeActiveWork(Work *work);
    // Whether the work is in the active list.
    bool isActiveWork(Work *work);
    // Fits the range to the resource's total size and hands the progress total to the handler.
    void setContentLength(uint64_t total);
    bool isContentLengthKnown() const { return _contentLengthKnown.load(); }
    void setContentLengthKnown(bool known) { _contentLengthKnown.store(known); }
    // Appends the headers of source to target, noting Content-Type and Accept-Encoding, dropping a
    // Content-MD5 that the adapter takes.
    void filterRequestHeaders(const HeaderList &source, HeaderList &target);
    // Creates the adapter for the server type once (fetching the request headers first). The S3
    // and sync-service adapters are offered the host's whole-file Content-MD5.
    void initMimeSourceFactory(int serverType);
    // The host's request headers as a request of this chunk type sends them: the whole-file
    // Content-MD5 stays off part requests of the S3 and sync-service adapters (it cannot match a
    // part), and off every request of an adapter that took it (it sends the digest itself).
    HeaderList getRequestHeadersFor(int chunkType);
    // message + ": " + filePath + the file error's description, as the transfer's error.
    void reportFileError(const std::string &message, PlatformFileError error, const std::string &filePath);
    unsigned getRespondedWorkCount();
    // The responded count is non-zero and not below the active-work count.
    bool allActiveWorksResponded();
    int getChunkingMode() const { return _chunkingMode; }
    bool isGzipWanted() const { return _gzipWanted.load(); }

protected:
    void setGzipWanted(bool wanted) { _gzipWanted.store(wanted); }
    // Validators taken from response headers (ChunkedDownload).
    void setETag(const std::string &eTag);
    void setLastModified(const std::string &lastModified);

    // Guards the subclass's state machine (next-work and work-finished steps), its resume state
    // and a download's buffered blocks.
    Mutex _transferLock;

private:
    OrviEngine *const _engine;               // not owned
    SharedConnection *const _connection;     // not owned
    const ClientCallbackHandlerPtr _callbackHandler;
    const std::string _url;
    const int _chunkingMode;
    const int _priority;

    // _flagLock guards the transitions of the flags and the stored error; the flags are atomics
    // so that they are read without it.
    Mutex _flagLock;
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _paused{false};
    std::atomic<bool> _requeue{false};
    std::atomic<bool> _hasError{false};
    OrviErrorPtr _error;  // under _flagLock; never replaced once set

    // _activeWorkLock guards the active list and the responded count (the count is mirrored in an
    // atomic for lock-free readers).
    Mutex _activeWorkLock;
    std::list<Work *> _activeWorks;  // owned, in hand-out order
    unsigned _respondedWorkCount = 0;
    std::atomic<unsigned> _activeWorkCount{0};

    // _headersLock guards the filtered request headers, the content type, the validators and the
    // file path; the host is never called while it is held.
    Mutex _headersLock;
    HeaderList _requestHeaders;
    std::string _contentType;
    std::string _eTag;
    std::string _lastModified;
    std::string _filePath;
    std::atomic<bool> _hostSentAcceptEncoding{false};

    // _rangeValueLock guards the range.
    Mutex _rangeValueLock;
    OrviRange _range;
    std::atomic<bool> _hasRange{false};
    std::atomic<bool> _contentLengthKnown{false};
    std::atomic<bool> _gzipWanted{false};

    std::atomic<unsigned> _token{0};

    // Created once by initMimeSourceFactory (under _adapterLock), deleted with the transfer;
    // _mimeSourceFactory is its published address.
    Mutex _adapterLock;
    MimeSourceFactoryPtr _adapter;
    std::atomic<MimeSourceFactory *> _mimeSourceFactory{nullptr};
    std::atomic<int> _adapterServerType{-1};        // the server type the adapter was made for
    std::atomic<bool> _adapterTookDigest{false};    // the adapter took the host's Content-MD5
};

typedef std::shared_ptr<Transfer> TransferPtr;
