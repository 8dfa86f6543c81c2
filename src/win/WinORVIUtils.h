// Helpers bound to the platform's interfaces: MD5 through the crypto provider, UTF-8/UTF-16
// conversion, percent-encoding, URL cracking, system and WinHTTP error texts, file error mapping
// and the data folder. Stateless; callable from any thread at once.
#pragma once

#include <cstddef>
#include <string>

#include "PlatformFileError.h"
#include <windows.h>
#include "orvi.h"

#include <winhttp.h>

// A text of WCHAR units (UTF-16): std::wstring on Windows, std::u16string on the port layer.
typedef std::basic_string<WCHAR> WideString;

// The data folder. A requested one is made absolute against the current working folder and
// created with its parents; it is returned when it exists afterwards, else "" (never another
// folder). Without a request: the per-user data folder followed by "Melor/ORVI/" ("\Melor\ORVI\"
// on Windows; ends with a separator), else "".
std::string getAppDataFolder(const std::string &requested);

namespace WinORVIUtils {

// MD5 digests (RFC 1321) in Base64 (24 characters); empty on failure.
std::string getMD5ChecksumOfData(const void *data, size_t length);
std::string getMD5Checksum(const std::string &filePath);
// The SHA-256 digest of a text in lower-case hex (64 characters); empty on failure.
std::string getSHA256Hex(const std::string &text);
// SHA-1 digest in Base64 (28 characters); empty on failure.
std::string getSHA1OfData(const void *data, size_t length);

// Strict conversions; the result ends at the first NUL. On failure out is left as it was
// (invalid UTF-8 also logs an ERROR line; an unpaired surrogate does not).
bool wideStringfromUT8String(const std::string &in, WideString &out);
bool utf8StringFromWideString(const WideString &in, std::string &out);

// Every byte outside A-Z a-z 0-9 - _ . ~ becomes "%XX" (upper-case hex).
std::string percentEncode(const std::string &in);

// Splits a URL without decoding: scheme, host, port (explicit or the scheme's default), path
// (without query and fragment) and extraInfo (query and fragment with their leading "?"/"#").
// False, outputs unchanged, when it cannot be split.
bool crackUrl(const std::string &url, std::string &scheme, std::string &host, unsigned &port, std::string &path,
              std::string &extraInfo);

// prefix, then ". <WinHTTP name>." or ". <system text>," or "Unmapped Error Code.", then
// " last error code = <error> ". Leaves the thread's last error as it was.
std::string getErrorString(const std::string &prefix, DWORD error);
std::string winHttpErrorName(int error);
std::string asyncResultName(const WINHTTP_ASYNC_RESULT *result);

// Appends the status's reason to message and returns its orvi_error (defaultCode where the
// status has no code of its own).
orvi_error mapFileError(PlatformFileError status, orvi_error defaultCode, std::string &message);

}  // namespace WinORVIUtils
