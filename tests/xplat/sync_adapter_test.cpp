// ctest-label: concurrency
// The sync-service adapter: the single-request threshold and the initial request, the reading of
// the service's JSON answer, the signed part requests, ETag recording (also with the resume rows),
// the part size and the finalize document.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <rapidjson/document.h>

#include "MimeSourceFactory.h"
#include "SqliteResumeCache.h"
#include "StringSource.h"
#include "SyncServiceSourceFactory.h"
#include "TestSeams.h"
#include "ResumeRows.h"
#include "TestServer.h"
#include "WAmazonConnection.h"

namespace {

// 5 MiB, that is 5 * 1048576. A body of exactly this size still goes out whole; one byte more
// makes it a multipart upload.
const uint64_t kDefaultThreshold = 5242880;

// The argument is raw JSON text with its own quotes, so a caller can pass 42 to get a member of
// the wrong type. An empty argument leaves the member out altogether, which is a different case
// from a member that holds an empty string.
std::string answerJson(const std::string &sessionToken = "\"TOKEN\"") {
    // The tests edit this text with find and replace, using fixed lengths for the pieces they
    // swap, so a changed link, key or id here must be changed there too.
    return "{\"_links\":{\"finalize\":{\"href\":\"http://127.0.0.1:9/fin?x=1\"},"
           "\"multipart\":{\"href\":\"http://127.0.0.1:4569/orvi/obj\"},\"self\":{\"href\":\"ignored\"}},"
           "\"s3AccessDetails\":{\"uploadId\":\"UP+ID/1\",\"assetARN\":\"arn:asset\","
           "\"authentication\":{\"accessKey\":\"AK\",\"secretKey\":\"SK\"" +
           (sessionToken.empty() ? std::string() : ",\"sessionToken\":" + sessionToken) + "}}}";
}

// Reads in blocks of 41 bytes, so a longer document has to survive being cut at odd places. The
// guard ends the loop if a source keeps reporting more data without delivering it. A failed read
// returns what was collected so far, and the caller's comparison then shows the gap.
std::string drain(DataSource &source) {
    std::string out;
    char buffer[41];
    for (int guard = 0; guard < 100000 && source.hasMoreData(); ++guard) {
        uint64_t got = 0;
        if (!source.read(buffer, sizeof(buffer), got)) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// The body is a run of the letter b, so a test can rebuild the same bytes from the size alone and
// compute the expected digest on its own.
DataSourcePtr textBody(uint64_t size) {
    return DataSourcePtr(new StringSource(std::string(static_cast<size_t>(size), 'b'), "text/plain"));
}

// Every test leaves the process-wide threshold as it found it.
class SyncAdapter : public ::testing::Test {
protected:
    // The threshold is static state of the factory class, not of one object. It is set before the
    // test as well as after it, so a test does not depend on which one ran earlier in the process.
    void SetUp() override { SyncServiceSourceFactory::setUploadThreshold(kDefaultThreshold); }
    void TearDown() override { SyncServiceSourceFactory::setUploadThreshold(kDefaultThreshold); }
};

// A real resume database in a temporary folder.
struct PartRows {
    orvitest::TempDir dir;
    SqliteResumeCache cache{dir.path().c_str()};
    std::vector<ChunkETag> rows(const std::string &path) {
        std::vector<ChunkETag> out;
        cache.getUploadedChunksEtags(path, out);
        std::sort(out.begin(), out.end(), [](const ChunkETag &x, const ChunkETag &y) { return x.number < y.number; });
        return out;
    }
};

TEST_F(SyncAdapter, FactoryMakesItForServerTypeTwo) {
    MimeSourceFactoryPtr adapter = createMimeSourceFactory(ORVI_SERVER_TYPE_SYNC_SERVICE, "/f");
    // The cast proves which adapter the server type selects. The assertion after it has to stop
    // the test on null, because the following lines use the pointer.
    auto *sync = dynamic_cast<SyncServiceSourceFactory *>(adapter.get());
    ASSERT_NE(nullptr, sync);
    EXPECT_TRUE(sync->needsInitialRequest(false));
    EXPECT_TRUE(sync->isChunkingEnabled(false));
    EXPECT_TRUE(sync->initialRequestHasBody());
    EXPECT_EQ(ORVI_HTTP_VERB_PUT, sync->getInitialVerb());
    EXPECT_EQ(ORVI_HTTP_VERB_PUT, sync->getFinaliseVerb());
    EXPECT_EQ("http://host/u", sync->getInitialUrl("http://host/u"));
}

// The limit is inclusive: 5242880 bytes against a threshold of 5242880 go whole, 5242881 are
// announced. An empty body goes whole, and with a threshold of 0 a single byte is already enough
// for a multipart upload.
TEST_F(SyncAdapter, ThresholdDecidesBetweenTheWholeBodyAndAnAnnouncedOne) {
    struct Case {
        uint64_t threshold, size;
        bool single;
    } cases[] = {{kDefaultThreshold, kDefaultThreshold, true}, {kDefaultThreshold, kDefaultThreshold + 1, false},
                 {1000, 0, true}, {0, 1, false}, {1000, 999, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + " / " + std::to_string(c.size));
        SyncServiceSourceFactory::setUploadThreshold(c.threshold);
        SyncServiceSourceFactory f("");
        DataSourcePtr body = textBody(c.size);
        // The address is taken before the move so that it can be compared afterwards: a single
        // request must hand back the very same source, not a copy or a wrapper.
        const DataSource *given = body.get();
        DataSourcePtr sent = f.createInitialSource(std::move(body));
        EXPECT_EQ(c.single, f.isSingleRequest());
        EXPECT_EQ(!c.single, f.needsFinaliseRequest());
        HeaderList headers;
        // Asked for after createInitialSource, since the size and digest announced here belong to
        // the body passed in there.
        f.getChunkHeaders(ORVI_CHUNK_TYPE_INITIALISATION, "", "http://host/u", 0, headers);
        if (c.single) {
            EXPECT_EQ(given, sent.get()) << "the body itself goes";
            EXPECT_TRUE(headers.empty());
            bool complete = false;
            // With the whole body sent, a 200 with no document finishes the upload. In the
            // multipart case the same call demands a 202 with the links and credentials.
            EXPECT_TRUE(f.processInitialResponse(200, "", complete));
            EXPECT_TRUE(complete);
        } else {
            EXPECT_EQ(0u, sent->getSize()) << "an empty PUT announces the body";
            // The PUT itself has length 0, so the true size and the digest of the full body travel
            // in headers. The expected digest is computed from a second, equal body.
            const std::string md5 = StringSource(std::string(static_cast<size_t>(c.size), 'b'), "").getMD5Checksum();
            EXPECT_EQ((HeaderList{{"X-Content-Length", std::to_string(c.size)}, {"Content-MD5", md5}}), headers);
        }
    }
}

TEST_F(SyncAdapter, GivenDigestAndTheStatusFilter) {
    SyncServiceSourceFactory f("");
    EXPECT_TRUE(f.setContentMd5("GIVEN=="));
    // 5242885 bytes are over the threshold, so this upload is announced. The digest set before
    // must be used as given instead of one computed from the body.
    f.createInitialSource(textBody(kDefaultThreshold + 5));
    HeaderList initial, finalisation, whole;
    f.getChunkHeaders(ORVI_CHUNK_TYPE_INITIALISATION, "", "http://h/u", 0, initial);
    EXPECT_EQ((HeaderList{{"X-Content-Length", std::to_string(kDefaultThreshold + 5)}, {"Content-MD5", "GIVEN=="}}),
              initial);
    // The finalisation repeats the digest but not the length; the whole-body request gets neither
    // from the adapter.
    f.getChunkHeaders(ORVI_CHUNK_TYPE_FINALISATION, "", "http://h/u", 0, finalisation);
    EXPECT_EQ((HeaderList{{"Content-MD5", "GIVEN=="}}), finalisation);
    f.getChunkHeaders(ORVI_CHUNK_TYPE_WHOLE_BODY, "", "http://h/u", 0, whole);
    EXPECT_TRUE(whole.empty());

    SyncServiceSourceFactory g("");
    g.createInitialSource(textBody(10));
    ASSERT_TRUE(g.isSingleRequest());
    // These codes pass through unchanged and leave the single-request mode alone. 413 is tested
    // last because it switches the adapter's mode for good.
    for (int status : {200, 202, 400, 412, 414, 500}) EXPECT_EQ(status, g.filterHttpStatus(status));
    EXPECT_TRUE(g.isSingleRequest());
    // 413 means the body was too large for one request. Reporting it as 202 lets the upload carry
    // on as if the service had accepted an announcement, and from here on a finalisation is
    // needed.
    EXPECT_EQ(202, g.filterHttpStatus(413));
    EXPECT_FALSE(g.isSingleRequest()) << "a refused whole body goes on in parts";
    EXPECT_TRUE(g.needsFinaliseRequest());
    EXPECT_EQ("", g.getContentMd5()) << "a memory body that went out whole leaves no digest";
}

TEST_F(SyncAdapter, DigestAfterA413ComesFromTheFile) {
    orvitest::TempDir dir;
    const std::string path = dir.path() + "/body.bin";
    const std::string content = "file content for the digest";
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(content.data(), 1, content.size(), f);
        // Closing flushes the buffered bytes; the factory and the file source open the file by its
        // path and would otherwise find it empty or cut short.
        fclose(f);
    }
    SyncServiceSourceFactory f(path);
    // The returned source is dropped at once, so the digest asked for after the 413 cannot come
    // from a source the caller still holds. The factory got the path in its constructor.
    f.createInitialSource(createFileSource(path, nullptr));
    ASSERT_TRUE(f.isSingleRequest());
    EXPECT_EQ(202, f.filterHttpStatus(413));
    EXPECT_EQ(StringSource(content, "").getMD5Checksum(), f.getContentMd5());
}

// Text before and after the document is tolerated as long as it has no braces of its own. A
// missing or mistyped member refuses the whole answer. The 200000 nested arrays sit in a member
// nobody reads and must still be accepted, so parsing may not use up the stack with depth. The
// last case is a valid document padded with blanks until it exceeds kMaxCollectedResponseBytes,
// and its size alone refuses it.
TEST_F(SyncAdapter, ReadsTheServiceAnswer) {
    struct Case {
        const char *name;
        int status;
        std::string body;
        bool ok;
    } cases[] = {
        {"plain document", 202, answerJson(), true},
        {"text around the document", 202, "prefix {not json} " + answerJson() + " trailing }", false},
        {"a prefix and a suffix without braces", 202, "HTTP says: " + answerJson() + " -- end", true},
        {"missing sessionToken", 202, answerJson(""), false},
        {"sessionToken of the wrong type", 202, answerJson("42"), false},
        {"status other than 202", 200, answerJson(), false},
        {"no JSON at all", 202, "Accepted", false},
        {"syntax error", 202, "{\"_links\": }", false},
        {"_links not an object", 202, "{\"_links\":\"x\",\"s3AccessDetails\":{}}", false},
        {"deep nesting in an ignored member", 202,
         answerJson().substr(0, answerJson().size() - 1) + ",\"deep\":" + std::string(200000, '[') +
             std::string(200000, ']') + "}",
         true},
        {"deep nesting, unbalanced", 202, "{\"a\":" + std::string(500000, '['), false},
        {"over the answer bound", 202, answerJson() + std::string(kMaxCollectedResponseBytes, ' '), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncServiceSourceFactory f("");
        // One byte over the threshold makes this a multipart upload. With a smaller body the
        // answer would not be read for links at all, as a whole body needs none.
        f.createInitialSource(textBody(kDefaultThreshold + 1));
        bool complete = false;
        EXPECT_EQ(c.ok, f.processInitialResponse(c.status, c.body, complete));
        // The flag is the reverse of success here: a refused answer ends the transfer, while an
        // accepted one leaves the parts and the finalisation still to do.
        EXPECT_EQ(!c.ok, complete);
        if (c.ok) {
            // The finalize link of the answer replaces the address passed in, which is why a
            // recognisably different one is given.
            EXPECT_EQ("http://127.0.0.1:9/fin?x=1", f.getFinaliseUrl("http://host/ignored"));
            EXPECT_EQ("UP+ID/1", f.getUploadId());
            EXPECT_EQ("arn:asset", f.getAssetArn());
            EXPECT_EQ("AK", f.getAccessKey());
            EXPECT_EQ("SK", f.getSecretKey());
            EXPECT_EQ("TOKEN", f.getSessionToken());
        }
    }
}

TEST_F(SyncAdapter, ParseFailureLogsWithoutSecrets) {
    // Must exist before the parse, because it collects the lines logged during its lifetime.
    LogCapture log;
    SyncServiceSourceFactory f("");
    // The answer lacks sessionToken. The failure is logged at three levels, once each: the missing
    // value, the object that holds it, and the document as a whole.
    EXPECT_FALSE(f.processResponse(answerJson("")));
    EXPECT_EQ(1u, log.count("MimeSourceFactory Failed to parse Sync Service JSON response"));
    EXPECT_EQ(1u, log.count("Failed to find JSON value for sessionToken"));
    EXPECT_EQ(1u, log.count("Failed to parse all members of JSON Object authentication"));
    for (const LogCapture::Line &line : log.lines()) EXPECT_EQ(std::string::npos, line.message.find("SK"));
    EXPECT_EQ("SK", f.getSecretKey()) << "members read before the failure keep their values";
}

TEST_F(SyncAdapter, PartUrlsOnTheMultipartLink) {
    SyncServiceSourceFactory f("");
    ASSERT_TRUE(f.processResponse(answerJson()));
    // Part indexes start at 0 and part numbers at 1, so index 0 gives partNumber=1 and index 11
    // gives 12. The upload id is percent-encoded: + becomes %2B and / becomes %2F. The address
    // passed in does not show up in the result.
    EXPECT_EQ("http://127.0.0.1:4569/orvi/obj?partNumber=1&uploadId=UP%2BID%2F1", f.getChunkUrl("http://x", 0, false));
    EXPECT_EQ("http://127.0.0.1:4569/orvi/obj?partNumber=12&uploadId=UP%2BID%2F1", f.getChunkUrl("http://x", 11, true));
    SyncServiceSourceFactory g("");
    std::string withQuery = answerJson();
    // Nine characters is the length of the path being replaced. The link then has a query already,
    // so the part parameters must be joined with & instead of a second question mark.
    withQuery.replace(withQuery.find("/orvi/obj"), 9, "/orvi/obj?sig=1");
    ASSERT_TRUE(g.processResponse(withQuery));
    EXPECT_EQ("http://127.0.0.1:4569/orvi/obj?sig=1&partNumber=2&uploadId=UP%2BID%2F1", g.getChunkUrl("", 1, false));
}

TEST_F(SyncAdapter, PartHeadersAreSignedInOrder) {
    // Runs once with a session token and once with an empty one. The security-token header must
    // disappear in the second run rather than be sent without a value.
    for (const std::string token : {"\"TOKEN\"", "\"\""}) {
        SCOPED_TRACE(token);
        SyncServiceSourceFactory f("");
        ASSERT_TRUE(f.processResponse(answerJson(token)));
        const std::string url = f.getChunkUrl("", 2, false);
        // These headers are already on the request. They are given to the signer but must not come
        // back in the output, which lists just what the adapter adds.
        const HeaderList sent = {{"x-amz-meta-owner", "me"}, {"X-Other", "1"}};
        HeaderList out;
        ASSERT_TRUE(f.getSignedChunkHeaders(ORVI_CHUNK_TYPE_CHUNK, ORVI_HTTP_VERB_POST, "application/octet-stream",
                                            url, 2, sent, out));
        // The names are compared as an ordered list, since the checks below pick the date by
        // position 0, the host by position 1 and the authorization as the last entry.
        std::vector<std::string> names;
        for (const HeaderPair &h : out) names.push_back(h.first);
        if (f.getSessionToken().empty())
            EXPECT_EQ((std::vector<std::string>{"Date", "Host", "Authorization"}), names);
        else
            EXPECT_EQ((std::vector<std::string>{"Date", "Host", "x-amz-security-token", "Authorization"}), names);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ("127.0.0.1:4569", out[1].second) << "the port stays in Host";
        // The expected signature is rebuilt with the date the adapter put out, not with the
        // current time, so a second that passes between the two calls cannot make them differ.
        const std::string expected = WAmazonConnection::createAuthorization(
            ORVI_HTTP_VERB_POST, "AK", "SK", url, out[0].second, "application/octet-stream", f.getSessionToken(), sent);
        EXPECT_EQ(expected, out.back().second);
        EXPECT_EQ(0u, expected.find("AWS AK:"));
        // Makes sure that something follows the prefix. Without this check, two equally empty
        // signatures would pass the comparison above.
        EXPECT_GT(expected.size(), std::string("AWS AK:").size());
    }
}

TEST_F(SyncAdapter, UnusableCredentialsAreRefusedWithTheAnswer) {
    LogCapture log;
    const struct {
        const char *name;
        std::string secret;
    } secrets[] = {{"longer than the signer takes", "\"" + std::string(256, 'S') + "\""},
                   {"a NUL byte", "\"SSSSSSSS\\u0000tail\""}};
    for (const auto &c : secrets) {
        SCOPED_TRACE(c.name);
        SyncServiceSourceFactory f("");
        std::string body = answerJson();
        // Replaces the value together with its quotes, four characters, because the table's
        // entries carry their own.
        body.replace(body.find("\"SK\""), 4, c.secret);
        bool complete = false;
        EXPECT_FALSE(f.processInitialResponse(202, body, complete));
        EXPECT_TRUE(complete);
        // The problem text must name the member at fault but not quote its value. Both secrets
        // contain a run of eight S, so one search covers both.
        EXPECT_NE(std::string::npos, f.getInitialResponseProblem().find("secretKey")) << f.getInitialResponseProblem();
        EXPECT_EQ(std::string::npos, f.getInitialResponseProblem().find("SSSSSSSS"));
    }
    HeaderList out;
    size_t errors = 0;
    // The log is checked after the loop and therefore for both cases together: at least one error
    // line, and no line with a secret or the session token.
    for (const LogCapture::Line &line : log.lines()) {
        if (line.level == ORVI_LOG_ERROR) ++errors;
        EXPECT_EQ(std::string::npos, line.message.find("SSSSSSSS"));
        EXPECT_EQ(std::string::npos, line.message.find("TOKEN"));
    }
    EXPECT_GE(errors, 1u);
}

TEST_F(SyncAdapter, ResponseHeadersRecordETagsAndTheThreshold) {
    SyncServiceSourceFactory f("/f.bin");
    // The index counts from 0, so 2 is part 3. A value of blanks is not recorded, and the part
    // counts as having no ETag.
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 2, 200, {"ETag", "  "});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 1, 200, {"ETag", "\"two\""});
    // The header name matches in any letter case, but a later ETag for the same part does not
    // replace the first one: part 2 stays at two.
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 1, 200, {"etag", "\"two-again\""});
    // From here to the index of -1 nothing may be recorded: an error status, the initial and final
    // requests, and an upload without parts. Any one of them would otherwise take the place of
    // part 1, whose real answer comes last with status 201.
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 0, 500, {"ETag", "\"error\""});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_INITIALISATION, 0, 202, {"ETag", "\"initial\""});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_FINALISATION, 0, 200, {"ETag", "\"final\""});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, -1, 200, {"ETag", "\"single\""});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 0, 201, {"ETAG", "\"one\""});
    std::string eTag;
    EXPECT_TRUE(f.getPartETag(1, eTag));
    EXPECT_EQ("\"one\"", eTag);
    EXPECT_TRUE(f.getPartETag(2, eTag));
    EXPECT_EQ("\"two\"", eTag);
    EXPECT_FALSE(f.getPartETag(3, eTag)) << "a blank ETag is none";
    // The stored ETag keeps its surrounding quotes, while in the document they serve as the quotes
    // of the JSON string. The parts are listed by number although part 2 was answered first.
    const std::string doc = f.buildFinalizeBody("", 0);
    EXPECT_NE(std::string::npos, doc.find("{ \"segmentNumber\":1,\"entityTag\":\"one\"},{ \"segmentNumber\":2,\"entityTag\":\"two\"}"))
        << doc;

    struct Threshold {
        const char *value;
        uint64_t expected;
    } thresholds[] = {{"1048576", 1048576},          {"  2048\t", 2048},        {"0", 0},
                      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 77}, {"12abc", 77},
                      {"-5", 77},                    {"", 77},                  {"1 2", 77},
                      {"+7", 77}};
    for (const Threshold &t : thresholds) {
        // 77 is a marker: a header value that is refused must leave it in place. Blanks around a
        // number are accepted; signs, trailing letters, inner blanks and an empty value are not.
        // The largest 64-bit value is taken, while one more is refused instead of wrapping round
        // to 0.
        SyncServiceSourceFactory::setUploadThreshold(77);
        SyncServiceSourceFactory g("");
        g.processChunkResponseHeader(ORVI_CHUNK_TYPE_FINALISATION, 0, 200, {"x-upload-threshold", t.value});
        EXPECT_EQ(t.expected, SyncServiceSourceFactory::getUploadThreshold()) << "'" << t.value << "'";
    }
    // A lowered threshold holds for the next upload of the process.
    SyncServiceSourceFactory::setUploadThreshold(kDefaultThreshold);
    SyncServiceSourceFactory h("");
    h.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 0, 200, {"X-Upload-Threshold", "0"});
    EXPECT_EQ(kDefaultThreshold, SyncServiceSourceFactory::getUploadThreshold()) << "a part host's answer sets nothing";
    // The service's own answer may set the threshold. With 1048576 in force, the body of 2097152
    // bytes goes in parts, although it is well below the default of 5242880.
    h.processChunkResponseHeader(ORVI_CHUNK_TYPE_INITIALISATION, 0, 202, {"X-Upload-Threshold", "1048576"});
    SyncServiceSourceFactory next("");
    next.createInitialSource(textBody(2 * 1048576));
    EXPECT_FALSE(next.isSingleRequest());
}

