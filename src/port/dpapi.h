// The per-user data protection of the platform: CryptProtectData and CryptUnprotectData. A blob
// is bound to the user's own key, a random 256-bit key kept in <user data folder>/Melor/ORVI/.key
// (mode 0600, folder 0700), made on first use; two processes that make it at once agree on one.
// A blob is: version byte, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag; the optional
// entropy is authenticated with it. Stateless apart from the key file; any thread.
#pragma once

#include "WinTypes.h"

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE *pbData;
} DATA_BLOB, CRYPT_INTEGER_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    void *hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13u
#endif

// pDataOut->pbData is allocated for the caller, who frees it with LocalFree. description is not
// kept. Flags other than CRYPTPROTECT_UI_FORBIDDEN give ERROR_INVALID_FLAGS (no machine-wide key).
// Fails with ERROR_INVALID_PARAMETER for missing arguments, or the key file's error.
BOOL CryptProtectData(DATA_BLOB *pDataIn, LPCWSTR description, DATA_BLOB *pOptionalEntropy, void *reserved,
                      CRYPTPROTECT_PROMPTSTRUCT *prompt, DWORD flags, DATA_BLOB *pDataOut);
// A blob made with another key or entropy, or altered in any bit, fails with ERROR_INVALID_DATA.
// *description (when asked for) receives an empty text to free with LocalFree.
BOOL CryptUnprotectData(DATA_BLOB *pDataIn, LPWSTR *description, DATA_BLOB *pOptionalEntropy, void *reserved,
                        CRYPTPROTECT_PROMPTSTRUCT *prompt, DWORD flags, DATA_BLOB *pDataOut);
