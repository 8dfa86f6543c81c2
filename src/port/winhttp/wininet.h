// WinINet's auto-proxy surface on Linux: script-location detection (WPAD by DNS; DHCP answers "not
// found"), the auto-proxy library's three entry points, which run a local PAC file with the port's PAC
// engine, and LoadLibraryW/GetProcAddress for that library ("jsproxy.dll", built in; no other module
// exists). The library keeps one script, process-wide, between initialise and de-initialise, under its
// own lock; callers serialise the sequence as they would on Windows.
#pragma once

#include "winhttp.h"

typedef void *HMODULE;
typedef void (*FARPROC)();

#define PROXY_AUTO_DETECT_TYPE_DHCP 1u
#define PROXY_AUTO_DETECT_TYPE_DNS_A 2u

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126u
#endif
#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127u
#endif

// The URL of a WPAD script into buffer (bufferLength bytes); FALSE with 12180 when none is found,
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
BOOL DetectAutoProxyUrl(LPSTR buffer, DWORD bufferLength, DWORD flags);

// Reads the script file (at most 1 MiB); FALSE with 2 (missing), 5, 12166 (too large) otherwise.
BOOL InternetInitializeAutoProxyDll(DWORD version, LPSTR fileName, LPSTR mimeType, void *callbacks,
                                    void *scriptBuffer);
// Runs the script for url and host: *proxy receives its answer as text (GlobalAlloc'd, NUL-terminated,
// freed with GlobalFree), *proxyLength its length. FALSE with 12166 when the script fails or times out,
// 12019 before initialisation.
BOOL InternetGetProxyInfo(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength, LPSTR *proxy,
                          LPDWORD proxyLength);
BOOL InternetDeInitializeAutoProxyDll(LPSTR mimeType, DWORD reserved);

// "jsproxy.dll" (any letter case) is the only module; others fail with ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(LPCWSTR name);
// The three entry points above by name; others fail with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
