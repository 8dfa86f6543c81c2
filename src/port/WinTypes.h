// Windows-width scalar types and the few macros the Windows-named code relies on.
// Shared by every module of the port layer; includes nothing of orvi.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef void *HANDLE;
typedef int32_t HRESULT;
typedef uintptr_t DWORD_PTR;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;

// A 64-bit count of 100-nanosecond units, split as Windows does (since 1601 for points in time).
typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef unsigned int UINT;

// A signed 64-bit integer with its two 32-bit halves (file positions and sizes).
typedef union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu

// A WCHAR text literal, as TEXT() is with UNICODE defined.
#define ORVI_PORT_WIDE_LITERAL(quote) u##quote
#define TEXT(quote) ORVI_PORT_WIDE_LITERAL(quote)

// Win32 error codes used across the port layer.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DIRECTORY 267u
#define ERROR_IO_PENDING 997u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_TIMEOUT 1460u
#define WAIT_TIMEOUT 258u

// Per-thread last error, set by every failing port call.
DWORD GetLastError();
void SetLastError(DWORD error);
