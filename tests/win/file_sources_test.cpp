// File request bodies against real files in a temporary folder: whole files, ranges at the
// start, middle and end, a full range, empty, missing, a folder, and files that change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "ByteRangeFileSource.h"
#include "ClientCallbackHandler.h"
#include "DataSource.h"
#include "FileSource.h"
#include "OrviLog.h"
#include "WinORVIUtils.h"

namespace fs = std::filesystem;

namespace {

// Runs body with the process log writing into a fresh temporary folder; returns the log text.
std::string captureLog(const std::function<void()> &body) {
    char tmpl[] = "/tmp/orvi-log-XXXXXX";
    // Without a folder the body never runs and the result is empty, so a test expecting a line
    // fails, while one expecting its absence would pass.
    if (mkdtemp(tmpl) == nullptr) return std::string();
    orviResetLogForTest();
    orviInitLog(tmpl);
    body();
    // The log is released before its files are read back, and the state is reset again so later
    // tests do not inherit this folder.
    orviReleaseLog();
    orviResetLogForTest();
    std::string text;
    // Joins every file in the folder. The iteration order is unspecified, so callers should search
    // for single lines and not rely on order across files.
    for (const auto &entry : std::filesystem::directory_iterator(tmpl)) {
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(tmpl);
    return text;
}

// Counts calls as well as bytes, so a test can tell one report of 5000 bytes from several smaller
// ones.
class ProgressCounter : public ClientCallbackHandler {
public:
    ProgressCounter() : ClientCallbackHandler(nullptr, nullptr, nullptr) {}
    void invokeProgressCallback(uint64_t delta) override {
        total += delta;
        ++calls;
    }
    uint64_t total = 0;
    int calls = 0;
};

class FileSources : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvi-file-sources-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        content.resize(5000);
        // The values repeat only every 251 bytes (7, 138, 18, ...), so data read from a slightly
        // wrong offset does not match the expected slice.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
        path = dir + "/data.bin";
        writeFile(path, content);
        progress = std::make_shared<ProgressCounter>();
    }
    void TearDown() override { fs::remove_all(dir); }

    static void writeFile(const std::string &p, const std::string &data) {
        // Truncation matters when a test rewrites the file with shorter content: no old tail may
        // remain.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    // Reads the source dry with the given read size; each read must stay within it.
    static std::string drain(DataSource &source, uint64_t readSize, bool *failed = nullptr) {
        std::string out;
        // The extra byte at buffer[readSize] holds a '#' as a marker; a read that writes one byte
        // too many overwrites it.
        std::vector<char> buffer(readSize + 1, '#');
        // The bound ends the loop if a source never reports its end, so a broken source fails the
        // comparison instead of hanging the run.
        for (int guard = 0; guard < 100000; ++guard) {
            uint64_t got = 0;
            if (!source.read(buffer.data(), readSize, got)) {
                // Only ever set to true, so the caller has to start it at false. The text read
                // before the failure is still returned.
                if (failed) *failed = true;
                break;
            }
            // EXPECT and not ASSERT, because ASSERT needs a function returning void.
            EXPECT_LE(got, readSize);
            EXPECT_EQ('#', buffer[readSize]);
            if (got == 0) break;
            out.append(buffer.data(), got);
        }
        return out;
    }

    std::string dir, path, content;
    std::shared_ptr<ProgressCounter> progress;
};

}  // namespace

TEST_F(FileSources, WholeFile) {
    DataSourcePtr source = createFileSource(path, progress);
    std::string message = "untouched";
    EXPECT_EQ(0, source->getError(message));
    EXPECT_EQ("untouched", message);
    EXPECT_EQ(content.size(), source->getSize());
    EXPECT_TRUE(source->hasMoreData());
    // The read size exceeds the 5000 bytes, so one read delivers the whole file and a second,
    // empty one ends the loop. The single progress call checked below depends on this.
    EXPECT_EQ(content, drain(*source, 1048576));
    EXPECT_EQ(content.size(), source->getBytesRead());
    EXPECT_FALSE(source->hasMoreData());
    EXPECT_EQ(content.size(), progress->total);
    EXPECT_EQ(1, progress->calls);  // the empty read at the end reports nothing
    EXPECT_TRUE(source->isFirstPart() && source->isLastPart());
    EXPECT_EQ("application/octet-stream", source->getContentType());
    EXPECT_EQ(WinORVIUtils::getMD5ChecksumOfData(content.data(), content.size()), source->getMD5Checksum());
}

