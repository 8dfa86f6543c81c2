// An upload's protocol adapter: the URLs, verbs, bodies, extra headers and part size of its
// initial, part and finalisation requests, and the reading of the service's answers. One per
// upload transfer, created once by the transfer (createMimeSourceFactory) and deleted with it.
// Called from the transfer's worker threads (under the transfer lock) and from WinHTTP's
// callback threads (response headers, status filter) at the same time for different parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataSink.h"
#include "DataSource.h"
#include "HeaderList.h"
#include "orvi.h"

class ClientCallbackHandler;

// One uploaded part.
struct ChunkETag {
    int number;        // counted from 1 (chunk number + 1)
    std::string eTag;  // the ETag response-header value exactly as received
};

// Adds a part unless its number is there already: the first ETag of a part wins.
void addChunkETag(std::vector<ChunkETag> &parts, ChunkETag part);
// The ETag recorded for a part number; false when there is none.
bool findChunkETag(const std::vector<ChunkETag> &parts, int number, std::string &eTag);

class MimeSourceFactory {
public:
    MimeSourceFactory() = default;
    MimeSourceFactory(const MimeSourceFactory &) = delete;
    MimeSourceFactory &operator=(const MimeSourceFactory &) = delete;
    virtual ~MimeSourceFactory() = default;

    // The body actually sent for a part or the single request, built around the upload body.
    virtual DataSourcePtr createChunkSource(const std::string &filePath, DataSourcePtr body) = 0;
    // The initial request's body; asked only when initialRequestHasBody.
    virtual DataSourcePtr createInitialSource(DataSourcePtr body) = 0;
    virtual DataSourcePtr createFinaliseSource(const std::string &filePath, const std::string &contentType,
                                               uint64_t contentLength) = 0;
    // Where the initial answer's body goes.
    virtual DataSinkPtr createInitialSink(const std::shared_ptr<ClientCallbackHandler> &handler) = 0;
    // Whether the finalisation answer's body is read (into createFinaliseSink) rather than discarded.
    virtual bool readsFinaliseAnswer() { return false; }
    // Where a finalisation answer that is read goes.
    virtual DataSinkPtr createFinaliseSink(const std::shared_ptr<ClientCallbackHandler> &handler) {
        return createMemorySink(0, handler);
    }
    // Judges a finalisation answer that came back without an HTTP error: false and a reason when
    // the server reports a failure in the body.
    virtual bool processFinaliseResponse(int /*httpStatus*/, const std::string & /*body*/, std::string & /*reason*/) {
        return true;
    }
    virtual orvi_http_verb getFinaliseVerb() = 0;
    virtual std::string getInitialUrl(const std::string &url) = 0;
    virtual std::string getFinaliseUrl(const std::string &url) = 0;
    // chunked: the upload's own chunking answer; false means the upload is one single request.
    virtual bool needsInitialRequest(bool chunked) = 0;
    // The initial request itself carries the whole body.
    virtual bool isSingleRequest() = 0;
    virtual orvi_http_verb getInitialVerb() = 0;
    virtual bool initialRequestHasBody() = 0;
    // The adapter's final word on chunking, given the upload's own answer.
    virtual bool isChunkingEnabled(bool chunked) = 0;
    virtual bool needsFinaliseRequest() = 0;
    virtual bool sendsFirstChunkAlone() = 0;
    virtual bool sendsLastChunkAlone() = 0;
    // chunkNumber is the part's range number (from 0), -1 for the single request.
    virtual std::string getChunkUrl(const std::string &url, int chunkNumber, bool lastChunk) = 0;
    // One call per response header of every request of the upload, in response order.
    // chunkType is the kind of request the response answers (ORVI_CHUNK_TYPE_CHUNK for a part),
    // chunkNumber its range number (0 for requests without a range), httpStatus the response's
    // status. Part ETags are taken only from part responses with a 2xx status.
    virtual void processChunkResponseHeader(orvi_chunk_type chunkType, int chunkNumber, int httpStatus,
                                            const HeaderPair &header) = 0;
    virtual uint64_t getChunkSize(uint64_t totalSize, uint64_t configuredChunkSize) = 0;
    // Appends the adapter's extra request headers to out.
    virtual void getChunkHeaders(orvi_chunk_type chunkType, const std::string &contentType, const std::string &url,
                                 int chunkNumber, HeaderList &out) = 0;
    // The extra headers of a request that sends verb and, besides the adapter's own headers,
    // sentHeaders (the host's request and chunk headers), for adapters that sign what a request
    // sends. False: the request cannot be made (it then fails with ORVI_OPERATION_ERROR). By
    // default getChunkHeaders.
    virtual bool getSignedChunkHeaders(orvi_chunk_type chunkType, orvi_http_verb verb, const std::string &contentType,
                                       const std::string &url, int chunkNumber, const HeaderList &sentHeaders,
                                       HeaderList &out) {
        getChunkHeaders(chunkType, contentType, url, chunkNumber, out);
        return true;
    }
    // Reads the initial answer; false = unusable; complete = the upload is already done.
    virtual bool processInitialResponse(int httpStatus, const std::string &body, bool &complete) = 0;
    // Offers the whole file's Base64 MD5; true = taken (the adapter sends it itself).
    virtual bool setContentMd5(const std::string &md5) = 0;
    // May rewrite the status of the initial request's response.
    virtual int filterHttpStatus(int status) = 0;
    // Parts that a resumed upload does not send again, with the ETags the service gave them; an
    // adapter that lists parts in its finalisation takes them in. The others keep no part list.
    virtual void addUploadedParts(const std::vector<ChunkETag> &parts) {}
    // The usable ETag recorded for the part with this number (counted from 1); false when there is
    // none. Adapters that list no parts accept every part.
    virtual bool getPartETag(int partNumber, std::string &eTag) { return true; }
    // Whether WinHTTP may follow redirects of this kind of request on its own; false for requests
    // that carry credentials meant for one origin (a redirect then fails the request).
    virtual bool followsRedirects(orvi_chunk_type chunkType) { return true; }
    // The host's URL of the upload, given before the initial answer is read (its scheme bounds the
    // schemes of the links an answer may give).
    virtual void setServiceUrl(const std::string &url) {}
    // Why the last initial answer was unusable, naming members and never values; may be empty.
    virtual std::string getInitialResponseProblem() { return std::string(); }
};

