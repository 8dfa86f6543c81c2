// The upload adapter for the S3 multipart upload: POST "?uploads" to initiate, one numbered
// part per chunk, POST "?uploadId=" with the CompleteMultipartUpload document to complete.
// Owned by its upload transfer. Part answers arrive on WinHTTP callback threads concurrently;
// _partLock guards _parts and is a leaf (only the log lock is taken under it). The upload id is
// written once while the initiate answer is processed, before any part request exists, and
// only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "MimeSourceFactory.h"
#include "Mutex.h"

class AmazonS3SourceFactory : public MimeSourceFactory {
public:
    AmazonS3SourceFactory() = default;
    ~AmazonS3SourceFactory() override = default;

    DataSourcePtr createChunkSource(const std::string &filePath, DataSourcePtr body) override;
    DataSourcePtr createInitialSource(DataSourcePtr body) override;
    DataSourcePtr createFinaliseSource(const std::string &filePath, const std::string &contentType,
                                       uint64_t contentLength) override;
    DataSinkPtr createInitialSink(const std::shared_ptr<ClientCallbackHandler> &handler) override;
    // The complete answer is collected (bounded) to be judged; it does not go to the host.
    bool readsFinaliseAnswer() override { return true; }
    DataSinkPtr createFinaliseSink(const std::shared_ptr<ClientCallbackHandler> &handler) override;
    // S3 may answer a complete request 200 with an <Error> document: false, with its code and message.
    bool processFinaliseResponse(int httpStatus, const std::string &body, std::string &reason) override;
    orvi_http_verb getFinaliseVerb() override { return ORVI_HTTP_VERB_POST; }
    std::string getInitialUrl(const std::string &url) override { return url + "?uploads"; }
    std::string getFinaliseUrl(const std::string &url) override;
    bool needsInitialRequest(bool chunked) override { return chunked; }
    bool isSingleRequest() override { return false; }
    orvi_http_verb getInitialVerb() override { return ORVI_HTTP_VERB_POST; }
    bool initialRequestHasBody() override { return false; }
    bool isChunkingEnabled(bool chunked) override { return chunked; }
    bool needsFinaliseRequest() override { return true; }
    bool sendsFirstChunkAlone() override { return false; }
    bool sendsLastChunkAlone() override { return false; }
    std::string getChunkUrl(const std::string &url, int chunkNumber, bool lastChunk) override;
    // Records the first usable ETag of each part, from successful part answers only.
    void processChunkResponseHeader(orvi_chunk_type chunkType, int chunkNumber, int httpStatus,
                                    const HeaderPair &header) override;
    // At least 5 MiB, and large enough for at most 10000 parts.
    uint64_t getChunkSize(uint64_t totalSize, uint64_t configuredChunkSize) override;
    void getChunkHeaders(orvi_chunk_type, const std::string &, const std::string &, int, HeaderList &) override {}
    // Only a 2xx answer with an UploadId is usable.
    bool processInitialResponse(int httpStatus, const std::string &body, bool &complete) override;
    bool setContentMd5(const std::string &) override { return false; }
    int filterHttpStatus(int status) override { return status; }
    // Parts of an earlier run of a resumed upload, listed in the completion like this run's.
    void addUploadedParts(const std::vector<ChunkETag> &parts) override;
    bool getPartETag(int partNumber, std::string &eTag) override;
    std::string getInitialResponseProblem() override { return _initialProblem; }

    // Reads the UploadId of an initiate answer, its XML references replaced; false when it has
    // none (or an empty one), holds a reference XML does not define, or passes the bound of
    // collected answers.
    bool processResponse(const std::string &answer);
    // The CompleteMultipartUpload document of the parts recorded so far, in part order.
    std::string buildCompleteDocument();

    const std::string &getUploadId() const { return _uploadId; }

private:
    std::string _uploadId;  // as the server means it; percent-encoded in every URL
    std::string _initialProblem;  // written with the initiate answer, like the id

    Mutex _partLock;
    // --- guarded by _partLock
    std::vector<ChunkETag> _parts;  // arrival order; at most one entry per part number
};