TEST_F(FileSources, EmptyFile) {
    writeFile(path, "");
    DataSourcePtr source = createFileSource(path, progress);
    EXPECT_EQ(0u, source->getSize());
    EXPECT_FALSE(source->hasMoreData());
    char buffer[16];
    uint64_t got = 7;
    got = 0;
    EXPECT_TRUE(source->read(buffer, sizeof(buffer), got));
    EXPECT_EQ(0u, got);
}

TEST_F(FileSources, FileThatGrowsIsSentAtItsFirstLength) {
    DataSourcePtr source = createFileSource(path, progress);
    writeFile(path, content + "appended later");
    // The length is fixed when the source is created. Six reads of 777 make 4662 bytes, so the
    // seventh must stop after 338 or it would pick up appended text.
    EXPECT_EQ(content, drain(*source, 777));
}

TEST_F(FileSources, FileThatShrinksEndsEarly) {
    DataSourcePtr source = createFileSource(path, progress);
    writeFile(path, content.substr(0, 1000));
    bool failed = false;
    // The 1000 bytes left are one full read of 600 and one of 400; the end then comes as an empty
    // read, not as a failure.
    EXPECT_EQ(content.substr(0, 1000), drain(*source, 600, &failed));
    EXPECT_FALSE(failed);
    EXPECT_LT(source->getBytesRead(), source->getSize());  // the request reports it as incomplete
}

TEST_F(FileSources, MissingFileAndFolder) {
    struct Case {
        const char *what;
        std::string path;
        int code;
        const char *message;
    } cases[] = {
        {"missing file", dir + "/nope.bin", ORVI_FILE_NOT_FOUND, "Invalid input stream: File not found"},
        {"missing folder", dir + "/no/such.bin", ORVI_PARENT_FOLDER_MISSING, "Invalid input stream"},
        {"a folder", dir, ORVI_READ_STREAM_FAILURE, "Invalid input stream"},
    };
    for (const Case &c : cases) {
        DataSourcePtr source = createFileSource(c.path, progress);
        std::string message;
        EXPECT_EQ(c.code, source->getError(message)) << c.what;
        // find() returning 0 means the message starts with this text; whatever follows it is not
        // checked.
        EXPECT_EQ(0u, message.find(c.message)) << c.what << ": " << message;
        EXPECT_EQ(0u, source->getSize()) << c.what;
        EXPECT_FALSE(source->hasMoreData()) << c.what;
    }
}

TEST_F(FileSources, FileRemovedBeforeReadingFailsTheRead) {
    DataSourcePtr source = createFileSource(path, progress);
    // On a POSIX system an open file stays readable after removal, so the failing read shows that
    // the source holds no open handle from its construction.
    fs::remove(path);
    char buffer[64];
    uint64_t got = 0;
    EXPECT_FALSE(source->read(buffer, sizeof(buffer), got));
    EXPECT_EQ(0u, got);
    std::string message;
    // The failed read leaves its error in the source, where the caller picks it up through
    // getError.
    EXPECT_EQ(ORVI_FILE_NOT_FOUND, source->getError(message));
    EXPECT_EQ("Invalid input stream: File not found", message);
}

