// Message texts for system error codes, as FormatMessageW gives them, from a table of our own.
// Texts end with "\r\n" like the platform's. Stateless; any thread.
#pragma once

#include <cstdarg>

#include "WinTypes.h"

typedef void *HLOCAL;

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317u
#endif

// Only FORMAT_MESSAGE_FROM_SYSTEM is served (with or without ALLOCATE_BUFFER and IGNORE_INSERTS;
// the texts hold no inserts). Returns the number of characters written, without the NUL; 0 with
// ERROR_MR_MID_NOT_FOUND for a code without a text, ERROR_INSUFFICIENT_BUFFER for a short buffer.
// With ALLOCATE_BUFFER, buffer is an LPWSTR* that receives a block to free with LocalFree.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list *arguments);
// Frees a block of FormatMessageW; NULL is accepted. Always returns NULL.
HLOCAL LocalFree(HLOCAL memory);
