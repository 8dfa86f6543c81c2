// S3 request signing (signature version 2, HMAC-SHA1) as the upload adapters see it. Implemented
// beside the platform's crypto provider (src/win/WAmazonConnection.cpp). Stateless; callable from
// any thread at once.
#pragma once

#include <string>

#include "HeaderList.h"
#include "orvi.h"

namespace S3Signing {

// The "Authorization" value "AWS <accessKey>:<signature>" for a request with this verb, URL,
// "Date" text, Content-Type and security token; sentHeaders are the other headers the request
// sends (its Content-MD5 and x-amz-* headers are signed as sent). False, with an ERROR line and
// authorization unchanged, when the request cannot be signed.
bool createAuthorization(orvi_http_verb verb, const std::string &accessKey, const std::string &secretKey,
                         const std::string &url, const std::string &date, const std::string &contentType,
                         const std::string &securityToken, const HeaderList &sentHeaders,
                         std::string &authorization);

// The "Host" header value of a URL: the host, with ":port" when the port is not the scheme's
// default (IPv6 literals in brackets). False when the URL cannot be cracked.
bool hostHeaderFromUrl(const std::string &url, std::string &hostHeader);

}  // namespace S3Signing

namespace S3Signing {

// Every byte outside A-Z a-z 0-9 - _ . ~ as "%XX", for a value in a query string.
std::string percentEncode(const std::string &value);
// The URL as WinHTTP sends it: after the host, bytes that may not travel raw (controls, space,
// bytes of 0x80 and above, '"', '<', '>') as "%XX"; the rest, '%' included, unchanged.
std::string escapeForWire(const std::string &url);

}  // namespace S3Signing
