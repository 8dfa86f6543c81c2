// PlatformFileIStream / PlatformFileOStream against real files in a temporary folder: each failure
// kind, the long-path rule, end of file, 32-bit size limits, seeking and the invalid-handle paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/numeric/conversion/cast.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../xplat/TestSeams.h"
#include "ORVIUtils.h"
#include "PlatformFileIStream.h"
#include "PlatformFileOStream.h"
#include "fileapi.h"

namespace {

// Owns a fresh folder for one test and deletes it with everything in it when the fixture goes
// away.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/orvi-streams-XXXXXX";
        const char *made = mkdtemp(pattern);
        // An empty path marks a failed mkdtemp; the destructor then has nothing to delete and runs
        // no command.
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    // The stream closes on return, so the content is in the file before a test opens it again.
    out << content;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FileStreamsTest : public ::testing::Test {
protected:
    // A fixture member, so it outlives the streams a test body creates and the folder is removed
    // after they are closed.
    TempDir dir;
    // Only joins the names and creates nothing, which lets tests build paths that must not exist.
    std::string at(const std::string &name) { return dir.path + "/" + name; }
};

TEST_F(FileStreamsTest, OpenFailureKinds) {
    writeFile(at("file"), "x");
    mkdir(at("folder").c_str(), 0700);
    // Both streams are tried on each path. Mode 2 opens existing files only, so the write stream
    // cannot create the missing ones and change the result.
    const struct {
        std::string path;
        PlatformFileError input;   // the read stream's kind
        PlatformFileError output;  // the write stream's kind in mode 2 (open existing)
    } cases[] = {
        {at("missing"), PlatformFileError::fileNotFound, PlatformFileError::fileNotFound},
        {at("no/such/folder/file"), PlatformFileError::parentFolderMissing, PlatformFileError::parentFolderMissing},
        {at("file/below-a-file"), PlatformFileError::parentFolderMissing, PlatformFileError::parentFolderMissing},
        {at("folder"), PlatformFileError::accessDenied, PlatformFileError::accessDenied},
        {"", PlatformFileError::parentFolderMissing, PlatformFileError::parentFolderMissing},
        {at("bad\xff""name"), PlatformFileError::other, PlatformFileError::other},  // not UTF-8
    };
    for (const auto &c : cases) {
        PlatformFileIStream in(c.path);
        EXPECT_EQ(INVALID_HANDLE_VALUE, in.handle) << c.path;
        EXPECT_EQ(c.input, in.error) << c.path;
        PlatformFileOStream out(c.path, 2);
        EXPECT_EQ(INVALID_HANDLE_VALUE, out.handle) << c.path;
        EXPECT_EQ(c.output, out.error) << c.path;
    }
}

// /dev/full: every write fails with a full disk. Only opened, never named as a transfer's output.
bool fullDeviceAvailable() {
    struct stat st;
    return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

TEST_F(FileStreamsTest, FullDiskIsReported) {
    if (!fullDeviceAvailable()) GTEST_SKIP() << "/dev/full is missing (or not a device) on this machine";
    PlatformFileOStream out("/dev/full", 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, out.handle);
    const char data[] = "data";
    EXPECT_FALSE(out.WriteBlock(data, sizeof(data)));
    EXPECT_EQ(PlatformFileError::insufficientDiskSpace, out.error);
}

TEST_F(FileStreamsTest, LongPathRule) {
    // A missing folder on a path of 261 bytes or more is "path too long", unless prefixed with "\\?\".
    std::string base = dir.path + "/missing/";
    // Pads the base with 'a' to exactly the given number of bytes. bytes must not be below
    // base.size(), or the unsigned subtraction wraps around.
    auto pathOfLength = [&](size_t bytes) { return base + std::string(bytes - base.size(), 'a'); };
    EXPECT_EQ(PlatformFileError::pathTooLong, PlatformFileIStream(pathOfLength(261)).error);
    EXPECT_EQ(PlatformFileError::parentFolderMissing, PlatformFileIStream(pathOfLength(260)).error);
    // The escaped literal is the four characters of the prefix, so this path has 265 bytes in all
    // and still counts as a missing folder.
    EXPECT_EQ(PlatformFileError::parentFolderMissing, PlatformFileIStream("\\\\?\\" + pathOfLength(261)).error);
    // Bytes count, not characters: 130 two-byte characters after the base make more than 260 bytes.
    std::string wide = base;
    while (wide.size() + 2 <= 261) wide += "\xC3\xA9";
    // The loop adds two bytes at a time and stops at 260 or 261, depending on the length of the
    // base; one more byte covers the first case.
    if (wide.size() < 261) wide += "a";
    ASSERT_EQ(261u, wide.size());
    EXPECT_EQ(PlatformFileError::pathTooLong, PlatformFileOStream(wide, 1).error);
    // An existing folder makes a long path work.
    std::string longName = std::string(200, 'b');
    // Two names of 200 bytes each stay below the usual 255-byte limit for one name, while the
    // whole path is well over 260.
    std::string longPath = at(std::string(200, 'c'));
    mkdir(longPath.c_str(), 0700);
    PlatformFileOStream ok(longPath + "/" + longName, 1);
    EXPECT_NE(INVALID_HANDLE_VALUE, ok.handle);
}

TEST_F(FileStreamsTest, WriteThenReadBack) {
    std::string path = at("data.bin");
    // Three MiB plus 17 bytes, so the size is no multiple of a usual block size and a lost
    // remainder would show.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    {
        // The inner scope releases the only reference, which closes the write stream before the
        // file is opened for reading.
        auto out = std::make_shared<PlatformFileOStream>(path, 1);
        ASSERT_TRUE(out->WriteBlock(content.data(), content.size()));
    }
    auto in = std::make_shared<PlatformFileIStream>(path);
    EXPECT_EQ(content.size(), in->Length());
    std::string got(content.size(), '\0');
    uint64_t n = 0;
    ASSERT_TRUE(in->ReadBlock(&got[0], got.size(), n));
    EXPECT_EQ(content.size(), n);
    EXPECT_EQ(content, got);
    // At the end of the file a read succeeds with nothing.
    char extra[8];
    // n still holds the full size from the read before, so the 0 checked next was really set by
    // this call.
    ASSERT_TRUE(in->ReadBlock(extra, sizeof(extra), n));
    EXPECT_EQ(0u, n);
    // Seek back and read the tail.
    ASSERT_TRUE(in->SetPosition(content.size() - 4));
    ASSERT_TRUE(in->ReadBlock(extra, sizeof(extra), n));
    // Eight bytes were asked for and four remain: a short read is a success, and only n tells how
    // much of the buffer is valid.
    EXPECT_EQ(4u, n);
    EXPECT_EQ(content.substr(content.size() - 4), std::string(extra, 4));
}

TEST_F(FileStreamsTest, WriteModes) {
    std::string path = at("modes");
    writeFile(path, "0123456789");
    { PlatformFileOStream(path, 2).WriteBlock("ab", 2); }  // open existing: overwrite in place
    // Each stream here is a temporary that closes at the end of its statement, so the content can
    // be read back at once. Every step starts from what the one before it left.
    EXPECT_EQ("ab23456789", readFile(path));
    { PlatformFileOStream(path, 0).WriteBlock("cd", 2); }  // open always: keeps the content
    EXPECT_EQ("cd23456789", readFile(path));
    { PlatformFileOStream(path, 3).WriteBlock("e", 1); }  // truncate existing
    // One byte remains of ten, which separates mode 3 from mode 2, where "e" would have been
    // followed by the old text.
    EXPECT_EQ("e", readFile(path));
    { PlatformFileOStream(path, 1).WriteBlock("fg", 2); }  // create always: truncates
    EXPECT_EQ("fg", readFile(path));
    // Modes 2 and 3 need an existing file; mode 0 below creates a missing one.
    EXPECT_EQ(PlatformFileError::fileNotFound, PlatformFileOStream(at("absent"), 3).error);
    EXPECT_EQ(PlatformFileError::fileNotFound, PlatformFileOStream(at("absent"), 2).error);
    EXPECT_NE(INVALID_HANDLE_VALUE, PlatformFileOStream(at("created"), 0).handle);
}

TEST_F(FileStreamsTest, RecreatingAHiddenFileKeepsItHidden) {
    std::string path = at(".hidden");
    writeFile(path, "old");
    // Widening byte by byte is enough because the temporary path is plain ASCII.
    std::u16string wide(path.begin(), path.end());
    // Checks the starting point: the leading dot alone has to make the file count as hidden, or
    // the last check would prove nothing.
    ASSERT_NE(0u, GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    {
        // On Windows, creating over an existing hidden file is refused unless the hidden attribute
        // is passed along, so a successful open in mode 1 is part of what is tested.
        PlatformFileOStream out(path, 1);
        ASSERT_NE(INVALID_HANDLE_VALUE, out.handle);
        out.WriteBlock("new", 3);
    }
    EXPECT_EQ("new", readFile(path));
    EXPECT_NE(0u, GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(FileStreamsTest, SizesBeyond32BitsThrowAndTheLimitItselfIsAttempted) {
    std::string path = at("small");
    writeFile(path, "0123456789");
    PlatformFileIStream in(path);
    std::vector<char> buffer(16);
    uint64_t n = 0;
    EXPECT_THROW(in.ReadBlock(buffer.data(), 1ull << 32, n), boost::numeric::positive_overflow);
    // 2^32 - 1 is attempted: the read stops at the end of this 10-byte file.
    ASSERT_TRUE(in.ReadBlock(buffer.data(), 0xFFFFFFFFull, n));
    EXPECT_EQ(10u, n);

    if (!fullDeviceAvailable()) GTEST_SKIP() << "/dev/full is missing (or not a device) on this machine";
    PlatformFileOStream full("/dev/full", 2);
    EXPECT_THROW(full.WriteBlock(buffer.data(), 1ull << 32), boost::numeric::positive_overflow);
    // The device refuses at once, so the attempt never reads past the buffer.
    EXPECT_FALSE(full.WriteBlock(buffer.data(), 0xFFFFFFFFull));
    EXPECT_EQ(PlatformFileError::insufficientDiskSpace, full.error);
}

TEST_F(FileStreamsTest, BadWriteModeOpensNothing) {
    LogCapture log;
    // 4 is just past the modes 0 to 3 used in the other tests.
    PlatformFileOStream out(at("never"), 4);
    EXPECT_EQ(INVALID_HANDLE_VALUE, out.handle);
    // A rejected mode leaves error at none, so callers have to check the handle to know whether
    // the stream opened.
    EXPECT_EQ(PlatformFileError::none, out.error);
    EXPECT_EQ(1u, log.count("PlatformFileOStream: bad input: writeMode: 4, shareMode: 5"));
    EXPECT_FALSE(out.WriteBlock("x", 1));
    EXPECT_EQ(1u, log.count("PlatformFileOStream::WriteBlock: InvalidHandle"));
    EXPECT_FALSE(out.SetPosition(0));
    // SetPosition, unlike the constructor, does record an error for the invalid handle.
    EXPECT_EQ(PlatformFileError::badFileHandle, out.error);
    EXPECT_NE(0, access(at("never").c_str(), F_OK));
}

TEST_F(FileStreamsTest, FailedSeekThenGoodSeekClearsTheError) {
    std::string path = at("seek");
    writeFile(path, "abc");
    PlatformFileIStream in(path);
    EXPECT_FALSE(in.SetPosition(UINT64_MAX));  // beyond what a file position can hold
    EXPECT_NE(PlatformFileError::none, in.error);
    // The error reflects the latest seek: a success sets it back to none, so a caller must look at
    // it before the next call.
    EXPECT_TRUE(in.SetPosition(1));
    EXPECT_EQ(PlatformFileError::none, in.error);
}

TEST_F(FileStreamsTest, FailedOpenKeepsItsKind) {
    // Created before the stream, because the failure line is logged while the stream is being
    // constructed.
    LogCapture log;
    PlatformFileIStream in(at("missing"));
    EXPECT_EQ(1u, log.count("PlatformFileIStream: Failed to open file " + at("missing")));
    EXPECT_EQ(0u, in.Length());
    // Length returns 0 on the invalid handle and must leave the reason for the failed open in
    // place, as must ReadBlock below; otherwise the caller could no longer tell why the open
    // failed.
    EXPECT_EQ(PlatformFileError::fileNotFound, in.error);
    char b[4];
    uint64_t n = 7;
    EXPECT_FALSE(in.ReadBlock(b, sizeof(b), n));
    EXPECT_EQ(PlatformFileError::fileNotFound, in.error);
    EXPECT_EQ(1u, log.count("PlatformFileIStream::ReadBlock: Invalid Handle"));
    EXPECT_EQ(1u, log.count("PlatformFileIStream::Length: Invalid Handle"));
    // The failure line names the function of the failure log and holds the system text.
    for (const auto &l : log.lines())
        if (l.message.find("Failed to open file") != std::string::npos) {
            EXPECT_EQ("logWinError", l.function);
            // 2 is the Windows code for a file that was not found, which matches the error kind
            // checked above.
            EXPECT_NE(std::string::npos, l.message.find(" last error code = 2 "));
        }
}

TEST_F(FileStreamsTest, ChunksWriteOneFileConcurrently) {
    std::string path = at("chunks");
    std::string message;
    // Creates the file before the threads start, since they open it in mode 2, which fails on a
    // missing file.
    ASSERT_EQ(ORVI_SUCCESS, ORVIUtils::openOutputFile(path, message));
    const int kChunks = 8;
    const size_t kChunkSize = 256 * 1024;
    std::vector<std::thread> threads;
    for (int c = 0; c < kChunks; ++c) {
        // c is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, c] {
            std::string data(kChunkSize, static_cast<char>('A' + c));
            // Each thread has its own stream and so its own file position. With a shared one, a
            // seek by one thread could land between the seek and write of another.
            auto out = std::make_shared<PlatformFileOStream>(path, 2);
            // Chunk 3, for example, starts at 3 * 262144 = 786432. Chunks do not overlap, so the
            // order in which threads finish does not matter.
            ASSERT_TRUE(out->SetPosition(static_cast<uint64_t>(c) * kChunkSize));
            ASSERT_TRUE(out->WriteBlock(data.data(), data.size()));
        });
    }
    // All writes must be finished before the file is read, and destroying a thread that was not
    // joined would end the process.
    for (auto &t : threads) t.join();
    std::string content = readFile(path);
    // Eight chunks of 256 KiB make exactly 2 MiB; a chunk that truncated the file or wrote past
    // its place could change this size.
    ASSERT_EQ(kChunks * kChunkSize, content.size());
    for (int c = 0; c < kChunks; ++c)
        EXPECT_EQ(std::string(kChunkSize, static_cast<char>('A' + c)), content.substr(c * kChunkSize, kChunkSize));
}

}  // namespace