// A part is at least 5 MiB and an upload has at most 10000 parts. With 10000 * 5 MiB + 1 =
// 52428800001 bytes, 5 MiB parts would need one part too many, so the size becomes 52428800001 /
// 9999 = 5243404. That gives 9999 full parts and a last one of 3405 bytes. Dividing by 9999
// instead of 10000 leaves room for this remainder.
TEST_F(SyncAdapter, PartSize) {
    const uint64_t MiB = 1048576;
    struct Case {
        uint64_t total, configured, expected;
    } cases[] = {
        {0, 2 * MiB, 5 * MiB},
        {100 * MiB, 2 * MiB, 5 * MiB},
        {100 * MiB, 5 * MiB, 5 * MiB},
        {100 * MiB, 8 * MiB, 8 * MiB},
        {10000 * 5 * MiB, 0, 5 * MiB},
        {10000 * 5 * MiB + 1, 0, (10000 * 5 * MiB + 1) / 9999},
        {UINT64_MAX, 0, UINT64_MAX / 9999},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    SyncServiceSourceFactory f("");
    for (const Case &c : cases) {
        const uint64_t size = f.getChunkSize(c.total, c.configured);
        EXPECT_EQ(c.expected, size) << c.total << " / " << c.configured;
        // Rounds the part count up by adding one for a remainder. The usual form, total + size -
        // 1, would overflow for UINT64_MAX.
        EXPECT_LE(c.total / size + (c.total % size != 0), 10000u);
    }
}

TEST_F(SyncAdapter, FinalizeDocumentKeepsItsBytesAndCannotBeBroken) {
    SyncServiceSourceFactory f("/f");
    ASSERT_TRUE(f.processResponse(answerJson()));
    f.setContentMd5("MD5==");
    // Part 2 is answered before part 1 on purpose; the document must still list them by number.
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 1, 200, {"ETag", "\"e2\""});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 0, 200, {"ETag", "\"e1\""});
    DataSourcePtr source = f.createFinaliseSource("/f", "video/mp4", 10485760);
    // The document travels as plain bytes. The media type of the uploaded file is a different
    // thing and appears as the type member inside the document.
    EXPECT_EQ("application/octet-stream", source->getContentType());
    EXPECT_EQ("{ \"segments\":[{ \"segmentNumber\":1,\"entityTag\":\"e1\"},{ \"segmentNumber\":2,\"entityTag\":\"e2\"}],"
              "\"s3AccessDetails\": { \"authentication\": { \"accessKey\":\"AK\",\"secretKey\":\"SK\","
              "\"sessionToken\":\"TOKEN\"}, \"assetARN\":\"arn:asset\",\"uploadId\":\"UP+ID/1\"},\"md5\":\"MD5==\","
              "\"type\":\"video/mp4\",\"contentLength\":10485760}",
              drain(*source));

    // Values with quotes, backslashes and control characters stay values.
    SyncServiceSourceFactory g("");
    std::string hostile = answerJson();
    // The JSON text escapes a quote and a backslash, so the access key is read as A, quote, K,
    // backslash. It must be escaped again when it is written into the finalize document.
    hostile.replace(hostile.find("\"AK\""), 4, "\"A\\\"K\\\\\"");
    hostile.replace(hostile.find("\"arn:asset\""), 11, "\"arn\\n\\u0001\"");
    ASSERT_TRUE(g.processResponse(hostile));
    EXPECT_EQ("A\"K\\", g.getAccessKey());
    g.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 0, 200, {"ETag", "W/\"weak\""});
    // This tag begins and ends with a quote but has more inside. Treating it as a ready-made JSON
    // string would add a member called injected to the document.
    g.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 1, 200, {"ETag", "\"a\",\"injected\":\"b\""});
    g.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 2, 200, {"ETag", "bare"});
    const std::string doc = g.buildFinalizeBody("text/\"x\"", 3);
    // The result is read back with a real parser and compared by value, so the test fixes the
    // meaning and not one particular way of escaping. The assertions on errors and array size come
    // before any indexing.
    rapidjson::Document parsed;
    parsed.Parse(doc.c_str());
    ASSERT_FALSE(parsed.HasParseError()) << doc;
    ASSERT_TRUE(parsed["segments"].IsArray());
    ASSERT_EQ(3u, parsed["segments"].Size());
    EXPECT_STREQ("W/\"weak\"", parsed["segments"][0]["entityTag"].GetString());
    EXPECT_STREQ("\"a\",\"injected\":\"b\"", parsed["segments"][1]["entityTag"].GetString());
    EXPECT_STREQ("bare", parsed["segments"][2]["entityTag"].GetString());
    EXPECT_FALSE(parsed.HasMember("injected"));
    EXPECT_STREQ("A\"K\\", parsed["s3AccessDetails"]["authentication"]["accessKey"].GetString());
    EXPECT_STREQ("arn\n\x01", parsed["s3AccessDetails"]["assetARN"].GetString());
    EXPECT_STREQ("text/\"x\"", parsed["type"].GetString());
    EXPECT_STREQ("", parsed["md5"].GetString());
}

