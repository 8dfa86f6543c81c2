// The CryptoAPI subset: MD5 (RFC 1321) and SHA-1 digests and HMAC-SHA1 (RFC 2202) through an
// imported plain-text key blob, with the size query and the state rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt.h"

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0b becomes "0b" and the result
// compares directly with the published digests.
std::string hex(const BYTE *p, DWORD n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (DWORD i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Returns the digest as hex. The checks are EXPECT, not ASSERT, because ASSERT can't be used in a
// function that returns a value; a failed call is reported and the function runs on.
std::string digestOf(ALG_ID alg, const std::string &data) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &hash));
    // Fed in two parts to show that blocks chain.
    size_t half = data.size() / 2;
    // "abc" is fed as "a" and "bc", and the 80-character case as 40 and 40, so its second call
    // crosses the 64-byte block boundary. For "" both calls pass zero bytes and must still
    // succeed.
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(half), 0));
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()) + half,
                              static_cast<DWORD>(data.size() - half), 0));
    BYTE value[64];
    // In: the room in value. Out: the digest's real size, 16 for MD5 or 32 for SHA-256, which
    // tells hex how much to print.
    DWORD length = sizeof(value);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    return hex(value, length);
}

// Wraps the raw key in a blob, imports it, and ties it to an HMAC hash. The inner algorithm has to
// be set before any data is hashed.
std::string hmacSha1(const std::string &key, const std::string &data) {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
    // 268 bytes are the 8-byte header, a 4-byte key length and room for 256 key bytes, so callers
    // must keep keys within 256 bytes.
    std::vector<BYTE> blob(268, 0);
    // RC2 only serves as the carrier type for raw key bytes; nothing is encrypted. The
    // CRYPT_IPSEC_HMAC_KEY flag below goes with it to allow keys longer than RC2 itself takes.
    BLOBHEADER header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RC2};
    std::memcpy(blob.data(), &header, sizeof(header));
    DWORD keyLength = static_cast<DWORD>(key.size());
    std::memcpy(blob.data() + sizeof(header), &keyLength, sizeof(keyLength));
    std::memcpy(blob.data() + sizeof(header) + sizeof(keyLength), key.data(), key.size());
    HCRYPTKEY k = 0;
    // The full blob is passed whatever the key's size; the length field alone says where the key
    // ends, so the zeros after it must not count as key bytes.
    EXPECT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_IPSEC_HMAC_KEY, &k));
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(prov, CALG_HMAC, k, 0, &hash));
    // The zeroed fields leave the inner and outer pad strings null, which selects the standard
    // HMAC padding.
    HMAC_INFO info{};
    info.HashAlgid = CALG_SHA1;
    EXPECT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0));
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD length = 0;
    // A null buffer asks only for the size. The hash must stay readable afterwards, because the
    // second call fetches the value itself.
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0));
    EXPECT_EQ(20u, length);
    std::vector<BYTE> value(length);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0));
    // Released in reverse order of creation: the hash uses the key, and both belong to the
    // provider.
    CryptDestroyHash(hash);
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    return hex(value.data(), length);
}

TEST(Crypt, Md5KnownAnswers) {
    // The lengths matter for padding: 62 characters leave no room in a 64-byte block for the end
    // marker and the 8-byte length, so a second block is needed, and 80 characters span two blocks
    // by themselves.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.out, digestOf(CALG_MD5, c.in)) << c.in;
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", digestOf(CALG_SHA1, "abc"));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digestOf(CALG_SHA_256, "abc"));
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", digestOf(CALG_SHA_256, ""));
}

TEST(Crypt, HmacSha1KnownAnswers) {
    // RFC 2202 test cases 1, 2, 3 and 6, and an empty key.
    EXPECT_EQ("b617318655057264e28bc0b6fb378c8ef146be00", hmacSha1(std::string(20, '\x0b'), "Hi There"));
    EXPECT_EQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", hmacSha1("Jefe", "what do ya want for nothing?"));
    EXPECT_EQ("125d7342b9ac11cd91a39af48aa17b4f63f175d3", hmacSha1(std::string(20, '\xaa'), std::string(50, '\xdd')));
    // An 80-byte key exceeds SHA-1's 64-byte block, so it must first be reduced to its 20-byte
    // digest; shorter keys are padded with zeros instead.
    EXPECT_EQ("aa4ae5e15272d00e95705637ce8a3b55ed402112",
              hmacSha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"));
    EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", hmacSha1("", ""));
}

TEST(Crypt, SizeQueriesAndStateRules) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
    DWORD size = 0, n = sizeof(size);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &n, 0));
    EXPECT_EQ(16u, size);
    BYTE small[8];
    DWORD length = sizeof(small);
    // Eight bytes can't hold a 16-byte MD5 value. The call must fail, report the size needed, and
    // leave the hash usable, as the full read below shows.
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &length, 0));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    EXPECT_EQ(16u, length);
    BYTE value[16];
    length = sizeof(value);
    // Reading the value completes the hash, which is why adding data after it is refused.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
    EXPECT_FALSE(CryptHashData(hash, value, 1, 0));  // finished
    EXPECT_EQ(NTE_BAD_HASH_STATE, GetLastError());
    EXPECT_TRUE(CryptDestroyHash(hash));

    EXPECT_FALSE(CryptCreateHash(prov, 0x1234, 0, 0, &hash));
    EXPECT_EQ(NTE_BAD_ALGID, GetLastError());
    EXPECT_FALSE(CryptCreateHash(prov, CALG_HMAC, 0, 0, &hash));  // HMAC needs a key
    EXPECT_EQ(NTE_BAD_KEY, GetLastError());
    // Ten bytes end inside the length field, which takes bytes 8 to 11, so the key size can't even
    // be read.
    BYTE shortBlob[10] = {PLAINTEXTKEYBLOB};
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov, shortBlob, sizeof(shortBlob), 0, 0, &key));
    // Here the header and length field are complete, but only 16 - 12 = 4 bytes follow them, so
    // the import must compare the claimed 200 with the blob's real size.
    BYTE lying[16] = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x02, 0x66, 0, 0, 200, 0, 0, 0};  // claims 200 key bytes
    EXPECT_FALSE(CryptImportKey(prov, lying, sizeof(lying), 0, 0, &key));
    EXPECT_EQ(NTE_BAD_DATA, GetLastError());
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    // A zero handle has to be reported as an error, not dereferenced.
    EXPECT_FALSE(CryptDestroyHash(0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
