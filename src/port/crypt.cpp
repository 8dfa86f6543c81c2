// CryptoAPI hashes on OpenSSL 3: EVP digests for MD5 and SHA-1, EVP_MAC for HMAC.
#include "crypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

namespace {

// Hands out heap objects as integer handles and runs MD5, SHA-1, SHA-256 and HMAC through OpenSSL.
// A caller acquires a provider, creates a hash, feeds it data and reads the value; for HMAC it
// first imports a key, then sets HP_HMAC_INFO before the first data. handleOf checks the magic
// number of an incoming handle, and failures go through fail, which sets the thread's last error.
// A provider is checked when a hash or key is made but not remembered in it, so both outlive its
// release.
const uint32_t kProviderMagic = 0x43505256u;  // "CPRV"
const uint32_t kHashMagic = 0x43485348u;      // "CHSH"
const uint32_t kKeyMagic = 0x434B4559u;       // "CKEY"

struct Provider {
    uint32_t magic = kProviderMagic;
};

struct Key {
    uint32_t magic = kKeyMagic;
    std::string bytes;
};

// At most one of digest and mac is set. An HMAC hash has neither until HP_HMAC_INFO succeeds, and
// until then it takes no data and has no size.
struct Hash {
    uint32_t magic = kHashMagic;
    ALG_ID algorithm = 0;       // CALG_MD5, CALG_SHA1, CALG_SHA_256 or CALG_HMAC
    EVP_MD_CTX *digest = nullptr;
    EVP_MAC_CTX *mac = nullptr;  // HMAC: made by HP_HMAC_INFO
    std::string key;             // HMAC key, copied at creation
    bool finished = false;
    unsigned char value[EVP_MAX_MD_SIZE];
    // Holds the length of value once finished is true; 0 before that.
    DWORD valueLength = 0;

