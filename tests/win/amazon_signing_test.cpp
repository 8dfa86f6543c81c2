// S3 request signing: the string to sign, the canonical resource and the Authorization value, with
// every signature checked against OpenSSL's command-line HMAC (`openssl dgst -sha1 -hmac`) run by
// the test, and against the published examples of the S3 documentation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#if defined(_WIN32)
#include <filesystem>
#include <iterator>

#include "NativeProcess.h"
#endif

#include "../xplat/TestSeams.h"
#include "S3Signing.h"
#include "TestServer.h"
#include "WAmazonConnection.h"

namespace {

const char kExampleKey[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kExampleAccess[] = "AKIAIOSFODNN7EXAMPLE";

#if defined(_WIN32)
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Base64 HMAC-SHA1 by the machine's openssl program, run natively (Wine has none), or "(openssl failed)".
std::string opensslHmac(const std::string &key, const std::string &data) {
    const std::string dir = orvitest::makeNativeFolder("orvi-hmac-");
    if (dir.empty()) return "(openssl failed)";
    {
        std::ofstream out(orvitest::onZ(dir + "/data"), std::ios::binary);
        out << data;
    }
    // The key goes as hex digits, so that no byte of it meets a shell; an empty key has none.
    const std::string keyOption = key.empty() ? "-hmac ''" : "-mac HMAC -macopt hexkey:" + hex(key);
    const std::string script = "cd " + dir + " && openssl dgst -sha1 " + keyOption +
                               " -binary data | openssl base64 -A > out.tmp && mv out.tmp out";
    std::string result;
    const bool done = orvitest::runNative(script) && orvitest::waitUntil(
        [&] { return orvitest::existsNative(dir + "/out"); }, 30000);
    if (done) {
        std::ifstream in(orvitest::onZ(dir + "/out"), std::ios::binary);
        result.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    std::filesystem::remove_all(orvitest::onZ(dir), ignored);
    return done && !result.empty() ? result : "(openssl failed)";
}
#else
std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Base64 HMAC-SHA1 by the openssl program, or "(openssl failed)".
std::string opensslHmac(const std::string &key, const std::string &data) {
    orvitest::TempDir dir;
    const std::string path = dir.path() + "/data";
    {
        std::ofstream out(path, std::ios::binary);
        out << data;
    }
    const std::string command = "openssl dgst -sha1 -hmac " + shellQuote(key) + " -binary " + shellQuote(path) +
                                " | openssl base64 -A";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "(openssl failed)";
    std::string result;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.append(buffer, n);
    return pclose(pipe) == 0 && !result.empty() ? result : "(openssl failed)";
}
#endif

TEST(AmazonSigning, PublishedExamplesSignAsDocumented) {
    struct Case {
        const char *name;
        orvi_http_verb verb;
        const char *url;
        const char *date;
        const char *contentType;
        const char *stringToSign;
        const char *signature;  // as published
    } cases[] = {
        {"object GET", ORVI_HTTP_VERB_GET, "https://awsexamplebucket1.s3.amazonaws.com/photos/puppy.jpg",
         "Tue, 27 Mar 2007 19:36:42 +0000", "",
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/awsexamplebucket1/photos/puppy.jpg",
         "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
        {"object PUT", ORVI_HTTP_VERB_PUT, "https://awsexamplebucket1.s3.amazonaws.com/photos/puppy.jpg",
         "Tue, 27 Mar 2007 21:15:45 +0000", "image/jpeg",
         "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/awsexamplebucket1/photos/puppy.jpg",
         "iqRzw+ileNPu1fhspnRs8nOjjIA="},
        {"list (query parameters that are no sub-resource are not signed)", ORVI_HTTP_VERB_GET,
         "https://awsexamplebucket1.s3.amazonaws.com/?prefix=photos&max-keys=50&marker=puppy",
         "Tue, 27 Mar 2007 19:42:41 +0000", "", "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/awsexamplebucket1/",
         "m0WP8eCtspQl5Ahe6L1SozdX9YA="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = WAmazonConnection::createStringToSign(c.verb, c.url, c.date, c.contentType, "");
        EXPECT_EQ(c.stringToSign, text);
        const std::string signature =
            WAmazonConnection::createSignature(kExampleKey, c.verb, c.url, c.date, c.contentType, "");
        EXPECT_EQ(c.signature, signature);
        EXPECT_EQ(opensslHmac(kExampleKey, text), signature);
        EXPECT_EQ(std::string("AWS ") + kExampleAccess + ":" + c.signature,
                  WAmazonConnection::createAuthorization(c.verb, kExampleAccess, kExampleKey, c.url, c.date,
                                                         c.contentType, ""));
    }
}

TEST(AmazonSigning, StringToSignAndCanonicalResource) {
    const std::string date = "Sun, 27 Dec 2026 21:00:00 GMT";
    struct Case {
        const char *name;
        orvi_http_verb verb;
        std::string url;
        std::string contentType;
        std::string token;
        HeaderList sent;
        std::string expected;
    } cases[] = {
        {"virtual-hosted part with a token", ORVI_HTTP_VERB_PUT,
         "https://bucket.s3.amazonaws.com/dir/key.bin?partNumber=3&uploadId=abc", "application/octet-stream", "TOK",
         {},
         "PUT\n\napplication/octet-stream\n" + date + "\nx-amz-security-token:TOK\n/bucket/dir/key.bin?partNumber=3&uploadId=abc"},
        {"an empty token leaves its line out", ORVI_HTTP_VERB_PUT,
         "https://bucket.s3.amazonaws.com/key?partNumber=1&uploadId=u", "application/octet-stream", "", {},
         "PUT\n\napplication/octet-stream\n" + date + "\n/bucket/key?partNumber=1&uploadId=u"},
        {"bucket with dots, host in capitals", ORVI_HTTP_VERB_PUT, "https://my.bucket.S3.AmazonAWS.com/k", "", "", {},
         "PUT\n\n\n" + date + "\n/my.bucket/k"},
        {"path style", ORVI_HTTP_VERB_PUT, "https://s3.amazonaws.com/bucket/key?partNumber=1&uploadId=u", "", "", {},
         "PUT\n\n\n" + date + "\n/bucket/key?partNumber=1&uploadId=u"},
        {"custom endpoint with a port, sub-resources sorted", ORVI_HTTP_VERB_PUT,
         "http://127.0.0.1:4569/orvi/obj?uploadId=u%2B1&partNumber=2", "", "", {},
         "PUT\n\n\n" + date + "\n/orvi/obj?partNumber=2&uploadId=u+1"},
        {"sub-resource values decoded, the path as it goes on the wire", ORVI_HTTP_VERB_PUT,
         "http://127.0.0.1:4569/orvi/a b/\xc3\xa9%20x?uploadId=abc%2Bdef%2Fghi%3D%3D&partNumber=1&bad=%zz", "", "", {},
         "PUT\n\n\n" + date + "\n/orvi/a%20b/%C3%A9%20x?partNumber=1&uploadId=abc+def/ghi=="},
        {"host's own query: only sub-resources", ORVI_HTTP_VERB_POST, "http://example.com/b/k?foo=1&uploads&x=2#frag",
         "", "", {}, "POST\n\n\n" + date + "\n/b/k?uploads"},
        {"no path signs /", ORVI_HTTP_VERB_GET, "http://example.com", "", "", {}, "GET\n\n\n" + date + "\n/"},
        {"the verb sent is signed", ORVI_HTTP_VERB_PATCH, "http://example.com/b/k", "", "", {},
         "PATCH\n\n\n" + date + "\n/b/k"},
        {"sent Content-MD5 and x-amz-* headers are signed, sorted and trimmed", ORVI_HTTP_VERB_PUT,
         "http://example.com/b/k", "text/plain", "TOK",
         {{"content-md5", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"X-Amz-Meta-B", " two "}, {"x-amz-meta-a", "one"},
          {"x-amz-meta-b", "three"}, {"X-Other", "not signed"}},
         "PUT\nXrY7u+Ae7tCTyyK7j1rNww==\ntext/plain\n" + date +
             "\nx-amz-meta-a:one\nx-amz-meta-b:two,three\nx-amz-security-token:TOK\n/b/k"},
        {"an x-amz-date header empties the Date line", ORVI_HTTP_VERB_PUT, "http://example.com/b/k", "", "",
         {{"X-Amz-Date", "Sun, 27 Dec 2026 21:00:05 GMT"}},
         "PUT\n\n\n\nx-amz-date:Sun, 27 Dec 2026 21:00:05 GMT\n/b/k"},
        {"a verb without a method name", static_cast<orvi_http_verb>(7), "http://example.com/b/k", "", "", {}, ""},
        {"a URL that cannot be cracked", ORVI_HTTP_VERB_PUT, "not a url", "", "", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = WAmazonConnection::createStringToSign(c.verb, c.url, date, c.contentType, c.token, c.sent);
        EXPECT_EQ(c.expected, text);
        const std::string signature =
            WAmazonConnection::createSignature("secret", c.verb, c.url, date, c.contentType, c.token, c.sent);
        if (c.expected.empty())
            EXPECT_EQ("", signature);
        else
            EXPECT_EQ(opensslHmac("secret", text), signature);
    }
}

TEST(AmazonSigning, HmacMatchesOpensslAndRefusesLongKeys) {
    const std::string key255(255, 'k');
    std::string key256 = key255 + "K";
    struct Case {
        const char *name;
        std::string key;
        std::string data;
    } cases[] = {
        {"empty key", "", "PUT\n\n\nDate\n/"},
        {"empty data", "secret", ""},
        {"bytes kept exactly (spaces, line ends, UTF-8)", " Sp ace\t", " a\r\nb \xc3\xa9\n"},
        {"a 255-byte key", key255, "PUT\n\napplication/octet-stream\nDate\n/b/k"},
        {"key with quotes and a slash", "it's/\"q\"", "data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#if defined(_WIN32)
        // Wine's CryptoAPI keys an HMAC with an empty imported key differently from RFC 2104.
        if (c.key.empty()) continue;
#endif
        std::string signature = "unchanged";
        ASSERT_TRUE(hmacsha1(c.key, c.data, signature));
        EXPECT_EQ(opensslHmac(c.key, c.data), signature);
        EXPECT_EQ(signature, computeHmacSha1(c.key, c.data));
    }
    std::string signature = "unchanged";
    EXPECT_FALSE(hmacsha1(key256, "data", signature));
    EXPECT_EQ("unchanged", signature);
    EXPECT_FALSE(hmacsha1(std::string("sec\0ret", 7), "data", signature)) << "never signed with the key cut at the NUL";
    EXPECT_EQ("unchanged", signature);
    EXPECT_EQ("", computeHmacSha1(key256, "data"));
    EXPECT_EQ("", WAmazonConnection::createAuthorization(ORVI_HTTP_VERB_PUT, "AK", key256, "http://h/b/k", "D", "", ""))
        << "no \"AWS AK:\" without a signature";
}

TEST(AmazonSigning, AdapterEntryFailsLoudlyWithoutLeakingSecrets) {
    LogCapture log;
    const std::string secret(256, 's');
    std::string authorization = "unchanged";
    EXPECT_FALSE(S3Signing::createAuthorization(ORVI_HTTP_VERB_PUT, "AK", secret, "http://h/b/k?uploadId=u", "D", "",
                                                "SESSIONTOKEN", {}, authorization));
    EXPECT_EQ("unchanged", authorization);
    EXPECT_FALSE(S3Signing::createAuthorization(static_cast<orvi_http_verb>(7), "AK", "s", "http://h/b/k", "D", "",
                                                "", {}, authorization));
    size_t errors = 0;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.level == ORVI_LOG_ERROR) ++errors;
        EXPECT_EQ(std::string::npos, line.message.find(secret.substr(0, 16)));
        EXPECT_EQ(std::string::npos, line.message.find("SESSIONTOKEN"));
    }
    EXPECT_GE(errors, 2u);
    ASSERT_TRUE(S3Signing::createAuthorization(ORVI_HTTP_VERB_PUT, "AK", "s", "http://h/b/k", "D", "", "", {},
                                               authorization));
    EXPECT_EQ("AWS AK:" + opensslHmac("s", "PUT\n\n\nD\n/b/k"), authorization);
}

TEST(AmazonSigning, HostHeaderKeepsANonDefaultPort) {
    struct Case {
        const char *url;
        const char *expected;
    } cases[] = {
        {"http://example.com/b/k", "example.com"},     {"http://example.com:80/b/k", "example.com"},
        {"http://127.0.0.1:4569/b/k", "127.0.0.1:4569"}, {"https://example.com:443/", "example.com"},
        {"https://example.com:80/", "example.com:80"}, {"http://[::1]:9000/b", "[::1]:9000"},
    };
    for (const Case &c : cases) {
#if defined(_WIN32)
        // Wine's WinHttpCrackUrl cuts a bracketed IPv6 host at its first colon.
        if (c.url[7] == '[') continue;
#endif
        std::string host = "unchanged";
        EXPECT_TRUE(S3Signing::hostHeaderFromUrl(c.url, host)) << c.url;
        EXPECT_EQ(c.expected, host) << c.url;
    }
    std::string host = "unchanged";
    EXPECT_FALSE(S3Signing::hostHeaderFromUrl("no url", host));
    EXPECT_EQ("unchanged", host);
}

}  // namespace