// The links are checked when the answer is read, so a bad finalize link fails the upload at its
// start and not after all parts were sent. An answer reached over https must not lead to plain
// http. The last case has a good finalize link, and the multipart link, still http, is the one
// reported.
TEST_F(SyncAdapter, EveryLinkOfTheAnswerIsCheckedBeforeAnyPart) {
    const std::string finalize = "http://127.0.0.1:9/fin?x=1";
    struct Case {
        const char *name;
        const char *service;
        std::string link;  // replaces the finalize link (JSON text)
        bool ok;
        const char *member;
    } cases[] = {
        {"plain http", "http://svc/u", finalize, true, ""},
        {"empty", "http://svc/u", "", false, "_links.finalize.href is empty"},
        {"no URL", "http://svc/u", "/relative/fin", false, "_links.finalize.href is no http or https URL"},
        {"another scheme", "http://svc/u", "ftp://127.0.0.1/fin", false, "_links.finalize.href is no http or https URL"},
        {"a line break", "http://svc/u", "http://127.0.0.1/fin\\r\\nX-Injected: 1", false,
         "_links.finalize.href holds a control character"},
        {"no host", "http://svc/u", "http:///fin", false, "_links.finalize.href is no URL that can be cracked"},
        {"http after https", "https://svc/u", finalize, false,
         "_links.finalize.href is not https although the service was reached over https"},
        {"https after https", "HTTPS://svc/u", "https://127.0.0.1/fin", false,
         "_links.multipart.href is not https although the service was reached over https"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncServiceSourceFactory f("");
        // Must be set before the answer is processed, as the https rule compares the links with
        // it. The scheme counts in any letter case: HTTPS is treated like https.
        f.setServiceUrl(c.service);
        std::string body = answerJson();
        body.replace(body.find(finalize), finalize.size(), c.link);
        bool complete = false;
        EXPECT_EQ(c.ok, f.processInitialResponse(202, body, complete));
        EXPECT_EQ(!c.ok, complete);
        // Compared in full: an accepted answer leaves the text empty, a refused one names the
        // member and the reason.
        EXPECT_EQ(c.member, f.getInitialResponseProblem());
    }
    // Member names in another letter case are missing members; the problem names no value.
    SyncServiceSourceFactory f("");
    std::string body = answerJson();
    body.replace(body.find("secretKey"), 9, "SecretKey");
    bool complete = false;
    EXPECT_FALSE(f.processInitialResponse(202, body, complete));
    EXPECT_NE(std::string::npos, f.getInitialResponseProblem().find("(s3AccessDetails.authentication.secretKey missing"))
        << f.getInitialResponseProblem();
    EXPECT_EQ(std::string::npos, f.getInitialResponseProblem().find("SK"));
    EXPECT_FALSE(f.processInitialResponse(200, answerJson(), complete)) << "only a 202 carries the document";
}

TEST_F(SyncAdapter, FinalizeListsGivenPartsWithThoseAnsweredHere) {
    SyncServiceSourceFactory f("/f");
    // Part 1 was accepted in an earlier run; part 2 too, and is answered again in this one.
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 1, 200, {"ETag", "\"mem2\""});
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 2, 200, {"ETag", "\"mem3\""});
    // These entries use part numbers, which start at 1, while the response headers above use
    // indexes from 0; index 1 there and number 2 here are the same part. For part 2 the ETag from
    // this run wins over the older row.
    f.addUploadedParts({{1, "\"row1\""}, {2, "\"row2-stale\""}, {4, ""}});
    const std::string doc = f.buildFinalizeBody("", 1);
    EXPECT_NE(std::string::npos,
              doc.find("[{ \"segmentNumber\":1,\"entityTag\":\"row1\"},{ \"segmentNumber\":2,\"entityTag\":\"mem2\"},"
                       "{ \"segmentNumber\":3,\"entityTag\":\"mem3\"}]"))
        << doc;
    EXPECT_EQ(std::string::npos, doc.find("\"segmentNumber\":4")) << "a part without an ETag is not listed";
}

// Eight threads each report the same 100 parts, 800 answers in all, and exactly 100 entries must
// remain. Which thread's ETag is kept for a part is left open.
TEST_F(SyncAdapter, ConcurrentPartAnswersKeepOneEntryPerPart) {
    SyncServiceSourceFactory f("/f");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&f, t] {
            for (int part = 0; part < 100; ++part)
                f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, part, 200,
                                             {"ETag", "\"" + std::to_string(part) + "-" + std::to_string(t) + "\""});
        });
    // Joined before the document is built, so the checks see the final state and not one in the
    // middle of the updates.
    for (std::thread &t : threads) t.join();
    rapidjson::Document parsed;
    parsed.Parse(f.buildFinalizeBody("", 0).c_str());
    ASSERT_TRUE(parsed.IsObject());
    ASSERT_EQ(100u, parsed["segments"].Size());
    // Also proves the order: entry 0 must be part 1 and entry 99 part 100, however the threads
    // interleaved.
    for (rapidjson::SizeType i = 0; i < 100; ++i) EXPECT_EQ(static_cast<int>(i) + 1, parsed["segments"][i]["segmentNumber"].GetInt());
}

}  // namespace
