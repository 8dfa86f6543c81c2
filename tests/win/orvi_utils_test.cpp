// WinORVIUtils and the platform-bound ORVIUtils helpers: conversions, percent-encoding, URL
// cracking, error texts, file error mapping, MD5 (RFC 1321), output files and the data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../xplat/TestSeams.h"
#include "ORVIUtils.h"
#include "WinORVIUtils.h"

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/orvi-utils-XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : _name(name) {
        const char *old = std::getenv(name);
        _had = old != nullptr;
        if (_had) _old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (_had)
            setenv(_name.c_str(), _old.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }

private:
    std::string _name, _old;
    bool _had;
};

mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Utf, Utf8ToUtf16) {
    const struct {
        std::string in;
        bool ok;
        std::u16string out;
    } cases[] = {
        {"", true, u""},
        {"plain", true, u"plain"},
        {"\xC3\xA9", true, u"\u00E9"},
        {"\xE2\x82\xAC", true, u"\u20AC"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},  // a surrogate pair
        {std::string("ab\0cd", 5), true, u"ab"},    // ends at the first NUL
        {"\xC3", false, u""},                       // cut short
        {"\xC0\xAF", false, u""},                   // overlong
        {"\xED\xA0\x80", false, u""},               // a surrogate encoded in UTF-8
        {"\xF4\x90\x80\x80", false, u""},           // above U+10FFFF
        {"\xFF", false, u""},
        {"a\x80", false, u""},                      // stray continuation byte
    };
    for (const auto &c : cases) {
        LogCapture log;
        std::u16string out = u"before";
        EXPECT_EQ(c.ok, WinORVIUtils::wideStringfromUT8String(c.in, out)) << c.in;
        EXPECT_EQ(c.ok ? c.out : u"before", out) << c.in;
        // A failure is logged once, with the system text of the conversion error.
        EXPECT_EQ(c.ok ? 0u : 1u, log.count("Failed to create wide string. ")) << c.in;
        if (!c.ok) {
            EXPECT_EQ(1u, log.count("last error code = 1113 "));
        }
    }
}

