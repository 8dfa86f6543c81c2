// The port's file interface against real files in a temporary folder: Windows error codes for
// each kind of failure, full reads and writes, seeking, attributes, times and directory search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fileapi.h"

namespace {

std::u16string W(const std::string &s) {
    // Test paths are ASCII.
    return std::u16string(s.begin(), s.end());
}

std::string narrow(const WCHAR *w) {
    std::string s;
    for (; *w != 0; ++w) s += static_cast<char>(*w);
    return s;
}

class FileApiTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char pattern[] = "/tmp/orvi-fileapi-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const std::string &n) { return dir + "/" + n; }
    void touch(const std::string &n, const std::string &content = "") { std::ofstream(at(n)) << content; }
};

TEST_F(FileApiTest, CreateFileErrorCodes) {
    touch("file", "x");
    mkdir(at("folder").c_str(), 0700);
    const struct {
        std::string path;
        DWORD access, disposition, error;
    } cases[] = {
        {at("missing"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {at("nofolder/missing"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {at("nofolder/missing"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {at("file/x"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {at("folder"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {at("folder"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {at("file"), GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {at("missing"), GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {at("file"), GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
        {at("file"), GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
        {"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {at(std::string(300, 'n')), GENERIC_READ, OPEN_EXISTING, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        HANDLE h = CreateFileW(W(c.path).c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(INVALID_HANDLE_VALUE, h) << c.path;
        EXPECT_EQ(c.error, GetLastError()) << c.path;
    }
    const WCHAR lone[] = {u'/', char16_t(0xD800), 0};
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(lone, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
}

TEST_F(FileApiTest, LongPathPrefixIsAccepted) {
    touch("file", "abc");
    HANDLE h = CreateFileW(W("\\\\?\\" + at("file")).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileApiTest, WriteReadSeekAndSize) {
    HANDLE h = CreateFileW(W(at("data")).c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::vector<char> data(5 * 1024 * 1024 + 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    EXPECT_EQ(data.size(), written);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(static_cast<LONGLONG>(data.size()), size.QuadPart);

    LARGE_INTEGER zero, pos;
    zero.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_BEGIN));
    EXPECT_EQ(0, pos.QuadPart);
    std::vector<char> back(data.size());
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &read, nullptr));
    EXPECT_EQ(data.size(), read);
    EXPECT_EQ(data, back);
    ASSERT_TRUE(ReadFile(h, back.data(), 10, &read, nullptr));
    EXPECT_EQ(0u, read);  // end of file

    LARGE_INTEGER back4;
    back4.QuadPart = -4;
    ASSERT_TRUE(SetFilePointerEx(h, back4, &pos, FILE_END));
    EXPECT_EQ(static_cast<LONGLONG>(data.size() - 4), pos.QuadPart);
    LARGE_INTEGER negative;
    negative.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, negative, nullptr, FILE_BEGIN));
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, GetLastError());
    EXPECT_FALSE(SetFilePointerEx(h, zero, nullptr, 7));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(CloseHandle(h));
}

// /dev/full: every write fails with a full disk. Only opened, never named as a transfer's output.
bool fullDeviceAvailable() {
    struct stat st;
    return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

TEST_F(FileApiTest, FullDeviceGivesDiskFull) {
    if (!fullDeviceAvailable()) GTEST_SKIP() << "/dev/full is missing (or not a device) on this machine";
    HANDLE h = CreateFileW(u"/dev/full", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(h, "abc", 3, &written, nullptr));
    EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    EXPECT_EQ(0u, written);
    CloseHandle(h);
}

TEST_F(FileApiTest, InvalidHandles) {
    char b[4];
    DWORD n;
    LARGE_INTEGER li;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, b, sizeof(b), &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(WriteFile(nullptr, b, sizeof(b), &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &li));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FileApiTest, AttributesAndTimes) {
    touch("plain", "12345");
    touch(".hidden");
    mkdir(at("folder").c_str(), 0700);
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(W(at("plain")).c_str()));
    EXPECT_NE(0u, GetFileAttributesW(W(at(".hidden")).c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(W(at("folder")).c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(at("missing")).c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(at("x/y")).c_str()));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());

    struct timespec times[2] = {{1500000000, 0}, {1500000001, 2000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, at("plain").c_str(), times, 0));
    const uint64_t expectedWrite = 116444736000000000ull + 1500000001ull * 10000000ull + 20000ull;
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(W(at("plain")).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(5u, data.nFileSizeLow);
    EXPECT_EQ(0u, data.nFileSizeHigh);
    EXPECT_EQ(expectedWrite, (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                 data.ftLastWriteTime.dwLowDateTime);
    HANDLE h = CreateFileW(W(at("plain")).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    FILETIME write;
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
    EXPECT_EQ(expectedWrite, (static_cast<uint64_t>(write.dwHighDateTime) << 32) | write.dwLowDateTime);
    CloseHandle(h);
}

TEST_F(FileApiTest, DeleteAndFolders) {
    touch("f");
    EXPECT_TRUE(DeleteFileW(W(at("f")).c_str()));
    EXPECT_FALSE(DeleteFileW(W(at("f")).c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(DeleteFileW(W(at("no/f")).c_str()));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());

    EXPECT_TRUE(CreateDirectoryW(W(at("d")).c_str(), nullptr));
    struct stat st;
    ASSERT_EQ(0, stat(at("d").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_FALSE(CreateDirectoryW(W(at("d")).c_str(), nullptr));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_FALSE(CreateDirectoryW(W(at("x/y")).c_str(), nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_FALSE(DeleteFileW(W(at("d")).c_str()));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    touch("d/inner");
    EXPECT_FALSE(RemoveDirectoryW(W(at("d")).c_str()));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
}

TEST_F(FileApiTest, FindFiles) {
    for (const char *n : {"orvi20260101.log", "orvi20260102.log", "orvi.txt", "other.log"}) touch(n, "abc");
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(W(at("orvi*.log")).c_str(), &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    std::set<std::string> names;
    do {
        names.insert(narrow(fd.cFileName));
        EXPECT_EQ(3u, fd.nFileSizeLow);
        EXPECT_EQ(0u, fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    } while (FindNextFileW(find, &fd));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(find));
    EXPECT_EQ((std::set<std::string>{"orvi20260101.log", "orvi20260102.log"}), names);

    find = FindFirstFileW(W(at("orvi2026010?.log")).c_str(), &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);

    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(W(at("*.none")).c_str(), &fd));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(W(at("missing/*")).c_str(), &fd));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

}  // namespace