typedef std::unique_ptr<MimeSourceFactory> MimeSourceFactoryPtr;

// The plain adapter: the whole body in one request with the host's verb to the host's URL.
// Stateless.
class NoMimeSourceFactory : public MimeSourceFactory {
public:
    NoMimeSourceFactory() = default;
    ~NoMimeSourceFactory() override = default;

    DataSourcePtr createChunkSource(const std::string &filePath, DataSourcePtr body) override;
    DataSourcePtr createInitialSource(DataSourcePtr body) override;
    DataSourcePtr createFinaliseSource(const std::string &filePath, const std::string &contentType,
                                       uint64_t contentLength) override;
    DataSinkPtr createInitialSink(const std::shared_ptr<ClientCallbackHandler> &handler) override;
    orvi_http_verb getFinaliseVerb() override;
    std::string getInitialUrl(const std::string &url) override;
    std::string getFinaliseUrl(const std::string &url) override;
    bool needsInitialRequest(bool chunked) override;
    bool isSingleRequest() override;
    orvi_http_verb getInitialVerb() override;
    bool initialRequestHasBody() override;
    bool isChunkingEnabled(bool chunked) override;
    bool needsFinaliseRequest() override;
    bool sendsFirstChunkAlone() override;
    bool sendsLastChunkAlone() override;
    std::string getChunkUrl(const std::string &url, int chunkNumber, bool lastChunk) override;
    void processChunkResponseHeader(orvi_chunk_type chunkType, int chunkNumber, int httpStatus,
                                    const HeaderPair &header) override;
    uint64_t getChunkSize(uint64_t totalSize, uint64_t configuredChunkSize) override;
    void getChunkHeaders(orvi_chunk_type chunkType, const std::string &contentType, const std::string &url,
                         int chunkNumber, HeaderList &out) override;
    bool processInitialResponse(int httpStatus, const std::string &body, bool &complete) override;
    bool setContentMd5(const std::string &md5) override;
    int filterHttpStatus(int status) override;
};

// The adapter for the host's server type: 1 the S3 multipart adapter, 2 the sync-service adapter
// (with the upload's file path), any other value the plain adapter.
MimeSourceFactoryPtr createMimeSourceFactory(int serverType, std::string filePath);
