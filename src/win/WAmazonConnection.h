// S3 request signing, signature version 2: the string to sign built from the verb, Content-MD5,
// Content-Type, date, the signed x-amz-* headers and the URL's canonical resource; its HMAC-SHA1
// with the secret key through the CryptoAPI; Base64; the "Authorization" value. Stateless apart
// from constants built at load; each call acquires and releases its own crypto handles, so calls
// run concurrently on any thread. Nothing here logs a secret, a token or a string to sign.
#pragma once

#include <string>

#include <windows.h>
#include <wincrypt.h>

#include "HeaderList.h"
#include "orvi.h"

namespace WAmazonConnection {

// "AWS", the scheme word of the Authorization value.
extern const std::string awsAuthorizationPrefix;

// awsAuthorizationPrefix + " " + accessKey + ":" + signature; empty when the signature is.
std::string createAuthorization(orvi_http_verb verb, const std::string &accessKey, const std::string &secretKey,
                                const std::string &url, const std::string &date, const std::string &contentType,
                                const std::string &securityToken, const HeaderList &sentHeaders = HeaderList());
// Base64 HMAC-SHA1 of the string to sign; empty when it cannot be made.
std::string createSignature(const std::string &secretKey, orvi_http_verb verb, const std::string &url,
                            const std::string &date, const std::string &contentType,
                            const std::string &securityToken, const HeaderList &sentHeaders = HeaderList());
// VERB \n Content-MD5 \n Content-Type \n Date \n [x-amz-name:value \n ...] resource. The verb is
// the one sent; Content-MD5 and x-amz-* come from sentHeaders (names without regard to case), the
// security token is the header x-amz-security-token; an x-amz-date header empties the Date line.
// Empty for a verb without a method name.
std::string createStringToSign(orvi_http_verb verb, const std::string &url, const std::string &date,
                               const std::string &contentType, const std::string &securityToken,
                               const HeaderList &sentHeaders = HeaderList());
// "/bucket" + path for a virtual-hosted bucket host (<bucket>.s3.amazonaws.com), the path for any
// other host ("/" when it has none), escaped as it goes on the wire; then "?" and the S3
// sub-resources of the query, sorted by name, values percent-decoded. Empty when the URL cannot
// be cracked.
std::string canonicalResource(const std::string &url);

}  // namespace WAmazonConnection

// Base64 HMAC-SHA1 of data with key; empty when hmacsha1 fails.
std::string computeHmacSha1(const std::string &key, const std::string &data);
// HMAC-SHA1 through the CryptoAPI with the key imported from a plain-text key blob (at most 255
// key bytes, none of them NUL); the blob is wiped after the import. False on any failure (an ERROR line when the
// import fails).
bool hmacsha1(const std::string &key, const std::string &data, std::string &base64);
// Destroys the hash and the key and releases the context, each only when non-zero.
void releaseCryptoHandles(HCRYPTPROV provider, HCRYPTKEY key, HCRYPTHASH hash);
