/*
 * Computes the Authorization value of AWS signature version 2 for S3 requests and prepares the URL
 * and Host text that go with it. S3Signing::createAuthorization is the outer step: it has the
 * string to sign built from verb, headers and canonicalResource, runs HMAC-SHA1 over it through
 * CryptoAPI, and puts the access key in front. Inside the chain an empty string means failure, and
 * the outer step turns that into false. No state is kept between calls. The service repeats the
 * calculation on what it receives, so signed text and sent text must agree byte for byte.
 */
#include "WAmazonConnection.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "ORVIUtils.h"
#include "OrviHttpUtils.h"
#include "OrviLog.h"
#include "S3Signing.h"
#include "WinORVIUtils.h"

namespace {

// One less than the blob's key array, so at least one zero byte follows the key.
const size_t kMaxKeyBytes = 255;

// A CryptoAPI plain-text key blob with room for 256 key bytes (268 bytes in all).
struct HmacKeyBlob {
    BLOBHEADER header;
    DWORD keyLength;
    BYTE key[256];
};
// 8 bytes of header, 4 of length and 256 of key. CryptImportKey reads the blob by position, so
// padding between the members would shift the key.
static_assert(sizeof(HmacKeyBlob) == 268, "the key blob's layout");

// The S3 service's endpoint domain behind a bucket in the host name: <bucket>.s3.amazonaws.com.
const char kVirtualHostedS3Suffix[] = ".s3.amazonaws.com";

// The bucket of a virtual-hosted S3 host name (compared without regard to case); false for any
// other host.
bool virtualHostedBucket(const std::string &host, std::string &bucket) {
    const size_t suffix = sizeof(kVirtualHostedS3Suffix) - 1;
    // The bucket must have at least one character. photos.s3.amazonaws.com gives photos, while
    // s3.amazonaws.com is shorter than the suffix and gives false.
    if (host.size() <= suffix ||
        !boost::algorithm::iequals(host.substr(host.size() - suffix), kVirtualHostedS3Suffix))
        return false;
    bucket = host.substr(0, host.size() - suffix);
    return true;
}

// The query parameters that name an S3 sub-resource and are therefore signed.
const char *const kSubResources[] = {"acl",
                                     "cors",
                                     "delete",
                                     "lifecycle",
                                     "location",
                                     "logging",
                                     "notification",
                                     "partNumber",
                                     "policy",
                                     "requestPayment",
                                     "response-cache-control",
                                     "response-content-disposition",
                                     "response-content-encoding",
                                     "response-content-language",
                                     "response-content-type",
                                     "response-expires",
                                     "restore",
                                     "tagging",
                                     "torrent",
                                     "uploadId",
                                     "uploads",
                                     "versionId",
                                     "versioning",
                                     "versions",
                                     "website"};

// Exact and case-sensitive: uploadId matches, uploadid does not and is left out of the signed
// text.
bool isSubResource(const std::string &name) {
    for (const char *s : kSubResources)
        if (name == s) return true;
    return false;
}

// Bytes that WinHTTP escapes in an object name (as %XX, upper-case hex).
bool travelsEscaped(unsigned char c) { return c >= 0x80 || c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>'; }

// A space becomes %20 and the byte 0xC3 becomes %C3. The percent sign itself is not escaped, so
// text that is already escaped passes unchanged and a second pass changes nothing. The loop
// variable is unsigned so that the shift of a high byte gives an index from 0 to 15.
std::string escapeObjectName(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (travelsEscaped(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences as their bytes; any other text, a broken sequence included, as it is.
std::string percentDecode(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign, so a trailing %4 is copied as it stands.
        // Decoding is a single pass: %252F becomes %2F, not a slash. A plus sign stays a plus
        // sign.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool hasMethodName(orvi_http_verb verb) {
    // Relies on the verbs from PUT to PATCH being consecutive in the enumeration; a verb added
    // outside that range counts as unsignable.
    return verb >= ORVI_HTTP_VERB_PUT && verb <= ORVI_HTTP_VERB_PATCH;
}

}  // namespace

namespace WAmazonConnection {

const std::string awsAuthorizationPrefix = "AWS";

std::string canonicalResource(const std::string &url) {
    std::string scheme, host, path, extra;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(url, scheme, host, port, path, extra)) return std::string();
    std::string resource;
    std::string bucket;
    // For other hosts no bucket is added; in a path-style URL it is already the first segment of
    // the path.
    if (virtualHostedBucket(host, bucket)) resource = "/" + bucket;
    // The path as it goes on the wire.
    resource += path.empty() ? std::string("/") : escapeObjectName(path);
    // The query without a fragment; its sub-resources sorted by name.
    std::string query = extra.empty() || extra[0] != '?' ? std::string() : extra.substr(1);
    const size_t fragment = query.find('#');
    if (fragment != std::string::npos) query.erase(fragment);
    std::vector<std::pair<std::string, std::string>> signedParameters;
    size_t start = 0;
    // After the last parameter start lies beyond the size and the loop ends. A trailing & gives
    // one more round with an empty name, which matches no sub-resource.
    while (start <= query.size() && !query.empty()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string parameter = query.substr(start, end - start);
        const size_t equals = parameter.find('=');
        // Without an equals sign the position is npos, and substr then takes the whole parameter
        // as the name.
        const std::string name = parameter.substr(0, equals);
        // S3 signs a sub-resource's value decoded.
        if (isSubResource(name))
            signedParameters.emplace_back(
                name, equals == std::string::npos ? name : name + "=" + percentDecode(parameter.substr(equals + 1)));
        start = end + 1;
    }
    // Sorting is by byte value, so uploadId comes before uploads. The stable sort keeps repeated
    // names in the order of the URL.
    std::stable_sort(signedParameters.begin(), signedParameters.end(),
                     [](const std::pair<std::string, std::string> &a, const std::pair<std::string, std::string> &b) {
                         return a.first < b.first;
                     });
    for (size_t i = 0; i < signedParameters.size(); ++i) {
        resource += i == 0 ? "?" : "&";
        resource += signedParameters[i].second;
    }
    return resource;
}

// Joins verb, Content-MD5, content type and date, one line each, then the x-amz- headers and the
// resource. A PUT of text/plain with x-amz-acl: private gives PUT, an empty line, text/plain, the
// date, x-amz-acl:private and the resource. sentHeaders must be the headers that really go out. An
// empty result means the verb or the URL cannot be signed.
std::string createStringToSign(orvi_http_verb verb, const std::string &url, const std::string &date,
                               const std::string &contentType, const std::string &securityToken,
                               const HeaderList &sentHeaders) {
    if (!hasMethodName(verb)) return std::string();
    const std::string resource = canonicalResource(url);
    if (resource.empty()) return std::string();
    std::string contentMd5;
    bool amzDate = false;
    // Lower-case name -> values in sending order; the names sort the lines.
    std::vector<std::pair<std::string, std::string>> amzHeaders;
    // Repeated headers become one line: x-amz-meta-a sent with 1 and then 2 is signed as
    // x-amz-meta-a:1,2.
    auto addAmzHeader = [&amzHeaders](const std::string &name, const std::string &value) {
        const std::string trimmed = boost::algorithm::trim_copy(value);
        for (auto &entry : amzHeaders)
            if (entry.first == name) {
                entry.second += "," + trimmed;
                return;
            }
        amzHeaders.emplace_back(name, trimmed);
    };
    bool md5Seen = false;
    for (const HeaderPair &header : sentHeaders) {
        if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentMD5)) {
            // The first Content-MD5 counts; later ones are ignored, even when the first is empty.
            if (!md5Seen) contentMd5 = boost::algorithm::trim_copy(header.second);
            md5Seen = true;
        } else if (boost::algorithm::istarts_with(header.first, "x-amz-")) {
            const std::string name = boost::algorithm::to_lower_copy(header.first);
            if (name == "x-amz-security-token" && !securityToken.empty()) continue;  // the token below wins
            if (name == "x-amz-date") amzDate = true;
            addAmzHeader(name, header.second);
        }
    }
    // Signed whether or not sentHeaders holds it, so the request has to carry this same token.
    if (!securityToken.empty()) addAmzHeader("x-amz-security-token", securityToken);
    // Names are unique after the merging, so the values never decide the order.
    std::sort(amzHeaders.begin(), amzHeaders.end());

    std::string text = OrviHttpUtils::verbString(verb);
    text += "\n";
    text += contentMd5;
    text += "\n";
    text += contentType;
    text += "\n";
    // With an x-amz-date header the date is signed among the x-amz- lines and this line stays
    // empty. Its line break is still written, because the service tells these first fields apart
    // by position.
    if (!amzDate) text += date;
    text += "\n";
    for (const auto &entry : amzHeaders) {
        text += entry.first;
        text += ":";
        text += entry.second;
        text += "\n";
    }
    text += resource;
    return text;
}

std::string createSignature(const std::string &secretKey, orvi_http_verb verb, const std::string &url,
                            const std::string &date, const std::string &contentType,
                            const std::string &securityToken, const HeaderList &sentHeaders) {
    const std::string stringToSign = createStringToSign(verb, url, date, contentType, securityToken, sentHeaders);
    // Stops here because the HMAC of an empty text would look like a real signature.
    if (stringToSign.empty()) return std::string();
    return computeHmacSha1(secretKey, stringToSign);
}

std::string createAuthorization(orvi_http_verb verb, const std::string &accessKey, const std::string &secretKey,
                                const std::string &url, const std::string &date, const std::string &contentType,
                                const std::string &securityToken, const HeaderList &sentHeaders) {
    const std::string signature = createSignature(secretKey, verb, url, date, contentType, securityToken, sentHeaders);
    if (signature.empty()) return std::string();
    return awsAuthorizationPrefix + " " + accessKey + ":" + signature;
}

}  // namespace WAmazonConnection

std::string computeHmacSha1(const std::string &key, const std::string &data) {
    std::string signature;
    // Folds failure into an empty string, which cannot be mistaken for a result: a SHA-1 digest
    // has 20 bytes, 28 characters in base64.
    if (!hmacsha1(key, data, signature)) signature.clear();
    return signature;
}

// Takes 0 for a handle that was not created. The hash goes before the key it was made with, and
// the provider last, because both belong to it.
void releaseCryptoHandles(HCRYPTPROV provider, HCRYPTKEY key, HCRYPTHASH hash) {
    if (hash != 0) CryptDestroyHash(hash);
    if (key != 0) CryptDestroyKey(key);
    if (provider != 0) CryptReleaseContext(provider, 0);
}

bool hmacsha1(const std::string &key, const std::string &data, std::string &base64) {
    HCRYPTPROV provider = 0;
    // The first call fails for a user who has no default key container yet; the second creates it.
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return false;
    // A key the blob cannot hold, or one with a NUL byte (which some key paths would cut), is refused.
    if (key.size() > kMaxKeyBytes || key.find('\0') != std::string::npos) {
        releaseCryptoHandles(provider, 0, 0);
        return false;
    }
    HmacKeyBlob blob;
    // The whole blob is handed over, so the bytes behind a short key must be zero and not
    // leftovers of the stack.
    SecureZeroMemory(&blob, sizeof(blob));
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.reserved = 0;
    // RC2 is only the label under which CryptoAPI imports raw key bytes. CRYPT_IPSEC_HMAC_KEY
    // below lifts the 16-byte limit of RC2 keys; without it a 40-byte secret would be refused.
    blob.header.aiKeyAlg = CALG_RC2;
    blob.keyLength = static_cast<DWORD>(key.size());
    if (!key.empty()) std::memcpy(blob.key, key.data(), key.size());
    HCRYPTKEY hmacKey = 0;
    const BOOL imported = CryptImportKey(provider, reinterpret_cast<const BYTE *>(&blob), sizeof(blob), 0,
                                         CRYPT_IPSEC_HMAC_KEY, &hmacKey);
    // Read at once, before the wiping and the logging can replace it.
    const DWORD importError = imported ? 0 : GetLastError();
    // Wipes the stack copy of the secret on success and failure alike; a plain memset here could
    // be optimised away.
    SecureZeroMemory(&blob, sizeof(blob));
    if (!imported) {
        const std::string message = WinORVIUtils::getErrorString("hmacsha1: CryptImportKey Failed", importError);
        ORVI_LOG(ORVI_LOG_ERROR, "hmacsha1", "%s", message.c_str());
        releaseCryptoHandles(provider, 0, 0);
        return false;
    }
    HCRYPTHASH hash = 0;
    HMAC_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.HashAlgid = CALG_SHA1;
    DWORD length = 0;
    // The hash algorithm has to be set before the first data; each step runs only if the one
    // before it succeeded.
    bool ok = CryptCreateHash(provider, CALG_HMAC, hmacKey, 0, &hash) &&
              CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0);
    // CryptHashData takes 32-bit lengths: longer data goes in pieces.
    for (size_t offset = 0; ok && offset < data.size();) {
        // Pieces of at most 1 GiB: 2.5 GiB of data takes three rounds, and empty data takes none.
        const size_t piece = std::min<size_t>(data.size() - offset, 0x40000000u);
        ok = CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data() + offset), static_cast<DWORD>(piece), 0);
        offset += piece;
    }
    // With a null buffer the call only reports the digest's length; the second call fetches the
    // digest.
    ok = ok && CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0) && length != 0;
    std::vector<BYTE> digest;
    if (ok) {
        digest.resize(length);
        ok = CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0);
    }
    // Comes before the test of ok, so success and failure both release the handles; base64 is
    // written only on success.
    releaseCryptoHandles(provider, hmacKey, hash);
    if (!ok) return false;
    base64 = base64Encode(digest.data(), length);
    return true;
}

