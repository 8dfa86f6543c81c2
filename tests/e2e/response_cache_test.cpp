// ctest-label: concurrency
// The response cache through the C interface: chunk ranges of a second download come from
// orviDB.sqlite without a request (nginx's access log shows it), a changed resource is never served
// stale, answers that must not be kept leave no rows, a small limit bounds the file, orviClearCache
// empties it, and a corrupt file never stops a download.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NginxServer.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
const uint64_t MiB = 1024 * 1024;

// An engine with the response cache on, in its own data folder.
class CacheEngine {
public:
    CacheEngine(const std::string &folder, uint64_t chunkSize = 2 * MiB, uint64_t cacheBytes = 0) {
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.maxWorkerThreads = 8;
        config.initialWorkerThreads = 8;
        config.chunkSize = chunkSize;
        config.chunkedDownloadsByDefault = 1;
        config.keepAlive = 1;
        config.httpGetCacheEnabled = 1;
        config.httpGetCacheMaxBytes = cacheBytes;  // 0: the default 512 MiB
        config.dataFolder = folder.c_str();
        handle = orviCreate(&config);
        orviRegisterResponseBodyCallback(handle, &e2e::onBody);
        orviRegisterErrorCallback(handle, &e2e::onError);
        orviRegisterCompletionCallback(handle, &e2e::onCompletion);
        orviRegisterCancellationCallback(handle, &e2e::onCancellation);
        orviRegisterStatusLineCallback(handle, &e2e::onStatusLine);
    }
    ~CacheEngine() {
        if (handle) orviDestroy(&handle);
    }
    CacheEngine(const CacheEngine &) = delete;
    CacheEngine &operator=(const CacheEngine &) = delete;
    orvi_handle handle = nullptr;
};

class ResponseCacheE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nginx = new orvitest::NginxServer();
        nginx->accessLog = true;
        // Both serve files under folders of the same names in the document root.
        nginx->extraServerConfig =
            "    location /nostore/ { add_header Cache-Control no-store; }\n"
            "    location /labelled/ { add_header Content-Encoding gzip; }\n";
        if (!nginx->start()) {
            delete nginx;
            nginx = nullptr;
            return;
        }
        for (const char *sub : {"/nostore", "/labelled"}) std::filesystem::create_directories(nginx->root() + sub);
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }
    void SetUp() override {
        if (!nginx) GTEST_SKIP() << "nginx could not be started";
        data = dir.path() + "/data/";
        out = dir.path() + "/out.bin";
    }

    long long scalar(const char *sql) {
        sqlite3 *db = nullptr;
        long long v = -1;
        const std::string path = data + "orviDB.sqlite";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                v = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return v;
    }
    long long rows() { return scalar("SELECT COUNT(*) FROM CacheEntries"); }

    // Downloads url to out and checks the completion.
    void download(CacheEngine &engine, const std::string &url) {
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(engine.handle, url.c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id), ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(120s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    }

    // GET lines of the access log for uri, once the count has settled.
    static size_t gets(const std::string &uri) {
        size_t last = SIZE_MAX, count = 0;
        for (int i = 0; i < 40 && count != last; ++i) {
            last = count;
            if (i > 0) std::this_thread::sleep_for(50ms);
            count = 0;
            const std::string text = nginx->accessLogText();
            const std::string needle = "GET " + uri + " ";
            for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        }
        return count;
    }

    static orvitest::NginxServer *nginx;
    orvitest::TempDir dir;
    std::string data, out;
};

orvitest::NginxServer *ResponseCacheE2E::nginx = nullptr;

TEST_F(ResponseCacheE2E, SecondDownloadFetchesOnlyTheFirstChunkAndMatches) {
    const uint64_t size = 9 * MiB + 123;  // chunk 0 from the first request, then four ranges
    const std::string source = nginx->writeFile("nine.bin", size);
    {
        CacheEngine engine(data);
        download(engine, nginx->url("/nine.bin"));
    }
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(source));
    EXPECT_EQ(gets("/nine.bin"), 5u);
    EXPECT_EQ(rows(), 5);  // the first chunk's answer too
    EXPECT_EQ(scalar("SELECT SUM(length(data)) FROM CacheEntries"), static_cast<long long>(size));
    std::remove(out.c_str());
    {
        CacheEngine engine(data);  // a new engine: the bodies live in the file
        download(engine, nginx->url("/nine.bin"));
    }
    EXPECT_EQ(gets("/nine.bin"), 6u);  // only the first chunk went out again
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(source));
    EXPECT_EQ(rows(), 5);  // the first chunk, fetched again, is not stored twice
}

