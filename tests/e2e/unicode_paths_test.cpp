// A chunked download and an upload whose file and data folder have names outside ASCII (UTF-8 through
// the C interface): the file arrives whole under its name, the upload sends its bytes, and the resume
// database lives in the data folder.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
// 5 MiB + 77 is 5242957 bytes: two full chunks (4194304 bytes) and a last one of 1048653, so the
// final range is shorter than the others.
const uint64_t kSize = 5 * 1024 * 1024 + 77;  // three chunks of 2 MiB

// UTF-8 path text as the file system's path (UTF-16 on Windows).
std::filesystem::path pathOf(const std::string &utf8) { return std::filesystem::u8path(utf8); }

// Binary mode keeps the bytes untranslated. A file that cannot be opened yields an empty string,
// so a comparison with the pattern fails instead of throwing.
std::string readFile(const std::string &utf8) {
    std::ifstream in(pathOf(utf8), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pattern(uint64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    orvitest::fillPattern(0, &out[0], out.size());
    return out;
}

class UnicodePaths : public ::testing::Test {
protected:
    void SetUp() override {
        // The literal is split before "es" because a hex escape takes every hex digit that
        // follows: \xa9 joined to "es" would swallow the e. The t after \x89 below is no hex
        // digit, so that literal needs no split.
        folder = dir.path() + "/Donn\xc3\xa9" "es \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf";  // "Données データ"
        dataFolder = folder + "/\xc3\x89tat";                                             // "État"
        // Creates the outer folder as well, which the test uses as the download's destination.
        std::filesystem::create_directories(pathOf(dataFolder));
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.maxWorkerThreads = 4;
        config.initialWorkerThreads = 4;
        config.chunkSize = 2 * 1024 * 1024;
        config.chunkedDownloadsByDefault = 1;
        config.tryResumableTransfer = 1;
        config.keepAlive = 1;
        config.dataFolder = dataFolder.c_str();
        handle = orviCreate(&config);
        // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
        ASSERT_NE(handle, nullptr);
        orviRegisterErrorCallback(handle, &e2e::onError);
        orviRegisterCompletionCallback(handle, &e2e::onCompletion);
        orviRegisterCancellationCallback(handle, &e2e::onCancellation);
        orviRegisterStatusLineCallback(handle, &e2e::onStatusLine);
        orviRegisterRequestBodyCallback(handle, &e2e::onRequestBody, &e2e::onRequestBodyLength);
        server.route("/file", [](const RecordedRequest &) {
            Response response = Response::bytes(kSize);
            response.headers.push_back({"ETag", "\"u1\""});
            return response;
        });
        server.route("/upload", [](const RecordedRequest &) { return Response::text(200, "stored"); });
    }
    void TearDown() override {
        // The engine goes first, while the server it talks to and the strings and folders of the
        // fixture still exist.
        if (handle) orviDestroy(&handle);
        server.stop();
    }

    orvitest::TempDir dir;
    orvitest::TestServer server;
    std::string folder, dataFolder;
    orvi_handle handle = nullptr;
};

TEST_F(UnicodePaths, ChunkedDownloadAndUploadUseTheNamesAsGiven) {
    const std::string file = folder + "/R\xc3\xa9sum\xc3\xa9 \xe2\x98\x83.bin";  // "Résumé ☃.bin"
    e2e::Record down;
    unsigned id = 0;
    ASSERT_EQ(ORVI_SUCCESS, orviDownload(handle, server.url("/file").c_str(), file.c_str(), ORVI_CHUNKING_ALWAYS, 0,
                                         &down, &id));
    ASSERT_TRUE(down.waitFinal(120s));
    ASSERT_EQ(1, down.completions) << down.errorText;
    EXPECT_EQ(pattern(kSize), readFile(file));
    bool databaseInTheDataFolder = false;
    std::error_code ec;
    // With the error_code overload, a folder that cannot be opened gives an empty loop, and the
    // expectation below reports it.
    for (const auto &entry : std::filesystem::directory_iterator(pathOf(dataFolder), ec))
        if (entry.path().extension() == ".db") databaseInTheDataFolder = true;
    EXPECT_TRUE(databaseInTheDataFolder) << "the resume database is created in the data folder";

    e2e::Record up;
    // Sends the file the download has just written, so this step depends on the one above having
    // completed.
    ASSERT_EQ(ORVI_SUCCESS, orviUpload(handle, ORVI_HTTP_VERB_PUT, server.url("/upload").c_str(), file.c_str(),
                                       ORVI_CHUNKING_NEVER, 0, &up, &id));
    ASSERT_TRUE(up.waitFinal(120s));
    ASSERT_EQ(1, up.completions) << up.errorText;
    bool received = false;
    // The list also holds the download's requests for /file, so method and path pick out the
    // upload. Without the flag, a missing upload would pass unnoticed.
    for (const RecordedRequest &request : server.requests())
        if (request.method == "PUT" && request.path() == "/upload") {
            received = true;
            EXPECT_EQ(kSize, request.bodyLength);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 5 MiB bodies.
            EXPECT_TRUE(request.body == pattern(kSize)) << "the upload sends the file's bytes";
        }
    EXPECT_TRUE(received);
}

}  // namespace
