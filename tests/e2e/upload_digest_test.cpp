// ctest-label: concurrency
// The whole-file MD5 of a resumable upload is computed where no scheduler lock is held: while a
// large file is hashed, another transfer of the engine gets its work and finishes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;

void s3ServerType(orvi_handle, int *serverType, void *) { *serverType = ORVI_SERVER_TYPE_S3_MULTIPART; }

TEST(UploadDigest, AnotherTransferFinishesWhileALargeFileIsHashed) {
    orvitest::TestServer server;
    std::atomic<int> uploadRequests{0};
    server.route("/up", [&](const RecordedRequest &) {
        ++uploadRequests;
        return Response::text(500, "no");
    });
    server.route("/small", [](const RecordedRequest &) { return Response::text(200, "small"); });
    orvitest::TempDir dir, data;
    // A sparse file: hashing it reads 1 GiB, storing it takes no room.
    const std::string path = dir.path() + "/large.bin";
    {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(::ftruncate(fileno(file), 1LL << 30), 0);
        std::fclose(file);
    }
    orvi_config config;
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = 4;
    config.initialWorkerThreads = 4;
    config.tryResumableTransfer = 1;
    config.dataFolder = data.path().c_str();
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    orviRegisterResponseBodyCallback(engine, &e2e::onBody);
    orviRegisterErrorCallback(engine, &e2e::onError);
    orviRegisterCompletionCallback(engine, &e2e::onCompletion);
    orviRegisterCancellationCallback(engine, &e2e::onCancellation);
    orviRegisterStatusLineCallback(engine, &e2e::onStatusLine);
    orviRegisterSetServerTypeCallback(engine, &s3ServerType);

    e2e::Record upload, small;
    unsigned uploadId = 0, smallId = 0;
    ASSERT_EQ(orviUpload(engine, ORVI_HTTP_VERB_PUT, server.url("/up").c_str(), path.c_str(), ORVI_CHUNKING_ALWAYS, 0,
                         &upload, &uploadId),
              ORVI_SUCCESS);
    std::this_thread::sleep_for(100ms);  // the upload's worker is hashing by now
    ASSERT_EQ(orviDownloadToMemory(engine, server.url("/small").c_str(), ORVI_CHUNKING_NEVER, 0, &small, &smallId),
              ORVI_SUCCESS);
    ASSERT_TRUE(small.waitFinal(60s));
    EXPECT_EQ(small.completions, 1) << small.errorCode << " " << small.errorText;
    EXPECT_EQ(uploadRequests.load(), 0) << "the download waited for the whole hash";
    orviCancel(engine, uploadId);
    EXPECT_TRUE(upload.waitFinal(60s));
    orviDestroy(&engine);
}

}  // namespace
