// The HTTP vocabulary shared by the request, transfer, cache and adapter code: header and method
// name constants (built when the library is loaded, read-only after), method texts, header
// joining and Content-Range checking. Stateless; callable from any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "HeaderList.h"
#include "orvi.h"

namespace OrviHttpUtils {

extern const std::string headerCacheControl;       // "Cache-Control"
extern const std::string headerLastModified;       // "Last-Modified"
extern const std::string headerContentRange;       // "Content-Range"
extern const std::string headerRange;              // "Range"
extern const std::string headerContentLength;      // "Content-Length"
extern const std::string headerContentType;        // "Content-Type"
extern const std::string headerContentLocation;    // "Content-Location"
extern const std::string headerContentMD5;         // "Content-MD5"
extern const std::string headerETag;               // "ETag"
extern const std::string headerAuthorization;      // "Authorization"
extern const std::string headerUploadThreshold;    // "X-Upload-Threshold"
extern const std::string headerXContentLength;     // "X-Content-Length"
extern const std::string headerAmzSecurityToken;   // "x-amz-security-token"
extern const std::string headerAcceptEncoding;     // "Accept-Encoding"
extern const std::string headerContentEncoding;    // "Content-Encoding"
extern const std::string encodingGzip;             // "gzip"
extern const std::string rangeUnitBytes;           // "bytes"

extern const std::string methodPut;      // "PUT"
extern const std::string methodPost;     // "POST"
extern const std::string methodGet;      // "GET"
extern const std::string methodDelete;   // "DELETE"
extern const std::string methodHead;     // "HEAD"
extern const std::string methodOptions;  // "OPTIONS"
extern const std::string methodPatch;    // "PATCH"

// The method text of a verb; any value outside 0..6 gives "GET".
std::string verbString(int verb);

// "name: value" pairs joined by "\r\n", nothing after the last; "" for an empty list.
std::string joinHeaders(const HeaderList &headers);

// A whole decimal number without sign or blanks around it (a Content-Length value); false for
// anything else, an overflow included. Never throws.
bool parseDecimal(const std::string &text, uint64_t &value);

// Splits "bytes <first>-<last>/<total>". True only when first, last and total are well formed
// (the total may be "*"); the unit is not compared. Never throws.
bool parseContentRangeHeader(const std::string &value, uint64_t &first, uint64_t &last, std::string &total);

// Whether a reply's Content-Range value answers the requested range (rangeLength 0: to the end).
// Never throws.
bool validateContentRangeHeader(const std::string &header, uint64_t rangeOffset, uint64_t rangeLength);

}  // namespace OrviHttpUtils
