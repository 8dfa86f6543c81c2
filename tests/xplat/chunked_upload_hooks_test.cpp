// ctest-label: concurrency
// ChunkedUpload's decisions on a real engine, without a network: which flow the first step picks
// (single request or initial request) and with what part size, for the plain and S3 protocols, the
// chunking modes and the engine's default; then, per state, the chunk type told to the host, whether
// a host cancel is accepted, and how the result status is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ChunkedUpload.h"
#include "ClientCallbackHandler.h"
#include "OrviEngine.h"
#include "AmazonS3SourceFactory.h"
#include "ORVIUtils.h"
#include "Request.h"
#include "ResumeRows.h"
#include "SqliteResumeCache.h"
#include "WinORVIUtils.h"
#include "TestServer.h"
#include "WOrviRequest.h"
#include "orvi.h"

namespace {

const uint64_t kMiB = 1048576;
const std::string kUrl = "http://127.0.0.1:9/bucket/key";

int g_serverType = ORVI_SERVER_TYPE_DEFAULT;
uint64_t g_memoryLength = 0;

void onComplete(orvi_handle, void *) {}
void onStatus(orvi_handle, const char *, int, const char *, void *) {}
void onError(orvi_handle, int, const char *, void *) {}
void onCancel(orvi_handle, void *) {}
void onServerType(orvi_handle, int *type, void *) { *type = g_serverType; }
void onBodyLength(orvi_handle, uint64_t *length, void *) { *length = g_memoryLength; }
void onBody(orvi_handle, uint64_t, void *, uint64_t *provided, uint64_t, void *) { *provided = 0; }

// Exposes the state setter so that each state's answers can be asked directly.
class ProbeUpload : public ChunkedUpload {
public:
    using ChunkedUpload::ChunkedUpload;
    void forceState(ChunkedTransferState state) {
        ScopedLock lock(_transferLock);
        setState(state, __LINE__);
    }
};

class UploadHooks : public ::testing::Test {
protected:
    void makeEngine(uint32_t chunkedByDefault, uint64_t chunkSize = 0, uint32_t tryResumable = 0) {
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.chunkedUploadsByDefault = chunkedByDefault;
        config.tryResumableTransfer = tryResumable;
        config.chunkSize = chunkSize;
        config.dataFolder = dir.path().c_str();
        handle = orviCreate(&config);
        ASSERT_NE(nullptr, handle);
        orviRegisterCompletionCallback(handle, onComplete);
        orviRegisterStatusLineCallback(handle, onStatus);
        orviRegisterErrorCallback(handle, onError);
        orviRegisterCancellationCallback(handle, onCancel);
        orviRegisterSetServerTypeCallback(handle, onServerType);
        orviRegisterRequestBodyCallback(handle, onBody, onBodyLength);
    }
    void TearDown() override {
        upload.reset();
        if (handle != nullptr) orviDestroy(&handle);
    }
    std::string makeFile(uint64_t size) {
        const std::string path = dir.path() + "/f.bin";
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        const std::string block(static_cast<size_t>(kMiB), 'a');
        for (uint64_t left = size; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, kMiB);
            f.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return path;
    }
    // A new upload (not submitted) whose first step has run: the adapter exists and the first
    // work, if any, is in the active list.
    Work *start(int serverType, const std::string &path, int chunkingMode, const std::string &url = kUrl) {
        g_serverType = serverType;
        OrviEngine *engine = engineFromHandle(handle);
        auto handler = std::make_shared<ClientCallbackHandler>(handle, engine->getCallbacks(), nullptr);
        upload = std::make_shared<ProbeUpload>(engine, engine->getSharedConnection(), ORVI_HTTP_VERB_PUT,
                                               url, path, chunkingMode, 0, handler);
        Work *work = upload->getNextWork();
        // A resumable upload first hashes its file in a work of its own, as a worker runs it.
        if (work != nullptr && dynamic_cast<Request *>(work) == nullptr && !dynamic_cast<NullWork *>(work)) {
            work->execute();
            upload->onFinish(work);
            work = upload->getNextWork();
        }
        return work;
    }

