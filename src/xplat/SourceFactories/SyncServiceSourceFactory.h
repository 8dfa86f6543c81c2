// The upload adapter for the sync service (server type 2). A body up to the process-wide
// threshold goes whole in the initial PUT to the host's URL. A larger one is announced by an
// empty PUT with its length and MD5; the service answers 202 (or 413) with a JSON document of
// links and temporary S3 credentials; the parts go to the multipart link, each signed with those
// credentials; a PUT of the finalize document to the finalize link lists the parts.
//
// Owned by its upload transfer. Threads: the transfer's workers (bodies, URLs, request headers,
// the initial answer, the finalize body) and WinHTTP's callback threads (response headers, the
// status filter), at the same time for different parts.
// Locks, in the order they may be taken: _partLock -> _md5Lock -> the log lock. The adapter keeps
// no resume rows: its transfer stores and reads them.
// Credentials go only where they were issued for: parts, the finalisation and the initial request
// follow no redirect, and an initial answer reached over https must give https links.
// The links and credentials are written while the initial answer is processed, before any part
// request exists, and only read afterwards; the threshold and the single-request flag are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "MimeSourceFactory.h"
#include "Mutex.h"

class SyncServiceSourceFactory : public MimeSourceFactory {
public:
    explicit SyncServiceSourceFactory(std::string filePath);
    ~SyncServiceSourceFactory() override = default;

    DataSourcePtr createChunkSource(const std::string &filePath, DataSourcePtr body) override;
    // The body itself when it is no larger than the threshold (single-request mode); else the
    // body is held and the request sends an empty body.
    DataSourcePtr createInitialSource(DataSourcePtr body) override;
    DataSourcePtr createFinaliseSource(const std::string &filePath, const std::string &contentType,
                                       uint64_t contentLength) override;
    DataSinkPtr createInitialSink(const std::shared_ptr<ClientCallbackHandler> &handler) override;
    orvi_http_verb getFinaliseVerb() override { return ORVI_HTTP_VERB_PUT; }
    std::string getInitialUrl(const std::string &url) override { return url; }
    std::string getFinaliseUrl(const std::string &) override { return _finalizeLink; }
    bool needsInitialRequest(bool) override { return true; }
    bool isSingleRequest() override { return _singleRequest.load(); }
    orvi_http_verb getInitialVerb() override { return ORVI_HTTP_VERB_PUT; }
    bool initialRequestHasBody() override { return true; }
    bool isChunkingEnabled(bool) override { return true; }
    bool needsFinaliseRequest() override { return !_singleRequest.load(); }
    bool sendsFirstChunkAlone() override { return false; }
    bool sendsLastChunkAlone() override { return false; }
    // multipart link + "?" (or "&" when it has a query) + "partNumber=" + (chunk number + 1) +
    // "&uploadId=" + the percent-encoded upload id.
    std::string getChunkUrl(const std::string &url, int chunkNumber, bool lastChunk) override;
    // X-Upload-Threshold from the service's own answers (not from parts); the first usable ETag
    // of each part from 2xx part answers.
    void processChunkResponseHeader(orvi_chunk_type chunkType, int chunkNumber, int httpStatus,
                                    const HeaderPair &header) override;
    // At least 5 MiB; above 10000 parts, total / 9999.
    uint64_t getChunkSize(uint64_t totalSize, uint64_t configuredChunkSize) override;
    // As getSignedChunkHeaders for a PUT with no other headers.
    void getChunkHeaders(orvi_chunk_type chunkType, const std::string &contentType, const std::string &url,
                         int chunkNumber, HeaderList &out) override;
    // Initial request: X-Content-Length (multipart mode) and Content-MD5; part: Date, Host,
    // x-amz-security-token, Authorization; finalisation: Content-MD5. False when a part cannot be
    // signed.
    bool getSignedChunkHeaders(orvi_chunk_type chunkType, orvi_http_verb verb, const std::string &contentType,
                               const std::string &url, int chunkNumber, const HeaderList &sentHeaders,
                               HeaderList &out) override;
    // Usable: a 202 whose document has every member, links that pass the checks and credentials
    // that can be signed with and sent.
    bool processInitialResponse(int httpStatus, const std::string &body, bool &complete) override;
    bool getPartETag(int partNumber, std::string &eTag) override;
    void addUploadedParts(const std::vector<ChunkETag> &parts) override;
    bool followsRedirects(orvi_chunk_type chunkType) override;
    void setServiceUrl(const std::string &url) override { _serviceUrl = url; }
    std::string getInitialResponseProblem() override { return _initialProblem; }
    bool setContentMd5(const std::string &md5) override;
    // 413 ends single-request mode and reads as 202.
    int filterHttpStatus(int status) override;

    // The whole body's Base64 MD5: given, or computed once from the held body, or (after a 413
    // without one) from the file; may be empty.
    std::string getContentMd5();
    // Reads the service's JSON answer into the links and credentials; false (ERROR line naming the
    // member) when a key is missing or of the wrong type, the text holds no JSON document, a link
    // is unusable (empty, not http(s), does not crack, control bytes, http after https) or a
    // credential cannot be used (a NUL or a control byte, a secret over 255 bytes).
    bool processResponse(const std::string &body);
    // The finalize document: the parts in part order, the credentials, MD5, type and length. Values are written as JSON
    // strings; a plain quoted ETag is inserted unchanged.
    std::string buildFinalizeBody(const std::string &contentType, uint64_t contentLength);
    // Appends Date, Host, x-amz-security-token (when there is a token) and Authorization for a
    // part request; false (ERROR line, nothing appended) when it cannot be signed.
    bool buildSignedPartHeaders(orvi_http_verb verb, const std::string &url, const std::string &contentType,
                                const HeaderList &sentHeaders, HeaderList &out);

    // The process-wide single-request threshold (5242880 at load).
    static uint64_t getUploadThreshold();
    static void setUploadThreshold(uint64_t threshold);
    // A trimmed, all-digit value that fits 64 bits; false (value unchanged) otherwise.
    static bool parseUploadThreshold(const std::string &text, uint64_t &value);

    const std::string &getUploadId() const { return _uploadId; }
    const std::string &getFinalizeLink() const { return _finalizeLink; }
    const std::string &getMultipartLink() const { return _multipartLink; }
    const std::string &getAccessKey() const { return _accessKey; }
    const std::string &getSecretKey() const { return _secretKey; }
    const std::string &getSessionToken() const { return _sessionToken; }
    const std::string &getAssetArn() const { return _assetArn; }

private:
    // The problem with the links and credentials just read; "" when they are usable.
    std::string findCredentialProblem() const;

    const std::string _filePath;
    std::atomic<bool> _singleRequest{false};
    std::string _serviceUrl;      // set before the initial request is made
    std::string _initialProblem;  // written with the initial answer

    // Written by processResponse before any part request exists; read without a lock afterwards.
    std::string _uploadId;
    std::string _finalizeLink;
    std::string _multipartLink;
    std::string _accessKey;
    std::string _secretKey;
    std::string _sessionToken;
    std::string _assetArn;

    Mutex _partLock;
    // --- guarded by _partLock
    std::vector<ChunkETag> _parts;  // arrival order; at most one entry per part number

    Mutex _md5Lock;
    // --- guarded by _md5Lock
    std::string _md5;
    DataSourcePtr _wholeBody;  // the body held back from the initial request
};