TEST_F(FileSources, ByteRanges) {
    // full is the span being sent and part the piece this source delivers, both as {offset,
    // length} in the file. first and last are judged against full, not against the file.
    struct Case {
        const char *what;
        OrviRange full, part;
        // Chosen so that most parts do not divide evenly: 1000 bytes in reads of 300 end with one
        // of 100, which must not run into the bytes after the part.
        uint64_t readSize;
        bool first, last;
    } cases[] = {
        {"start", {0, 5000}, {0, 1000}, 300, true, false},
        {"middle", {0, 5000}, {1000, 1500}, 256, false, false},
        {"end", {0, 5000}, {4000, 1000}, 333, false, true},
        {"full range", {0, 5000}, {0, 5000}, 1048576, true, true},
        {"one byte at the end", {0, 5000}, {4999, 1}, 7, false, true},
        {"upload of a range, its first part", {1000, 3000}, {1000, 1000}, 999, true, false},
        {"upload of a range, its last part", {1000, 3000}, {3000, 1000}, 1001, false, true},
    };
    for (const Case &c : cases) {
        ByteRangeFileSource source(c.full, path, c.part, progress);
        EXPECT_EQ(c.part.length, source.getSize()) << c.what;
        EXPECT_EQ(c.first, source.isFirstPart()) << c.what;
        // For full {1000, 3000} the span ends at 4000. The part {3000, 1000} ends there too, so it
        // is the last one although the file goes on to 5000.
        EXPECT_EQ(c.last, source.isLastPart()) << c.what;
        EXPECT_EQ(content.substr(c.part.offset, c.part.length), drain(source, c.readSize)) << c.what;
        EXPECT_EQ(c.part.length, source.getBytesRead()) << c.what;
        EXPECT_FALSE(source.hasMoreData()) << c.what;
        // MD5 of the whole file, also for a range.
        EXPECT_EQ(WinORVIUtils::getMD5ChecksumOfData(content.data(), content.size()), source.getMD5Checksum());
    }
}

TEST_F(FileSources, EmptyAndOutsideRanges) {
    // A zero-length part delivers nothing, inside the file or beyond its end.
    for (uint64_t offset : {100u, 5000u, 9000u}) {
        ByteRangeFileSource source(OrviRange(0, 5000), path, OrviRange(offset, 0), progress);
        EXPECT_EQ(0u, source.getSize());
        EXPECT_FALSE(source.hasMoreData());
        EXPECT_EQ("", drain(source, 100));
    }
    // A part that runs past the end of the file ends early, which the request reports.
    ByteRangeFileSource past(OrviRange(0, 6000), path, OrviRange(4500, 1500), progress);
    EXPECT_EQ(content.substr(4500), drain(past, 400));
    // Of the 1500 bytes asked for from 4500, the file has 500. getSize keeps the requested 1500,
    // and the difference is what marks the body as incomplete.
    EXPECT_EQ(500u, past.getBytesRead());
    EXPECT_LT(past.getBytesRead(), past.getSize());
}

TEST_F(FileSources, ByteRangeOfAMissingFile) {
    DataSourcePtr source = createByteRangeFileSource(OrviRange(0, 100), dir + "/gone.bin", OrviRange(0, 100), progress);
    std::string message;
    EXPECT_EQ(ORVI_FILE_NOT_FOUND, source->getError(message));
    EXPECT_FALSE(source->hasMoreData());
    // The size comes from the requested range, so it stays 100 without a file, where a whole-file
    // source reports 0. Use hasMoreData or getError to notice the failure.
    EXPECT_EQ(100u, source->getSize());
}

TEST_F(FileSources, BadRangeWarningOnlyForAnEmptyPartAtOrPastTheEnd) {
    const char kLine[] = "Bad range specified for resource of length: 5000, startRange: 5000 length 0";
    // The source is built and dropped without a read, so the warning does not depend on one.
    std::string log = captureLog([this] { ByteRangeFileSource s(OrviRange(0, 5000), path, OrviRange(5000, 0), progress); });
    EXPECT_NE(std::string::npos, log.find(kLine)) << log;
    // A new capture has its own folder, so the line from the first source cannot show up here.
    log = captureLog([this] { ByteRangeFileSource s(OrviRange(0, 5000), path, OrviRange(100, 0), progress); });
    EXPECT_EQ(std::string::npos, log.find("Bad range")) << log;
}