namespace S3Signing {

bool createAuthorization(orvi_http_verb verb, const std::string &accessKey, const std::string &secretKey,
                         const std::string &url, const std::string &date, const std::string &contentType,
                         const std::string &securityToken, const HeaderList &sentHeaders,
                         std::string &authorization) {
    // Checked here as well as further down so that an unsignable verb gets its own log message;
    // the inner check only yields an empty string.
    if (!hasMethodName(verb)) {
        ORVI_LOG(ORVI_LOG_ERROR, "S3Signing::createAuthorization", "No method name to sign for verb %d",
                 static_cast<int>(verb));
        return false;
    }
    const std::string value = WAmazonConnection::createAuthorization(verb, accessKey, secretKey, url, date,
                                                                     contentType, securityToken, sentHeaders);
    // The log gets the length of the secret key, not its bytes. On failure authorization keeps its
    // old value.
    if (value.empty()) {
        ORVI_LOG(ORVI_LOG_ERROR, "S3Signing::createAuthorization",
                 "Failed to sign the request for %s (secret key of %llu bytes)", url.c_str(),
                 static_cast<unsigned long long>(secretKey.size()));
        return false;
    }
    authorization = value;
    return true;
}

// Gives the host, with the port only when it is not the scheme's default: http on port 8080 gives
// example.com:8080, https on port 443 just example.com.
bool hostHeaderFromUrl(const std::string &url, std::string &hostHeader) {
    std::string scheme, host, path, extra;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(url, scheme, host, port, path, extra) || host.empty()) return false;
    // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
    // port: ::1 becomes [::1].
    std::string value = host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
    const bool https = boost::algorithm::iequals(scheme, "https");
    // Any scheme other than https is measured against port 80.
    const unsigned defaultPort = https ? 443u : 80u;
    if (port != 0 && port != defaultPort) value += ":" + std::to_string(port);
    hostHeader = value;
    return true;
}

}  // namespace S3Signing

std::string S3Signing::percentEncode(const std::string &value) { return WinORVIUtils::percentEncode(value); }

// Uses the same escaping as canonicalResource, so the path that is sent matches the one that was
// signed.
std::string S3Signing::escapeForWire(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t object = url.find_first_of("/?#", scheme + 3);
    if (object == std::string::npos) return url;
    return url.substr(0, object) + escapeObjectName(url.substr(object));
}