TEST(Utf, Utf16ToUtf8) {
    const struct {
        std::u16string in;
        bool ok;
        std::string out;
    } cases[] = {
        {u"", true, ""},
        {u"plain", true, "plain"},
        {u"\u00E9", true, "\xC3\xA9"},
        {u"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {std::u16string(u"ab\0cd", 5), true, "ab"},
        {std::u16string(1, char16_t(0xD800)), false, ""},             // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)), false, ""},             // lone low surrogate
        {std::u16string{char16_t(0xD800), u'a'}, false, ""},          // high surrogate without its pair
    };
    for (const auto &c : cases) {
        LogCapture log;
        std::string out = "before";
        EXPECT_EQ(c.ok, WinORVIUtils::utf8StringFromWideString(c.in, out));
        EXPECT_EQ(c.ok ? c.out : "before", out);
        EXPECT_EQ(0u, log.lines().size());
    }
}

TEST(WinORVIUtilsTest, PercentEncode) {
    EXPECT_EQ("a%20b", WinORVIUtils::percentEncode("a b"));
    EXPECT_EQ("%2F", WinORVIUtils::percentEncode("/"));
    EXPECT_EQ("~-_.AZaz09", WinORVIUtils::percentEncode("~-_.AZaz09"));
    EXPECT_EQ("%C3%A9", WinORVIUtils::percentEncode("\xC3\xA9"));
    EXPECT_EQ("%00%25%2B%3D%26", WinORVIUtils::percentEncode(std::string("\0%+=&", 5)));
}

TEST(WinORVIUtilsTest, CrackUrl) {
    const struct {
        const char *url;
        bool ok;
        const char *scheme, *host;
        unsigned port;
        const char *path, *extra;
    } cases[] = {
        {"http://example.com/a/b.txt", true, "http", "example.com", 80, "/a/b.txt", ""},
        {"https://example.com/a", true, "https", "example.com", 443, "/a", ""},
        {"https://example.com:8443/a", true, "https", "example.com", 8443, "/a", ""},
        {"http://example.com", true, "http", "example.com", 80, "", ""},
        {"http://example.com/p?q=1&r=%20#frag", true, "http", "example.com", 80, "/p", "?q=1&r=%20#frag"},
        {"http://example.com/p#only", true, "http", "example.com", 80, "/p", "#only"},
        {"http://user:pw@example.com/p", true, "http", "example.com", 80, "/p", ""},
        {"http://[::1]:8080/x", true, "http", "[::1]", 8080, "/x", ""},
        {"ftp://files.example.com/f", false, "", "", 0, "", ""},  // only http and https
        {"not a url", false, "", "", 0, "", ""},
        {"", false, "", "", 0, "", ""},
        {"gopher://x/", false, "", "", 0, "", ""},
    };
    for (const auto &c : cases) {
        std::string scheme = "s", host = "h", path = "p", extra = "e";
        unsigned port = 1;
        bool ok = WinORVIUtils::crackUrl(c.url, scheme, host, port, path, extra);
        EXPECT_EQ(c.ok, ok) << c.url;
        if (!ok) {
            EXPECT_EQ("s", scheme);
            EXPECT_EQ("h", host);
            EXPECT_EQ(1u, port);
            continue;
        }
        EXPECT_EQ(c.scheme, scheme) << c.url;
        EXPECT_EQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(c.path, path) << c.url;
        EXPECT_EQ(c.extra, extra) << c.url;
    }
    std::string host = "unchanged";
    EXPECT_TRUE(ORVIUtils::getHostFromUrl("https://s3.example.com/bucket", host));
    EXPECT_EQ("s3.example.com", host);
    host = "unchanged";
    EXPECT_FALSE(ORVIUtils::getHostFromUrl("nonsense", host));
    EXPECT_EQ("unchanged", host);
}

TEST(WinORVIUtilsTest, ErrorStrings) {
    EXPECT_EQ("Open. The system cannot find the file specified.\r\n, last error code = 2 ",
              WinORVIUtils::getErrorString("Open", 2));
    EXPECT_EQ("Send. WinHTTP Cannot Connect. last error code = 12029 ", WinORVIUtils::getErrorString("Send", 12029));
    EXPECT_EQ("Send. Unmapped WinHTTP Error Code. last error code = 12002 ",
              WinORVIUtils::getErrorString("Send", 12002));
    EXPECT_EQ("XUnmapped Error Code. last error code = 4000000 ", WinORVIUtils::getErrorString("X", 4000000));
    SetLastError(1234);
    WinORVIUtils::getErrorString("X", 4000000);
    EXPECT_EQ(1234u, GetLastError());
    EXPECT_EQ("WinHTTP Secure Failure", WinORVIUtils::winHttpErrorName(12175));
    EXPECT_EQ("Unmapped WinHTTP Error Code", WinORVIUtils::winHttpErrorName(12002));
    EXPECT_EQ("NULL Async Result", WinORVIUtils::asyncResultName(nullptr));
    WINHTTP_ASYNC_RESULT result{};
    const struct {
        DWORD_PTR id;
        const char *name;
    } names[] = {{1, "Receive Response"}, {2, "Query Data Available"}, {3, "Read Data"},
                 {4, "WriteData"},        {5, "Send Request"},         {6, "Unknown Async Result"}};
    for (const auto &n : names) {
        result.dwResult = n.id;
        EXPECT_EQ(n.name, WinORVIUtils::asyncResultName(&result));
    }
}

TEST(WinORVIUtilsTest, MapFileError) {
    const struct {
        PlatformFileError status;
        const char *appended;
        orvi_error code;
    } cases[] = {
        {PlatformFileError::none, "", ORVI_INVALID_OUTPUT_FILE},
        {PlatformFileError::badFileHandle, ": Bad File Handle", ORVI_INVALID_OUTPUT_FILE},
        {PlatformFileError::insufficientDiskSpace, ": Insufficient disk space to write to file",
         ORVI_INSUFFICIENT_DISK_SPACE},
        {PlatformFileError::fileLocked, ": File was locked", ORVI_FILE_LOCKED},
        {PlatformFileError::invalidFileName, ": Invalid file name", ORVI_INVALID_FILE_NAME},
        {PlatformFileError::fileNotFound, ": File not found", ORVI_FILE_NOT_FOUND},
        {PlatformFileError::parentFolderMissing, ": Parent folder does not exist", ORVI_PARENT_FOLDER_MISSING},
        {PlatformFileError::accessDenied, ": Access Denied", ORVI_INVALID_OUTPUT_FILE},
        {PlatformFileError::pathTooLong, ": Path is too long", ORVI_PATH_TOO_LONG},
        {static_cast<PlatformFileError>(42), "", ORVI_INVALID_OUTPUT_FILE},
    };
    for (const auto &c : cases) {
        std::string message = "msg";
        EXPECT_EQ(c.code, WinORVIUtils::mapFileError(c.status, ORVI_INVALID_OUTPUT_FILE, message));
        EXPECT_EQ(std::string("msg") + c.appended, message);
    }
    SetLastError(5);
    std::string message = "msg";
    EXPECT_EQ(ORVI_INVALID_INPUT_FILE, WinORVIUtils::mapFileError(PlatformFileError::other, ORVI_INVALID_INPUT_FILE,
                                                                  message));
    EXPECT_EQ(WinORVIUtils::getErrorString("msg", 5), message);
}

TEST(Md5, KnownAnswersOfRfc1321) {
    const struct {
        const char *in, *md5;
    } cases[] = {
        {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},                          // d41d8cd98f00b204e9800998ecf8427e
        {"a", "DMF1ucDxtqgxw5niaXcmYQ=="},                         // 0cc175b9c0f1b6a831c399e269772661
        {"abc", "kAFQmDzST7DWlj99KOF/cg=="},                       // 900150983cd24fb0d6963f7d28e17f72
        {"message digest", "+WtpfXy3k41SWi8xqvFh0A=="},            // f96b697d7cb7938d525a2f31aaf161d0
        {"abcdefghijklmnopqrstuvwxyz", "w/zT12GS5AB9+0lsymfhOw=="},  // c3fcd3d76192e4007dfb496cca67e13b
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "V+30oivjyVWsSdouIQe2eg=="},  // 57edf4a22be3c955ac49da2e2107b67a
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.md5, ORVIUtils::getMD5ChecksumOfString(c.in)) << c.in;
        std::string in = c.in;
        EXPECT_EQ(c.md5, WinORVIUtils::getMD5ChecksumOfData(in.data(), in.size())) << c.in;
    }
}

