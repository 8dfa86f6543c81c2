// The CryptoAPI subset the library uses: a verify-only provider context, MD5, SHA-1 and SHA-256 hashes, and
// HMAC with a key imported from a plain-text key blob. Built on OpenSSL EVP. Handles are owned by
// the caller, who releases them; one hash is used by one thread at a time.
#pragma once

#include <cstddef>

#include "WinTypes.h"

typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t HCRYPTKEY;
typedef unsigned int ALG_ID;

#define PROV_RSA_FULL 1u
#define PROV_RSA_AES 24u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x8u

#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_SHA_256 0x800Cu
#define CALG_HMAC 0x8009u
#define CALG_RC2 0x6602u

#define HP_ALGID 0x1u
#define HP_HASHVAL 0x2u
#define HP_HASHSIZE 0x4u
#define HP_HMAC_INFO 0x5u

#define PLAINTEXTKEYBLOB 0x8u
#define CUR_BLOB_VERSION 2u
#define CRYPT_IPSEC_HMAC_KEY 0x100u

#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234u
#endif
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_BAD_UID 0x80090001u

// The header of a key blob; a PLAINTEXTKEYBLOB follows it with a DWORD key length and the key.
typedef struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct HMAC_INFO {
    ALG_ID HashAlgid;
    BYTE *pbInnerString;  // must be empty: only standard HMAC is provided
    DWORD cbInnerString;
    BYTE *pbOuterString;  // must be empty
    DWORD cbOuterString;
} HMAC_INFO, *PHMAC_INFO;

// container and provider must be NULL; any provider type and flags are accepted.
BOOL CryptAcquireContextW(HCRYPTPROV *provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// CALG_MD5, CALG_SHA1 or CALG_SHA_256 without a key; CALG_HMAC with a key from CryptImportKey, whose hash
// algorithm is then chosen with CryptSetHashParam(HP_HMAC_INFO) before the first CryptHashData.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH *hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags);
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE *data, DWORD flags);
// HP_HASHVAL with data NULL gives the size in *length; a short buffer gives ERROR_MORE_DATA.
// Reading HP_HASHVAL finishes the hash: later CryptHashData calls fail with NTE_BAD_HASH_STATE.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE *data, DWORD *length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
// Only PLAINTEXTKEYBLOB (a BLOBHEADER, a DWORD key length, the key bytes) is understood.
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE *data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                    HCRYPTKEY *key);
BOOL CryptDestroyKey(HCRYPTKEY key);
// Overwrites length bytes at destination with zeros in a way the compiler does not remove.
LPVOID SecureZeroMemory(LPVOID destination, size_t length);
