/*
 * Implements the adapter that leaves an upload unchanged, picks the adapter for a server type, and
 * keeps lists of part ETags. The plain adapter declines the initial request, chunking and
 * finalisation, so its remaining hooks return their input, an empty source or a fixed value. The
 * ETag helpers work on a list the caller owns and take no lock, so a list shared between threads
 * needs the caller's own.
 */
#include "MimeSourceFactory.h"

#include <utility>

#include "AmazonS3SourceFactory.h"
#include "SyncServiceSourceFactory.h"

DataSourcePtr NoMimeSourceFactory::createChunkSource(const std::string &, DataSourcePtr body) { return body; }

// The body passed in is destroyed, and the caller gets a source that sends nothing rather than a
// null pointer.
DataSourcePtr NoMimeSourceFactory::createInitialSource(DataSourcePtr) { return createNullSource(); }

DataSourcePtr NoMimeSourceFactory::createFinaliseSource(const std::string &, const std::string &, uint64_t) {
    return createNullSource();
}

DataSinkPtr NoMimeSourceFactory::createInitialSink(const std::shared_ptr<ClientCallbackHandler> &handler) {
    return createMemorySink(0, handler);
}

orvi_http_verb NoMimeSourceFactory::getFinaliseVerb() { return ORVI_HTTP_VERB_GET; }
std::string NoMimeSourceFactory::getInitialUrl(const std::string &url) { return url; }
std::string NoMimeSourceFactory::getFinaliseUrl(const std::string &url) { return url; }
bool NoMimeSourceFactory::needsInitialRequest(bool) { return false; }
bool NoMimeSourceFactory::isSingleRequest() { return false; }
orvi_http_verb NoMimeSourceFactory::getInitialVerb() { return ORVI_HTTP_VERB_HEAD; }
bool NoMimeSourceFactory::initialRequestHasBody() { return false; }
// Overrides the upload's own answer: even when that is true, the body stays whole.
bool NoMimeSourceFactory::isChunkingEnabled(bool) { return false; }
bool NoMimeSourceFactory::needsFinaliseRequest() { return false; }
bool NoMimeSourceFactory::sendsFirstChunkAlone() { return false; }
bool NoMimeSourceFactory::sendsLastChunkAlone() { return false; }
std::string NoMimeSourceFactory::getChunkUrl(const std::string &url, int, bool) { return url; }
void NoMimeSourceFactory::processChunkResponseHeader(orvi_chunk_type, int, int, const HeaderPair &) {}
uint64_t NoMimeSourceFactory::getChunkSize(uint64_t, uint64_t configuredChunkSize) { return configuredChunkSize; }
void NoMimeSourceFactory::getChunkHeaders(orvi_chunk_type, const std::string &, const std::string &, int,
                                          HeaderList &) {}

// Accepts any status and body, and always writes complete, so an earlier value of the caller's
// cannot survive.
bool NoMimeSourceFactory::processInitialResponse(int, const std::string &, bool &complete) {
    complete = false;
    return true;
}

bool NoMimeSourceFactory::setContentMd5(const std::string &) { return false; }
int NoMimeSourceFactory::filterHttpStatus(int status) { return status; }

MimeSourceFactoryPtr createMimeSourceFactory(int serverType, std::string filePath) {
    if (serverType == ORVI_SERVER_TYPE_S3_MULTIPART) return MimeSourceFactoryPtr(new AmazonS3SourceFactory());
    if (serverType == ORVI_SERVER_TYPE_SYNC_SERVICE)
        return MimeSourceFactoryPtr(new SyncServiceSourceFactory(std::move(filePath)));
    return MimeSourceFactoryPtr(new NoMimeSourceFactory());
}

// Adding numbers 2, 1, 2 leaves 2, 1 in arrival order; code that needs ascending parts must sort
// them.
void addChunkETag(std::vector<ChunkETag> &parts, ChunkETag part) {
    for (const ChunkETag &have : parts)
        if (have.number == part.number) return;
    parts.push_back(std::move(part));
}

// On a miss eTag keeps its old content, so test the result before using it.
bool findChunkETag(const std::vector<ChunkETag> &parts, int number, std::string &eTag) {
    for (const ChunkETag &part : parts)
        if (part.number == number) {
            eTag = part.eTag;
            return true;
        }
    return false;
}
