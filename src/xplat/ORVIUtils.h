// Shared helpers named by their use: clock and HTTP dates, MD5 of strings, output files, the host
// of a URL, and Base64. Stateless; callable from any thread at once. The helpers that touch the
// platform are implemented beside WinORVIUtils (src/win/WinORVIUtils.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrviError.h"
#include "orvi.h"

// Standard Base64 (RFC 4648) with "=" padding and no line breaks.
std::string base64Encode(const unsigned char *data, size_t length);
// Decodes standard Base64 (padding required, no white space); false for any other text.
bool base64Decode(const std::string &text, std::string &out);

namespace ORVIUtils {

// Wall-clock milliseconds since 1970 (UTC); follows changes of the system clock.
uint64_t currentTimeMillis();
// The current time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string currentHttpDate();
// The same format for a given time (seconds since 1970).
std::string httpDate(int64_t secondsSince1970);
// True when a and b (seconds) differ by less than 2 seconds; false (and a WARN line) when the
// difference does not fit a 32-bit signed integer.
bool datesAreWithinTwoSeconds(int64_t a, int64_t b);

// MD5 of the string's bytes in Base64 (24 characters); empty on failure.
std::string getMD5ChecksumOfString(const std::string &s);
// SHA-1 of the string's bytes in Base64 (28 characters); empty on failure.
std::string getSHA1OfString(const std::string &s);
// The host part of a URL; false (host unchanged) when the URL cannot be cracked.
bool getHostFromUrl(const std::string &url, std::string &host);

// Creates or truncates the file and closes it. 0 on success; else the mapped file error code
// (default ORVI_INVALID_OUTPUT_FILE) with message "Unable to create file: <path> Reason: <reason>".
orvi_error openOutputFile(const std::string &path, std::string &message);
// Deletes the file; a failure is logged at WARN.
void deleteOutputFile(const std::string &path);
// The file's size and last write time (seconds since 1970). On failure error becomes code 18
// "Could not get mod time for: <path>" and the result is false.
bool getFileModificationTime(const std::string &path, uint64_t &size, int64_t &modificationTime,
                             OrviErrorPtr &error);
// The platform's per-user data protection of a text, as Base64 of the protected bytes; false
// when the text cannot be protected.
bool protectText(const std::string &plain, std::string &protectedText);
// The reverse; false for a text that is no Base64 or does not unprotect (another user's key, or
// altered).
bool unprotectText(const std::string &protectedText, std::string &plain);

// Hands memory that the allocator keeps after frees back to the system (where the allocator can),
// at most once per 100 ms; for the moment the engine has no transfer left.
void releaseFreedMemory();

}  // namespace ORVIUtils
