// Per-user data protection on Linux: AES-256-GCM with a per-user key file.
#include "dpapi.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PortText.h"
#include "errors.h"
#include "shell.h"

namespace {

// Encrypts and decrypts byte blobs with a 32-byte key that is read from the user's key file on
// each call and created when missing. A protected blob is a version byte, a 12-byte nonce, the
// ciphertext and a 16-byte tag, so it is 29 bytes longer than its input. Both public functions
// check their arguments, get the key through loadKey, run gcm and wipe the key before returning.
// The version byte and the optional entropy are authenticated but the entropy is not stored, so
// decryption needs the same entropy again.
const BYTE kBlobVersion = 1;
const size_t kKeySize = 32;
const size_t kNonceSize = 12;
const size_t kTagSize = 16;

// Anything not listed, such as ELOOP from a symbolic link, is reported as ERROR_ACCESS_DENIED.
DWORD errnoToError(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_ACCESS_DENIED;
    }
}

// <user data folder>/Melor/ORVI, created with mode 0700; false with the last error set.
bool keyFolder(std::string &folder) {
    LPWSTR roaming = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &roaming);
    std::u16string wide;
    // The text is copied so that the shell's buffer can be freed right away on success and failure
    // alike.
    if (SUCCEEDED(hr) && roaming != nullptr) wide = roaming;
    CoTaskMemFree(roaming);
    if (wide.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    wide += u"/Melor/ORVI";
    // The result is not looked at, because the folder usually exists already; the stat below
    // decides whether there is a usable directory.
    SHCreateDirectoryExW(nullptr, wide.c_str(), nullptr);
    if (!porttext::utf16ToUtf8(wide.data(), wide.size(), folder, true)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

// Reads a key file that belongs to this user, is no link, is not open to others and holds
// exactly one key. 1 read, 0 missing, -1 unusable (last error set).
int readKey(const std::string &path, BYTE *key) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A missing
    // file is the one failure reported as 0, which tells loadKey to create a key.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        SetLastError(errnoToError(errno));
        return -1;
    }
    struct stat st;
    int result = -1;
    // fstat examines the opened file itself, so the file checked is the file read even if the name
    // is replaced meanwhile. The mask 077 covers group and other permissions: mode 0600 passes,
    // while 0640 leaves 040 and is refused.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
        st.st_size == static_cast<off_t>(kKeySize)) {
        size_t got = 0;
        // A read may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues until 32 bytes are in. End of file or a real error stops it early and gives
        // -1.
        while (got < kKeySize) {
            const ssize_t n = ::read(fd, key + got, kKeySize - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        result = got == kKeySize ? 1 : -1;
    }
    ::close(fd);
    if (result < 0) SetLastError(ERROR_ACCESS_DENIED);
    return result;
}

// The user's key, made on first use. A new key is written whole to a private temporary file and
// linked to its name, which fails when the name exists: a process that loses the race reads the
// winner's key, and nobody ever reads a key that is half written.
bool loadKey(BYTE *key) {
    std::string folder;
    if (!keyFolder(folder)) return false;
    const std::string path = folder + "/.key";
    // The first pass normally finds the key or creates it, and the second reads it back. The key
    // handed out thus comes from the file in every case, whichever process made it. The third pass
    // covers a file that vanished in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int found = readKey(path, key);
        if (found > 0) return true;
        // An unusable file is not replaced, since blobs made with its key could not be decrypted
        // with a new one.
        if (found < 0) return false;
        BYTE fresh[kKeySize];
        if (RAND_bytes(fresh, static_cast<int>(kKeySize)) != 1) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        std::string temp = folder + "/.key.XXXXXX";
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());  // mode 0600
        if (fd < 0) {
            SetLastError(errnoToError(errno));
            return false;
        }
        // A short write counts as failure. The fsync comes before the link, so the final name is
        // not given to data that has yet to be flushed.
        bool written = ::write(fd, fresh, kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd) == 0;
        ::close(fd);
        // Unlike rename, link never replaces an existing name. EEXIST means another process was
        // first, which is as good as success: the next pass reads that key.
        if (written && ::link(name.data(), path.c_str()) != 0 && errno != EEXIST) written = false;
        ::unlink(name.data());
        OPENSSL_cleanse(fresh, sizeof(fresh));
        if (!written) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// An empty blob may have a null pointer, but a blob with a size must point to data.
bool validBlob(const DATA_BLOB *blob) { return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr); }