TEST(Md5, OfFiles) {
    TempDir dir;
    std::string empty = dir.path + "/empty";
    std::ofstream(empty).close();
    EXPECT_EQ("1B2M2Y8AsgTpgAmY7PhCfg==", WinORVIUtils::getMD5Checksum(empty));
    // Larger than one 1 MiB block: the blocks chain into one digest.
    std::string big = dir.path + "/big";
    std::string content(2 * 1024 * 1024 + 333, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    std::ofstream(big, std::ios::binary) << content;
    EXPECT_EQ(WinORVIUtils::getMD5ChecksumOfData(content.data(), content.size()), WinORVIUtils::getMD5Checksum(big));
    LogCapture log;
    EXPECT_EQ("", WinORVIUtils::getMD5Checksum(dir.path + "/missing"));
    EXPECT_EQ(1u, log.count("WinORVIUtils::getMD5Checksum- failed opening file"));
    EXPECT_EQ("", WinORVIUtils::getMD5Checksum(""));
    EXPECT_EQ(1u, log.count("local file path cannot be empty"));
    EXPECT_EQ("", WinORVIUtils::getMD5Checksum(dir.path));  // a folder is not a file
}

TEST(Md5, FileThatEndsBeforeItsLengthGivesNothing) {
    // sysfs files announce 4096 bytes and deliver a few: the same as a file cut short while it is read.
    const char *path = "/sys/devices/system/cpu/online";
    if (access(path, R_OK) != 0) GTEST_SKIP() << "no " << path;
    EXPECT_EQ("", WinORVIUtils::getMD5Checksum(path));
}

TEST(OutputFiles, OpenOutputFile) {
    TempDir dir;
    std::string path = dir.path + "/out.bin";
    std::ofstream(path) << "old content";
    std::string message;
    EXPECT_EQ(ORVI_SUCCESS, ORVIUtils::openOutputFile(path, message));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, st.st_size);  // truncated

    std::string missing = dir.path + "/no/such/out.bin";
    EXPECT_EQ(ORVI_PARENT_FOLDER_MISSING, ORVIUtils::openOutputFile(missing, message));
    EXPECT_EQ("Unable to create file: " + missing + " Reason: : Parent folder does not exist", message);

    EXPECT_EQ(ORVI_INVALID_OUTPUT_FILE, ORVIUtils::openOutputFile(dir.path, message));
    EXPECT_EQ("Unable to create file: " + dir.path + " Reason: : Access Denied", message);
}