TEST_F(ResponseCacheE2E, AnswersThatMustNotBeKeptLeaveNoRows) {
    {
        const std::string uri = "/nostore/kept-not.bin";
        nginx->writeFile(uri.substr(1), 6 * MiB);
        CacheEngine engine(data);
        download(engine, nginx->url(uri));
        download(engine, nginx->url(uri));
        EXPECT_EQ(rows(), 0);
        EXPECT_EQ(gets(uri), 6u);  // three chunks, twice
    }
    // Chunks labelled with an encoding that was not asked for are no bytes of the file: the
    // download fails, and nothing is kept.
    const std::string uri = "/labelled/kept-not.bin";
    nginx->writeFile(uri.substr(1), 6 * MiB);
    CacheEngine engine(data);
    for (int i = 0; i < 2; ++i) {
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(engine.handle, nginx->url(uri).c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(120s));
        EXPECT_EQ(r.errors, 1);
        EXPECT_EQ(r.errorCode, ORVI_DOWNLOAD_FAILED) << r.errorText;
    }
    EXPECT_EQ(rows(), 0);
}

TEST_F(ResponseCacheE2E, SmallLimitBoundsTheFileAndClearEmptiesIt) {
    const uint64_t chunk = 256 * 1024, limit = 3 * MiB;  // largest entry 2 MiB
    CacheEngine engine(data, chunk, limit);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "bounded" + std::to_string(i) + ".bin";
        const std::string source = nginx->writeFile(name, 4 * MiB + 1000);
        download(engine, nginx->url("/" + name));
        EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(source));
        EXPECT_LE(scalar("SELECT SUM(length(data)) FROM CacheEntries"), static_cast<long long>(limit + chunk));
    }
    EXPECT_GT(rows(), 0);
    orviClearCache(engine.handle);
    EXPECT_EQ(rows(), 0);
    const size_t before = gets("/bounded3.bin");
    download(engine, nginx->url("/bounded3.bin"));
    EXPECT_EQ(gets("/bounded3.bin"), before + 17);  // every chunk from the network again
}

TEST_F(ResponseCacheE2E, CorruptFileInTheDataFolderNeverStopsADownload) {
    const std::string source = nginx->writeFile("corrupt.bin", 5 * MiB);
    {
        std::error_code ignored;
        std::filesystem::create_directories(data, ignored);
        std::ofstream(data + "orviDB.sqlite", std::ios::binary) << std::string(65536, '\x07');
    }
    for (int i = 0; i < 2; ++i) {
        CacheEngine engine(data);
        download(engine, nginx->url("/corrupt.bin"));
        EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(source));
    }
    EXPECT_EQ(gets("/corrupt.bin"), 6u);
}

// The resource changes between two downloads: same size, same Last-Modified second, new ETag.
TEST(ResponseCacheChange, NewETagInTheSameSecondIsNeverServedStale) {
    orvitest::TempDir dir;
    const std::string data = dir.path() + "/data/", out = dir.path() + "/out.bin";
    const uint64_t size = 6 * MiB + 77;
    const std::string v1 = dir.path() + "/v1.bin", v2 = dir.path() + "/v2.bin";
    for (const std::string &p : {v1, v2}) {
        std::string body(size, '\0');
        for (uint64_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * (p == v1 ? 7 : 11)) % 253);
        std::ofstream(p, std::ios::binary) << body;
    }
    std::atomic<int> version{1};
    orvitest::TestServer server;
    server.route("/doc", [&](const orvitest::RecordedRequest &) {
        orvitest::Response r = orvitest::Response::file(version == 1 ? v1 : v2);
        r.headers.push_back({"ETag", version == 1 ? "\"v1\"" : "\"v2\""});
        r.headers.push_back({"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"});
        return r;
    });
    auto run = [&](const std::string &expected) {
        CacheEngine engine(data);
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(engine.handle, server.url("/doc").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(120s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256OfFile(expected));
    };
    run(v1);
    EXPECT_EQ(server.requestCount(), 4u);
    version = 2;
    run(v2);
    EXPECT_EQ(server.requestCount(), 8u);  // nothing of v1 was taken for v2
    run(v2);
    EXPECT_EQ(server.requestCount(), 9u);  // v2's chunks are now stored
}

}  // namespace