// AES-256-GCM in one direction; aad is the version byte and the entropy.
bool gcm(bool encrypt, const BYTE *key, const BYTE *nonce, const BYTE *aad, size_t aadLength, const BYTE *in,
         size_t length, BYTE *out, BYTE *tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    // Initialisation takes two steps because the nonce length has to be set before the key and
    // nonce are supplied.
    bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                       : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
              (encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce)
                       : EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce)) == 1;
    // A null output pointer tells OpenSSL that the bytes are associated data, which must go in
    // before the text itself.
    if (ok && aadLength > 0)
        ok = (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLength))
                      : EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLength))) == 1;
    if (ok && length > 0)
        ok = (encrypt ? EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(length))
                      : EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(length))) == 1;
    // The expected tag has to be in place before the final call, which does the comparison. When
    // encrypting, the tag exists only after that call, so it is fetched afterwards.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (ok) ok = (encrypt ? EVP_EncryptFinal_ex(ctx, out + length, &n) : EVP_DecryptFinal_ex(ctx, out + length, &n)) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Null entropy and empty entropy give the same single byte, so a blob made with one opens with the
// other.
std::vector<BYTE> associatedData(const DATA_BLOB *entropy) {
    const size_t extra = entropy != nullptr ? entropy->cbData : 0;
    std::vector<BYTE> aad(1 + extra);
    aad[0] = kBlobVersion;
    if (extra > 0) std::memcpy(aad.data() + 1, entropy->pbData, extra);
    return aad;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB *pDataIn, LPCWSTR, DATA_BLOB *pOptionalEntropy, void *, CRYPTPROTECT_PROMPTSTRUCT *,
                      DWORD flags, DATA_BLOB *pDataOut) {
    if (!validBlob(pDataIn) || pDataOut == nullptr || (pOptionalEntropy != nullptr && !validBlob(pOptionalEntropy))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    const size_t length = pDataIn->cbData;
    // The limit is 2147483618 bytes, which keeps the whole blob within a signed 32-bit length and
    // so within the int that OpenSSL takes.
    if (length > 0x7FFFFFFFu - 1 - kNonceSize - kTagSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE key[kKeySize];
    if (!loadKey(key)) return FALSE;
    const size_t total = 1 + kNonceSize + length + kTagSize;
    BYTE *out = static_cast<BYTE *>(std::malloc(total));
    if (out == nullptr) {
        OPENSSL_cleanse(key, sizeof(key));
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    out[0] = kBlobVersion;
    const std::vector<BYTE> aad = associatedData(pOptionalEntropy);
    // Each blob gets its own random nonce, because GCM loses its protection when a nonce repeats
    // under one key. Equal inputs therefore give different blobs.
    const bool ok = RAND_bytes(out + 1, static_cast<int>(kNonceSize)) == 1 &&
                    gcm(true, key, out + 1, aad.data(), aad.size(), pDataIn->pbData, length, out + 1 + kNonceSize,
                        out + 1 + kNonceSize + length);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        std::free(out);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // The output is set only on success, and the malloc block then belongs to the caller.
    pDataOut->pbData = out;
    pDataOut->cbData = static_cast<DWORD>(total);
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB *pDataIn, LPWSTR *description, DATA_BLOB *pOptionalEntropy, void *,
                        CRYPTPROTECT_PROMPTSTRUCT *, DWORD flags, DATA_BLOB *pDataOut) {
    if (description != nullptr) *description = nullptr;
    if (!validBlob(pDataIn) || pDataOut == nullptr || (pOptionalEntropy != nullptr && !validBlob(pOptionalEntropy))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    const size_t total = pDataIn->cbData;
    // The size is tested first, so the version byte is not read from an empty blob whose pointer
    // may be null. The shortest valid blob has 29 bytes and holds no text.
    if (total < 1 + kNonceSize + kTagSize || pDataIn->pbData[0] != kBlobVersion) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    BYTE key[kKeySize];
    // If the key file is gone, this makes a new key, and the blob then fails its tag check with
    // ERROR_INVALID_DATA.
    if (!loadKey(key)) return FALSE;
    // A 129-byte blob has its nonce at offsets 1 to 12, 100 bytes of ciphertext from 13 and its
    // tag from 113.
    const size_t length = total - 1 - kNonceSize - kTagSize;
    BYTE *out = static_cast<BYTE *>(std::malloc(length + 1));  // never a zero-size block
    if (out == nullptr) {
        OPENSSL_cleanse(key, sizeof(key));
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const std::vector<BYTE> aad = associatedData(pOptionalEntropy);
    BYTE tag[kTagSize];
    std::memcpy(tag, pDataIn->pbData + 1 + kNonceSize + length, kTagSize);
    const bool ok =
        gcm(false, key, pDataIn->pbData + 1, aad.data(), aad.size(), pDataIn->pbData + 1 + kNonceSize, length, out, tag);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        // The buffer may already hold decrypted but unverified bytes, so it is wiped before being
        // freed.
        OPENSSL_cleanse(out, length + 1);
        std::free(out);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // CryptProtectData does not store its description, so the caller gets an empty text, or null
    // if the allocation fails.
    if (description != nullptr) {
        *description = static_cast<LPWSTR>(std::calloc(1, sizeof(WCHAR)));
    }
    pDataOut->pbData = out;
    pDataOut->cbData = static_cast<DWORD>(length);
    return TRUE;
}