    orvitest::TempDir dir;
    orvi_handle handle = nullptr;
    std::shared_ptr<ProbeUpload> upload;
};

struct FlowCase {
    const char *name;
    int serverType;
    int chunkingMode;
    uint32_t chunkedByDefault;
    uint64_t configuredChunk;  // 0: the default (2 MiB)
    uint64_t size;
    bool memory;
    // expected
    ChunkedTransfer::ChunkedTransferState state;
    RequestOperation operation;
    bool chunked;
    uint64_t chunkSize;
};

class UploadFlow : public UploadHooks, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(UploadFlow, FirstStepPicksTheFlowAndPartSize) {
    const FlowCase &c = GetParam();
    makeEngine(c.chunkedByDefault, c.configuredChunk);
    g_memoryLength = c.size;
    Work *work = start(c.serverType, c.memory ? std::string() : makeFile(c.size), c.chunkingMode);
    ASSERT_NE(nullptr, work);
    EXPECT_EQ(c.state, upload->getState());
    auto *request = dynamic_cast<WOrviRequest *>(work);
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(c.operation, request->getOperation());
    EXPECT_EQ(c.chunked, upload->isChunkingEnabled());
    EXPECT_EQ(c.chunkSize, upload->getChunkSize());
    EXPECT_EQ(c.size, upload->getRange().length);  // the upload's total
    EXPECT_FALSE(request->hasRange());
}

const auto kInit = ChunkedTransfer::transferring_init;
const auto kSingle = ChunkedTransfer::transferring_single_request;
const int kS3 = ORVI_SERVER_TYPE_S3_MULTIPART;
const int kPlain = ORVI_SERVER_TYPE_DEFAULT;

INSTANTIATE_TEST_SUITE_P(
    Table, UploadFlow,
    ::testing::Values(
        // S3: chunked when the part size (at least 5 MiB) is not above the total
        FlowCase{"S3ExactlyOnePart", kS3, 2, 0, 0, 5 * kMiB, false, kInit, uploadInitialise, true, 5 * kMiB},
        FlowCase{"S3OneByteShort", kS3, 2, 0, 0, 5 * kMiB - 1, false, kSingle, uploadFromFile, false, 5 * kMiB - 1},
        FlowCase{"S3ByDefault", kS3, 0, 1, 0, 12 * kMiB, false, kInit, uploadInitialise, true, 5 * kMiB},
        FlowCase{"S3DefaultOff", kS3, 0, 0, 0, 12 * kMiB, false, kSingle, uploadFromFile, false, 12 * kMiB},
        FlowCase{"S3Never", kS3, 1, 1, 0, 12 * kMiB, false, kSingle, uploadFromFile, false, 12 * kMiB},
        FlowCase{"S3UnknownMode", kS3, 7, 1, 0, 12 * kMiB, false, kSingle, uploadFromFile, false, 12 * kMiB},
        FlowCase{"S3ConfiguredAbovePartMinimum", kS3, 2, 0, 8 * kMiB, 20 * kMiB, false, kInit, uploadInitialise, true,
                 8 * kMiB},
        FlowCase{"S3Empty", kS3, 2, 1, 0, 0, false, kSingle, uploadFromFile, false, 0},
        FlowCase{"S3Memory", kS3, 1, 1, 0, 7 * kMiB, true, kSingle, uploadFromMemory, false, 7 * kMiB},
        // plain: one request whatever the chunking settings say
        FlowCase{"PlainAlways", kPlain, 2, 1, 1 * kMiB, 12 * kMiB, false, kSingle, uploadFromFile, false, 12 * kMiB},
        FlowCase{"PlainMemory", kPlain, 1, 0, 0, 3000, true, kSingle, uploadFromMemory, false, 3000},
        // sync service: always an initial PUT; its adapter always chunks, the upload's rules size the parts
        FlowCase{"SyncServiceFile", ORVI_SERVER_TYPE_SYNC_SERVICE, 2, 1, 0, 12 * kMiB, false, kInit,
                 uploadInitialise, true, 5 * kMiB},
        FlowCase{"SyncServiceDefaultOffIsOnePart", ORVI_SERVER_TYPE_SYNC_SERVICE, 0, 0, 0, 12 * kMiB, false, kInit,
                 uploadInitialise, true, 12 * kMiB},
        FlowCase{"SyncServiceNeverIsOnePart", ORVI_SERVER_TYPE_SYNC_SERVICE, 1, 1, 0, 12 * kMiB, false, kInit,
                 uploadInitialise, true, 12 * kMiB}),
    [](const ::testing::TestParamInfo<FlowCase> &info) { return std::string(info.param.name); });

using State = ChunkedTransfer::ChunkedTransferState;

TEST_F(UploadHooks, ChunkTypeCancellabilityAndIntermediateResponsesByState) {
    makeEngine(1);
    ASSERT_NE(nullptr, start(kS3, makeFile(6 * kMiB), ORVI_CHUNKING_ALWAYS));
    struct Row {
        State state;
        int chunkType;
        bool cancellableBeforeAnswer;
        bool cancellableAfterAnswer;
        bool intermediate;  // a successful response's headers are held back from the host
    };
    // The S3 adapter has a finalisation step, so parts stay cancellable after their answers.
    const Row rows[] = {
        {ChunkedTransfer::init_pending, ORVI_CHUNK_TYPE_WHOLE_BODY, true, true, true},
        {ChunkedTransfer::transferring_init, ORVI_CHUNK_TYPE_INITIALISATION, true, false, true},
        {ChunkedTransfer::first_chunk_pending, ORVI_CHUNK_TYPE_CHUNK, true, true, true},
        {ChunkedTransfer::transferring_first_chunk, ORVI_CHUNK_TYPE_CHUNK, true, true, true},
        {ChunkedTransfer::transferring_chunks, ORVI_CHUNK_TYPE_CHUNK, true, true, true},
        {ChunkedTransfer::draining_chunks, ORVI_CHUNK_TYPE_CHUNK, true, true, true},
        {ChunkedTransfer::last_chunk_pending, ORVI_CHUNK_TYPE_CHUNK, true, true, true},
        {ChunkedTransfer::transferring_last_chunk, ORVI_CHUNK_TYPE_CHUNK, true, true, true},
        {ChunkedTransfer::finalise_pending, ORVI_CHUNK_TYPE_WHOLE_BODY, true, true, true},
        {ChunkedTransfer::transferring_finalise, ORVI_CHUNK_TYPE_FINALISATION, true, false, false},
        {ChunkedTransfer::single_request_pending, ORVI_CHUNK_TYPE_WHOLE_BODY, true, true, true},
        {ChunkedTransfer::transferring_single_request, ORVI_CHUNK_TYPE_WHOLE_BODY, true, false, true},
        {ChunkedTransfer::failed, ORVI_CHUNK_TYPE_WHOLE_BODY, false, false, true},
        {ChunkedTransfer::finished, ORVI_CHUNK_TYPE_WHOLE_BODY, false, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("state " + std::to_string(static_cast<int>(row.state)));
        upload->forceState(row.state);
        EXPECT_EQ(row.chunkType, upload->getChunkType());
        EXPECT_EQ(row.intermediate, upload->isIntermediateResponse(false));
        EXPECT_FALSE(upload->isIntermediateResponse(true));  // failed responses always reach the host
        ASSERT_EQ(0u, upload->getRespondedWorkCount());
        EXPECT_EQ(row.cancellableBeforeAnswer, upload->isCancellable());
        EXPECT_EQ(200, upload->filterHttpStatus(200));  // the work in the active list got its answer
        EXPECT_EQ(row.cancellableAfterAnswer, upload->isCancellable());
        // Back to "no answer yet" for the next row.
        while (upload->getRespondedWorkCount() != 0) {
            Work *placeholder = new NullWork();
            upload->addActiveWork(placeholder);
            upload->removeActiveWork(placeholder);
        }
    }
}

TEST_F(UploadHooks, ResultStatusKeepsTheLowestAnswerAndTheFinalisationsUnlessAnErrorCameFirst) {
    makeEngine(1);
    ASSERT_NE(nullptr, start(kS3, makeFile(6 * kMiB), ORVI_CHUNKING_ALWAYS));
    struct Step {
        State state;
        int status;
        int result;
    };
    const Step steps[] = {
        {ChunkedTransfer::init_pending, 500, 0},               // ignored
        {ChunkedTransfer::transferring_init, 200, 200},
        {ChunkedTransfer::transferring_chunks, 206, 200},      // not lower
        {ChunkedTransfer::transferring_chunks, 0, 200},        // no status
        {ChunkedTransfer::draining_chunks, 201, 200},
        {ChunkedTransfer::transferring_finalise, 204, 204},    // the finalisation's status stands for the upload
        {ChunkedTransfer::failed, 100, 204},                   // ignored
        {ChunkedTransfer::transferring_chunks, 404, 204},
        {ChunkedTransfer::transferring_finalise, 500, 500},
        {ChunkedTransfer::transferring_finalise, 200, 500},    // an error status is kept
    };
    for (const Step &s : steps) {
        upload->forceState(s.state);
        upload->setIntermediateStatus(s.status);
        EXPECT_EQ(s.result, upload->getResultHttpStatus())
            << "state " << static_cast<int>(s.state) << " status " << s.status;
    }
}

// A resumable S3 upload whose initiate answer and first two parts are in the resume database:
// the next upload of the unchanged file to the same URL skips the initiate and those parts, and
// its completion lists their ETags; any mismatch starts over with an initiate and no rows.
TEST_F(UploadHooks, AStoredUploadIsTakenUpOnlyWhenFileURLAndProtectionFit) {
    const struct {
        const char *name;
        bool touchFile, otherUrl, otherMd5, plainText;
        bool resumed;
        uint64_t storedPart;  // the part size the stored rows were cut with
        bool rangeless;       // rows without offset and length (an older build's)
    } table[] = {
        {"unchanged", false, false, false, false, true, 5 * kMiB, false},
        {"file written after the answer was stored", true, false, false, false, false, 5 * kMiB, false},
        {"another URL", false, true, false, false, false, 5 * kMiB, false},
        {"another MD5", false, false, true, false, false, 5 * kMiB, false},
        {"answer stored unprotected", false, false, false, true, false, 5 * kMiB, false},
        {"parts of another part size", false, false, false, false, false, 6 * kMiB, false},
        {"parts without their bytes", false, false, false, false, false, 5 * kMiB, true},
    };
    makeEngine(1, 0, 1);
    const std::string path = makeFile(12 * kMiB);  // parts of 5, 5 and 2 MiB
    SqliteResumeCache *store = engineFromHandle(handle)->getResumeCache();
    ASSERT_NE(nullptr, store);
    const std::string answer = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        upload.reset();
        std::string stored = answer;
        if (!row.plainText) {
            ASSERT_TRUE(ORVIUtils::protectText(answer, stored));
        }
        store->insertResponse(path, kUrl, stored, row.otherMd5 ? "bm90IHRoZSBtZDU=" : WinORVIUtils::getMD5Checksum(path));
        store->insertUploadedChunkEtag(path, 1, "\"p1\"", 0, row.storedPart);
        store->insertUploadedChunkEtag(path, 2, "\"p2\"", row.storedPart, row.storedPart);
        if (row.rangeless) orvitest::resumeQuery(dir.path(), "UPDATE UploadChunkStatus SET partOffset = NULL, partLength = NULL");
        if (row.touchFile) {
            // Stored a minute before the file was last written.
            orvitest::resumeQuery(dir.path(), "UPDATE ResponseTable SET timeUploaded = timeUploaded - 60");
        }
        Work *work = start(kS3, path, ORVI_CHUNKING_ALWAYS, row.otherUrl ? kUrl + "2" : kUrl);
        ASSERT_NE(nullptr, work);
        auto *request = dynamic_cast<WOrviRequest *>(work);
        ASSERT_NE(nullptr, request);
        if (row.resumed) {
            EXPECT_EQ(ChunkedTransfer::draining_chunks, upload->getState());
            EXPECT_EQ(uploadFromFile, request->getOperation());
            EXPECT_EQ(10 * kMiB, request->getRange().offset);  // part 3
            auto *adapter = dynamic_cast<AmazonS3SourceFactory *>(upload->getMimeSourceFactory());
            ASSERT_NE(nullptr, adapter);
            EXPECT_EQ("up-1", adapter->getUploadId());
            EXPECT_EQ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"p1\"</ETag></Part><Part>"
                      "<PartNumber>2</PartNumber><ETag>\"p2\"</ETag></Part></CompleteMultipartUpload>",
                      adapter->buildCompleteDocument());
            EXPECT_EQ(1, orvitest::uploadRows(dir.path(), path));
        } else {
            EXPECT_EQ(ChunkedTransfer::transferring_init, upload->getState());
            EXPECT_EQ(uploadInitialise, request->getOperation());
            EXPECT_EQ(0, orvitest::uploadRows(dir.path(), path));
            EXPECT_EQ(0, orvitest::resumeQuery(dir.path(), "SELECT count(*) FROM UploadChunkStatus"));
        }
        store->deleteFromCacheUpload(path);
    }
}

}  // namespace
