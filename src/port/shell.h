// The shell's known folder and folder creation on Linux: the roaming application-data folder is
// $XDG_DATA_HOME (when absolute) else ~/.local/share; folders are created with mode 0700.
// Stateless; any thread.
#pragma once

#include "WinTypes.h"
#include "fileapi.h"

typedef void *HWND;

typedef struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID &REFKNOWNFOLDERID;

extern const KNOWNFOLDERID FOLDERID_RoamingAppData;

#define KF_FLAG_CREATE 0x00008000u

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005u)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057u)
#endif
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFFu) | (7u << 16) | 0x80000000u)))
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

// *path receives the folder without a trailing separator; free it with CoTaskMemFree (also on
// failure, when it is NULL). KF_FLAG_CREATE creates a missing folder.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR *path);
void CoTaskMemFree(LPVOID memory);
// Creates the folder and every missing parent (mode 0700). ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// when it was a folder already, ERROR_FILE_EXISTS when a file is in the way, ERROR_BAD_PATHNAME
// for a relative path, else the failing step's error.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES *security);
