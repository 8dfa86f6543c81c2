// The shell module (per-user data folder, recursive folder creation with mode 0700), the message
// texts of FormatMessageW and the UTF-8/UTF-16 conversion functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "errors.h"
#include "shell.h"
#include "stringapiset.h"

namespace {

// Turns each char into one UTF-16 unit without decoding, so it is right for ASCII text only.
std::u16string W(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The reverse of W for ASCII: reads up to the terminating zero and keeps the low byte of each
// unit.
std::string narrow(const WCHAR *w) {
    std::string s;
    for (; *w != 0; ++w) s += static_cast<char>(*w);
    return s;
}

// Sets an environment variable for one scope, or removes it when value is null, and puts the
// earlier state back at the end. _had tells a variable that was unset from one that was set to an
// empty string.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : _name(name) {
        const char *old = std::getenv(name);
        _had = old != nullptr;
        // The text must be copied before setenv or unsetenv runs, as either may invalidate the
        // pointer from getenv.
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

// Gives each test a fresh directory of its own, so folders made by one test cannot change the
// result of another.
class ShellTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orvi-shell-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Returns the permission bits alone. A path that cannot be examined gives 0, so a missing
    // folder fails a comparison with 0700.
    mode_t modeOf(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
};

TEST_F(ShellTest, KnownFolderFromXdgDataHome) {
    // The value ends in a slash on purpose: the returned path must come without it.
    ScopedEnv xdg("XDG_DATA_HOME", (dir + "/data/").c_str());
    LPWSTR path = nullptr;
    // Without the create flag a missing folder is an error, and the output pointer must stay null.
    ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path));
    EXPECT_EQ(nullptr, path);
    ASSERT_EQ(S_OK, SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path));
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(dir + "/data", narrow(path));  // no trailing separator
    // The returned string belongs to the caller and is released with CoTaskMemFree.
    CoTaskMemFree(path);
    EXPECT_EQ(0700u, modeOf(dir + "/data"));
}

TEST_F(ShellTest, KnownFolderFallsBackToHome) {
    // With the variable removed, the folder has to be derived from HOME, which points into the
    // test directory.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", dir.c_str());
    LPWSTR path = nullptr;
    ASSERT_EQ(S_OK, SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path));
    EXPECT_EQ(dir + "/.local/share", narrow(path));
    CoTaskMemFree(path);
    GUID other = FOLDERID_RoamingAppData;
    // Flipping the lowest bit gives an identifier that differs from the known folder's, which must
    // be refused.
    other.Data1 ^= 1;
    EXPECT_EQ(E_INVALIDARG, SHGetKnownFolderPath(other, 0, nullptr, &path));
}

TEST_F(ShellTest, CreateDirectoryEx) {
    // One call creates three levels, and the closing slash is accepted. The mode is then checked
    // on the first and the last level, since intermediate folders need 0700 too.
    EXPECT_EQ(static_cast<int>(ERROR_SUCCESS), SHCreateDirectoryExW(nullptr, W(dir + "/a/b/c/").c_str(), nullptr));
    EXPECT_EQ(0700u, modeOf(dir + "/a"));
    EXPECT_EQ(0700u, modeOf(dir + "/a/b/c"));
    // An existing folder and an existing file at the target give different codes, so a caller can
    // tell them apart.
    EXPECT_EQ(static_cast<int>(ERROR_ALREADY_EXISTS), SHCreateDirectoryExW(nullptr, W(dir + "/a/b").c_str(), nullptr));
    std::ofstream(dir + "/file") << "x";
    EXPECT_EQ(static_cast<int>(ERROR_FILE_EXISTS), SHCreateDirectoryExW(nullptr, W(dir + "/file").c_str(), nullptr));
    // Here the file stands in the middle of the path, so no folder can be created below it.
    EXPECT_EQ(static_cast<int>(ERROR_PATH_NOT_FOUND),
              SHCreateDirectoryExW(nullptr, W(dir + "/file/sub").c_str(), nullptr));
    EXPECT_EQ(static_cast<int>(ERROR_BAD_PATHNAME), SHCreateDirectoryExW(nullptr, u"relative/path", nullptr));
}

TEST(FormatMessage, SystemTexts) {
    WCHAR buffer[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buffer,
                             sizeof(buffer) / sizeof(buffer[0]), nullptr);
    // More than two units means that there is some text besides the closing line break.
    ASSERT_GT(n, 2u);
    std::string text = narrow(buffer);
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(n, text.size());
    EXPECT_EQ("\r\n", text.substr(text.size() - 2));

    // A number without a message text gives length 0 and its own error code.
    EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4000000, 0, buffer, 256, nullptr));
    EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, GetLastError());
    // Five units cannot hold the text for code 2, so the call fails instead of returning a
    // shortened message.
    EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buffer, 5, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

    LPWSTR allocated = nullptr;
    // With the allocate flag the buffer argument is really the address of a pointer that receives
    // the new buffer, hence the cast. The caller frees that buffer with LocalFree, which returns
    // null on success.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                       reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(nullptr, allocated);
    EXPECT_EQ(n, narrow(allocated).size());
    EXPECT_EQ(nullptr, LocalFree(allocated));
}

TEST(StringApi, Utf8AndUtf16) {
    // One, two and four bytes for the three characters: 7 bytes, or 8 with the terminating zero.
    const char utf8[] = "a\xC3\xA9\xF0\x9F\x98\x80";
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    EXPECT_EQ(5, n);  // a, e-acute, a surrogate pair, the NUL
    WCHAR wide[8];
    ASSERT_EQ(5, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, 8));
    EXPECT_EQ(u'\u00E9', wide[1]);
    // Room for 3 units where 5 are needed: the call must report failure rather than a partial
    // count.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, 3));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    // An overlong encoding of U+0000, which UTF-8 forbids. The explicit length 2 means that no
    // terminating zero is converted.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\x80", 2, wide, 8));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    // Without the flag a bad sequence becomes U+FFFD.
    ASSERT_EQ(1, MultiByteToWideChar(CP_UTF8, 0, "\xFF", 1, wide, 8));
    EXPECT_EQ(u'\uFFFD', wide[0]);

    // The failed and replacing conversions above may have overwritten wide, so it is filled again
    // before the way back is tested.
    ASSERT_EQ(5, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, 8));
    char back[16];
    ASSERT_EQ(8, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, back, 16, nullptr, nullptr));
    EXPECT_STREQ(utf8, back);
    // A low surrogate with no high surrogate before it stands for no character, so strict
    // conversion has to fail.
    const WCHAR lone[] = {char16_t(0xDC00), 0};
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, back, 16, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    // A code page other than UTF-8 is refused, even for plain ASCII input.
    EXPECT_EQ(0, MultiByteToWideChar(1252, 0, "a", 1, wide, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