TEST(OutputFiles, DeleteAndModificationTime) {
    TempDir dir;
    std::string path = dir.path + "/f";
    std::ofstream(path) << "12345";
    struct timespec times[2] = {{1600000000, 0}, {1600000123, 500000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    uint64_t size = 0;
    int64_t modified = 0;
    OrviErrorPtr error;
    ASSERT_TRUE(ORVIUtils::getFileModificationTime(path, size, modified, error));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(1600000123, modified);
    EXPECT_FALSE(error);

    ORVIUtils::deleteOutputFile(path);
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_FALSE(ORVIUtils::getFileModificationTime(path, size, modified, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(ORVI_INVALID_INPUT_FILE, error->code);
    EXPECT_EQ("Could not get mod time for: " + path, error->message);

    LogCapture log;
    ORVIUtils::deleteOutputFile(path);
    EXPECT_EQ(1u, log.count("Failed to delete output file: " + path + " reason: 5"));
}

TEST(DataFolder, RequestedFolderIsCreatedOrReturnedUnchanged) {
    TempDir dir;
    EXPECT_EQ(dir.path, getAppDataFolder(dir.path));
    std::string nested = dir.path + "/a/b/c";
    EXPECT_EQ(nested, getAppDataFolder(nested));
    EXPECT_EQ(0700u, modeOf(dir.path + "/a"));
    EXPECT_EQ(0700u, modeOf(nested));
}

TEST(DataFolder, PerUserFolderFromXdgDataHome) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", (dir.path + "/xdg").c_str());
    std::string expected = dir.path + "/xdg/Melor/ORVI/";
    EXPECT_EQ(expected, getAppDataFolder(""));
    EXPECT_EQ(0700u, modeOf(dir.path + "/xdg/Melor/ORVI"));
    // A requested folder that cannot be made (a file is in the way) is refused, never replaced.
    std::ofstream(dir.path + "/file") << "x";
    EXPECT_EQ("", getAppDataFolder(dir.path + "/file/sub"));
    EXPECT_EQ("", getAppDataFolder(dir.path + "/file"));
}

// A relative folder is taken from the working folder, created the same way (0700), and returned absolute.
TEST(DataFolder, RelativeFolderIsCreatedInTheWorkingFolder) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", (dir.path + "/xdg").c_str());
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const std::string got = getAppDataFolder("state/./inner");
    const std::string parent = getAppDataFolder("../" + std::filesystem::path(dir.path).filename().string() + "/up");
    std::filesystem::current_path(before);
    EXPECT_EQ(dir.path + "/state/inner", got);
    EXPECT_EQ(0700u, modeOf(dir.path + "/state"));
    EXPECT_EQ(0700u, modeOf(dir.path + "/state/inner"));
    EXPECT_EQ(dir.path + "/up", parent);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/xdg")) << "the per-user folder was used";
}

TEST(DataFolder, WithoutXdgDataHomeUsesHome) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", dir.path.c_str());
    EXPECT_EQ(dir.path + "/.local/share/Melor/ORVI/", getAppDataFolder(""));
}

}  // namespace
