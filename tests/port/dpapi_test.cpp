// Per-user data protection: blobs round-trip, fail when altered, made with another key or another
// entropy; the key file is private and two processes that make it at once agree on one key.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "dpapi.h"
#include "errors.h"

namespace {

std::vector<BYTE> protect(const std::string &text, DATA_BLOB *entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE *>(const_cast<char *>(text.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, entropy, nullptr, nullptr, 0, &out)) return {};
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// The text, or "<error N>".
std::string unprotect(std::vector<BYTE> blob, DATA_BLOB *entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, entropy, nullptr, nullptr, 0, &out))
        return "<error " + std::to_string(GetLastError()) + ">";
    std::string text(reinterpret_cast<char *>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return text;
}

const std::string kInvalid = "<error " + std::to_string(ERROR_INVALID_DATA) + ">";

// Points the user's data folder at a fresh folder while it lives.
class UserFolder {
public:
    UserFolder() : _old(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "") {
        setenv("XDG_DATA_HOME", _dir.path().c_str(), 1);
    }
    ~UserFolder() {
        if (_old.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", _old.c_str(), 1);
    }
    std::string keyPath() const { return _dir.path() + "/Melor/ORVI/.key"; }
    std::string folder() const { return _dir.path() + "/Melor/ORVI"; }

private:
    std::string _old;
    orvitest::TempDir _dir;
};

TEST(DataProtection, RoundTripsAndRefusesEveryAlteredBit) {
    UserFolder user;
    const std::string secret = "<UploadId>abc</UploadId><sessionToken>t</sessionToken>";
    const std::vector<BYTE> blob = protect(secret);
    ASSERT_EQ(blob.size(), 1 + 12 + secret.size() + 16);
    EXPECT_EQ(unprotect(blob), secret);
    EXPECT_NE(protect(secret), blob);  // a fresh nonce every time
    for (size_t i = 0; i < blob.size(); ++i) {
        std::vector<BYTE> bad = blob;
        bad[i] ^= static_cast<BYTE>(1u << (i % 8));
        ASSERT_EQ(unprotect(bad), kInvalid) << "byte " << i;
    }
    EXPECT_EQ(unprotect(std::vector<BYTE>(blob.begin(), blob.end() - 1)), kInvalid);
    EXPECT_EQ(unprotect(std::vector<BYTE>(5, 1)), kInvalid);
    EXPECT_EQ(unprotect(protect("")), "");

    // The optional entropy must match.
    BYTE salt[] = {1, 2, 3};
    DATA_BLOB entropy{3, salt};
    const std::vector<BYTE> salted = protect(secret, &entropy);
    EXPECT_EQ(unprotect(salted, &entropy), secret);
    EXPECT_EQ(unprotect(salted), kInvalid);

    DATA_BLOB out{0, nullptr};
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(DataProtection, AnotherUsersKeyCannotUnprotect) {
    std::vector<BYTE> blob;
    {
        UserFolder first;
        blob = protect("secret");
        ASSERT_FALSE(blob.empty());
        struct stat st;
        ASSERT_EQ(::stat(first.keyPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 32);
        ASSERT_EQ(::stat(first.folder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    UserFolder second;
    EXPECT_EQ(unprotect(blob), kInvalid);
}

TEST(DataProtection, AKeyFileOpenToOthersIsRefused) {
    UserFolder user;
    ASSERT_FALSE(protect("x").empty());
    ASSERT_EQ(::chmod(user.keyPath().c_str(), 0644), 0);
    EXPECT_TRUE(protect("x").empty());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(DataProtection, TwoProcessesMakingTheKeyAtOnceAgreeOnIt) {
    UserFolder user;
    orvitest::TempDir out;
    pid_t children[4];
    for (int c = 0; c < 4; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            const std::vector<BYTE> blob = protect("shared " + std::to_string(c));
            std::ofstream(out.path() + "/" + std::to_string(c), std::ios::binary)
                .write(reinterpret_cast<const char *>(blob.data()), static_cast<std::streamsize>(blob.size()));
            _exit(blob.empty() ? 1 : 0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 4; ++c) {
        std::ifstream in(out.path() + "/" + std::to_string(c), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string bytes = s.str();
        EXPECT_EQ(unprotect(std::vector<BYTE>(bytes.begin(), bytes.end())), "shared " + std::to_string(c));
    }
}

}  // namespace