    // Both free calls accept null, so this also cleans up a hash whose setup stopped halfway. The
    // key copy is wiped before its memory is released.
    ~Hash() {
        EVP_MD_CTX_free(digest);
        EVP_MAC_CTX_free(mac);
        OPENSSL_cleanse(&key[0], key.size());
    }
};

// Gives null for zero and for a handle of another type. magic is the first member of the three
// handle structs, so a Key passed as a Hash shows 0x434B4559 where 0x43485348 is expected.
template <class T>
T *handleOf(uintptr_t h, uint32_t magic) {
    if (h == 0) return nullptr;
    T *p = reinterpret_cast<T *>(h);
    return p->magic == magic ? p : nullptr;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// An HMAC reports the size of its chosen digest, 20 for SHA-1 or 16 for MD5. 0 means that no
// digest has been chosen yet, which callers turn into NTE_BAD_HASH_STATE.
DWORD digestSize(const Hash *h) {
    if (h->algorithm == CALG_MD5) return 16;
    if (h->algorithm == CALG_SHA1) return 20;
    if (h->algorithm == CALG_SHA_256) return 32;
    return h->mac != nullptr ? static_cast<DWORD>(EVP_MAC_CTX_get_mac_size(h->mac)) : 0;
}

// Finalizes the EVP context once and keeps the result in value, since a context cannot be
// finalized again. Repeated reads of HP_HASHVAL therefore copy the same stored bytes.
bool finish(Hash *h) {
    if (h->finished) return true;
    if (h->digest != nullptr) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(h->digest, h->value, &n) != 1) return false;
        h->valueLength = n;
    } else if (h->mac != nullptr) {
        size_t n = 0;
        if (EVP_MAC_final(h->mac, h->value, &n, sizeof(h->value)) != 1) return false;
        h->valueLength = static_cast<DWORD>(n);
    } else {
        return false;
    }
    h->finished = true;
    return true;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV *provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags) {
    if (provider == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    // Provider stores no keys, so a named container or provider is refused. *provider is already 0
    // here, which handleOf rejects.
    if (container != nullptr || providerName != nullptr) return fail(NTE_BAD_UID);
    *provider = reinterpret_cast<HCRYPTPROV>(new Provider);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    Provider *p = handleOf<Provider>(provider, kProviderMagic);
    if (p == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Checked before anything is freed: a call refused for its flags leaves the provider usable.
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    p->magic = 0;
    delete p;
    return TRUE;
}

// *hash is filled in as the last step. The failure paths after the allocation delete the object
// and leave *hash at 0.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH *hash) {
    if (hash == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *hash = 0;
    if (handleOf<Provider>(provider, kProviderMagic) == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    Hash *h = new Hash;
    h->algorithm = algorithm;
    if (algorithm == CALG_MD5 || algorithm == CALG_SHA1 || algorithm == CALG_SHA_256) {
        if (key != 0) {
            delete h;
            return fail(NTE_BAD_KEY);
        }
        h->digest = EVP_MD_CTX_new();
        // The null test comes first so that init is not run without a context. Init itself can
        // fail when the active OpenSSL providers do not offer the algorithm.
        if (h->digest == nullptr ||
            EVP_DigestInit_ex(h->digest,
                              algorithm == CALG_MD5 ? EVP_md5() : (algorithm == CALG_SHA1 ? EVP_sha1() : EVP_sha256()),
                              nullptr) != 1) {
            delete h;
            return fail(NTE_BAD_ALGID);
        }
    } else if (algorithm == CALG_HMAC) {
        Key *k = handleOf<Key>(key, kKeyMagic);
        if (k == nullptr) {
            delete h;
            return fail(NTE_BAD_KEY);
        }
        // With its own copy, the hash still works if the caller destroys the key handle before
        // setting HP_HMAC_INFO.
        h->key = k->bytes;
    } else {
        delete h;
        return fail(NTE_BAD_ALGID);
    }
    *hash = reinterpret_cast<HCRYPTHASH>(h);
    return TRUE;
}

// Picks the HMAC digest and starts the MAC with the key saved by CryptCreateHash. No length is
// passed, so data must point to a whole HMAC_INFO. After one success mac is set, and a second call
// fails with NTE_BAD_HASH_STATE.
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE *data, DWORD flags) {
    Hash *h = handleOf<Hash>(hash, kHashMagic);
    if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (param != HP_HMAC_INFO || data == nullptr) return fail(NTE_BAD_TYPE);
    if (h->algorithm != CALG_HMAC || h->mac != nullptr) return fail(NTE_BAD_HASH_STATE);
    HMAC_INFO info;
    // Copied out because a byte pointer need not be aligned for HMAC_INFO.
    std::memcpy(&info, data, sizeof(info));
    if (info.cbInnerString != 0 || info.cbOuterString != 0) return fail(NTE_BAD_DATA);
    const char *digest = info.HashAlgid == CALG_SHA1 ? "SHA1" : (info.HashAlgid == CALG_MD5 ? "MD5" : nullptr);
    if (digest == nullptr) return fail(NTE_BAD_ALGID);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return fail(NTE_BAD_ALGID);
    h->mac = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so this one can go before the null
    // test and is released on both outcomes.
    EVP_MAC_free(mac);
    if (h->mac == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0);
    params[1] = OSSL_PARAM_construct_end();
    // EVP_MAC_init reads a null key as "no key given", so an empty key is passed as a non-null
    // pointer with length 0.
    static const unsigned char kEmpty = 0;
    const unsigned char *keyBytes =
        h->key.empty() ? &kEmpty : reinterpret_cast<const unsigned char *>(h->key.data());
    if (EVP_MAC_init(h->mac, keyBytes, h->key.size(), params) != 1) {
        EVP_MAC_CTX_free(h->mac);
        // Back to the unset state: HP_HMAC_INFO may be tried again, and CryptHashData will not
        // feed a context that was not started.
        h->mac = nullptr;
        return fail(NTE_BAD_KEY);
    }
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags) {
    Hash *h = handleOf<Hash>(hash, kHashMagic);
    if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (data == nullptr && length != 0) return fail(ERROR_INVALID_PARAMETER);
    if (h->finished || (h->digest == nullptr && h->mac == nullptr)) return fail(NTE_BAD_HASH_STATE);
    // Placed after the state check, so an empty chunk still fails on a finished hash.
    if (length == 0) return TRUE;
    int ok = h->digest != nullptr ? EVP_DigestUpdate(h->digest, data, length) : EVP_MAC_update(h->mac, data, length);
    return ok == 1 ? TRUE : fail(NTE_BAD_HASH);
}

// The cases set source and needed, and the tail answers size queries, short buffers and the copy
// for them.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    Hash *h = handleOf<Hash>(hash, kHashMagic);
    if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Declared outside the switch because source may point at it until the final memcpy.
    DWORD value = 0;
    const BYTE *source = nullptr;
    DWORD needed = 0;
    switch (param) {
    case HP_ALGID:
        value = h->algorithm;
        source = reinterpret_cast<const BYTE *>(&value);
        needed = sizeof(value);
        break;
    case HP_HASHSIZE:
        value = digestSize(h);
        if (value == 0) return fail(NTE_BAD_HASH_STATE);
        source = reinterpret_cast<const BYTE *>(&value);
        needed = sizeof(value);
        break;
    case HP_HASHVAL:
        needed = digestSize(h);
        if (needed == 0) return fail(NTE_BAD_HASH_STATE);
        // The size query and the short buffer are answered before finish runs, so neither closes
        // the hash. SHA-1 with *length 16 gets 20 and ERROR_MORE_DATA, and more data may still be
        // added.
        if (data == nullptr) {
            *length = needed;
            return TRUE;
        }
        if (*length < needed) {
            *length = needed;
            return fail(ERROR_MORE_DATA);
        }
        if (!finish(h)) return fail(NTE_BAD_HASH);
        source = h->value;
        needed = h->valueLength;
        break;
    default: return fail(NTE_BAD_TYPE);
    }
    if (data == nullptr) {
        *length = needed;
        return TRUE;
    }
    if (*length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(data, source, needed);
    *length = needed;
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    Hash *h = handleOf<Hash>(hash, kHashMagic);
    if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
    h->magic = 0;
    delete h;
    return TRUE;
}

BOOL CryptImportKey(HCRYPTPROV provider, const BYTE *data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                    HCRYPTKEY *key) {
    if (key == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *key = 0;
    if (handleOf<Provider>(provider, kProviderMagic) == nullptr) return fail(ERROR_INVALID_HANDLE);
    // The fixed part is 8 header bytes and 4 length bytes; shorter input is refused before it is
    // read.
    if (data == nullptr || length < sizeof(BLOBHEADER) + sizeof(DWORD)) return fail(NTE_BAD_DATA);
    BLOBHEADER header;
    std::memcpy(&header, data, sizeof(header));
    if (header.bType != PLAINTEXTKEYBLOB || pubKey != 0) return fail(NTE_BAD_TYPE);
    DWORD keyLength;
    std::memcpy(&keyLength, data + sizeof(header), sizeof(keyLength));
    // Relies on the minimum length checked above, without which the subtraction would wrap. A
    // 28-byte blob leaves 28 - 8 - 4 = 16, so a stated key length of 17 fails; bytes after the key
    // are ignored.
    if (keyLength > length - sizeof(header) - sizeof(keyLength)) return fail(NTE_BAD_DATA);
    Key *k = new Key;
    k->bytes.assign(reinterpret_cast<const char *>(data + sizeof(header) + sizeof(keyLength)), keyLength);
    *key = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    Key *k = handleOf<Key>(key, kKeyMagic);
    if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Key has no destructor that wipes it, unlike Hash, so the bytes are cleared here before the
    // delete.
    OPENSSL_cleanse(&k->bytes[0], k->bytes.size());
    k->magic = 0;
    delete k;
    return TRUE;
}

LPVOID SecureZeroMemory(LPVOID destination, size_t length) {
    if (destination != nullptr && length != 0) OPENSSL_cleanse(destination, length);
    return destination;
}
