// UTF-8 <-> UTF-16 conversion with the Windows names. Only CP_UTF8 is provided. Stateless; any thread.
#pragma once

#include "WinTypes.h"

#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// length -1: the input is NUL-terminated and the NUL is converted too. outSize 0: returns the
// size needed. With the *_ERR_INVALID_CHARS flag invalid input gives 0 with
// ERROR_NO_UNICODE_TRANSLATION; without it each bad sequence becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int length, LPWSTR out, int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int length, LPSTR out, int outSize,
                        LPCSTR defaultChar, BOOL *usedDefaultChar);
