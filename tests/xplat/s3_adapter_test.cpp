// ctest-label: concurrency
// The S3 multipart adapter: the exact URLs, verbs and bodies of the initiate, part and complete
// requests (the request forms S3 publishes: POST /key?uploads, PUT /key?partNumber=N&uploadId=ID,
// POST /key?uploadId=ID with a CompleteMultipartUpload document), the reading of the initiate
// answer, ETag recording, and the part size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "OrviLog.h"
#include "AmazonS3Source.h"
#include "AmazonS3SourceFactory.h"
#include "DataSink.h"
#include "MimeSourceFactory.h"
#include "StringStreamSink.h"
#include "SyncServiceSourceFactory.h"

namespace {

// The URL carries no query of its own, so the tests build each expected URL by appending one that
// begins with a question mark.
const char kUrl[] = "https://bucket.s3.example.com/folder/object.bin";

const char kInitiateAnswer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
    "  <Bucket>example-bucket</Bucket>\n"
    "  <Key>example-object</Key>\n"
    "  <UploadId>VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA</UploadId>\n"
    "</InitiateMultipartUploadResult>";
// Must stay equal to the UploadId text inside kInitiateAnswer; change both together. It holds only
// letters and digits, so percent-encoding leaves it alone and the tests can append it to a URL as
// it stands.
const char kUploadId[] = "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA";

// Runs body with the process log writing into a fresh temporary folder; returns the log text.
std::string captureLog(const std::function<void()> &body) {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array;
    // afterwards it holds the name of the new folder.
    char tmpl[] = "/tmp/orvi-log-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string();
    orviResetLogForTest();
    orviInitLog(tmpl);
    body();
    // The log is released before the folder is read, and the folder is removed only after its text
    // has been gathered.
    orviReleaseLog();
    orviResetLogForTest();
    std::string text;
    // Reads whatever files the folder holds, so the log's file name need not be known here. The
    // order of directory entries is unspecified; search the result for single messages rather than
    // for a sequence across files.
    for (const auto &entry : std::filesystem::directory_iterator(tmpl)) {
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(tmpl);
    return text;
}

// Reads a source to its end through a 37-byte buffer, so a body longer than that takes several
// reads and shows up errors at the joins. A read that reports 0 bytes is the end. The guard stops
// after 100000 reads, at most 3700000 bytes, so a source that never ends cannot hang the test.
std::string drain(DataSource &source) {
    std::string out;
    char buffer[37];
    for (int guard = 0; guard < 100000; ++guard) {
        uint64_t got = 0;
        EXPECT_TRUE(source.read(buffer, sizeof(buffer), got));
        if (got == 0) break;
        out.append(buffer, got);
    }
    return out;
}

// Plays the headers of one part's answer, one call per header. Content-Length comes first to show
// that it is not taken for the ETag. chunkNumber counts from 0, while the part number in the
// complete document is one higher.
void partAnswer(MimeSourceFactory &f, int chunkNumber, const std::string &etag, int status = 200) {
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, chunkNumber, status, HeaderPair("Content-Length", "0"));
    f.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, chunkNumber, status, HeaderPair("ETag", etag));
}

// Builds the body of the complete request and checks its bookkeeping: the size is asked before
// anything is read, then compared with the bytes delivered and with the source's own count. A
// wrong size here would mean a wrong length announced for the request.
std::string finaliseBody(MimeSourceFactory &f) {
    DataSourcePtr body = f.createFinaliseSource("/tmp/file", "application/octet-stream", 123);
    EXPECT_EQ("application/octet-stream", body->getContentType());
    const uint64_t size = body->getSize();
    std::string text = drain(*body);
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(size, body->getBytesRead());
    return text;
}

// Passes an answer to the factory and checks that complete ends as the opposite of the result. It
// starts out false, so a refused answer has to set it, and an accepted one has to leave it false.
bool initiate(AmazonS3SourceFactory &f, const std::string &answer, int status = 200) {
    bool complete = false;
    const bool ok = f.processInitialResponse(status, answer, complete);
    EXPECT_EQ(!ok, complete);
    return ok;
}

}  // namespace

TEST(AmazonS3SourceFactory, FixedAnswers) {
    AmazonS3SourceFactory f;
    EXPECT_EQ(ORVI_HTTP_VERB_POST, f.getInitialVerb());
    EXPECT_EQ(ORVI_HTTP_VERB_POST, f.getFinaliseVerb());
    // This factory's answer to these two questions follows the flag passed in; NoMimeSourceFactory
    // answers false even for true.
    EXPECT_TRUE(f.needsInitialRequest(true));
    EXPECT_FALSE(f.needsInitialRequest(false));
    EXPECT_TRUE(f.isChunkingEnabled(true));
    EXPECT_FALSE(f.isChunkingEnabled(false));
    EXPECT_FALSE(f.isSingleRequest());
    EXPECT_FALSE(f.initialRequestHasBody());
    EXPECT_TRUE(f.needsFinaliseRequest());
    EXPECT_FALSE(f.sendsFirstChunkAlone());
    EXPECT_FALSE(f.sendsLastChunkAlone());
    EXPECT_FALSE(f.setContentMd5("1B2M2Y8AsgTpgAmY7PhCfg=="));
    // Statuses pass through unchanged, successes and failures alike.
    for (int s : {200, 202, 413, 500}) EXPECT_EQ(s, f.filterHttpStatus(s));
    HeaderList headers;
    f.getChunkHeaders(ORVI_CHUNK_TYPE_CHUNK, "application/octet-stream", kUrl, 0, headers);
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(std::string(kUrl) + "?uploads", f.getInitialUrl(kUrl));
    // The single request goes to the object URL itself.
    EXPECT_EQ(kUrl, f.getChunkUrl(kUrl, -1, true));
    // The initiate answer is collected as text; the initial body is empty.
    DataSinkPtr sink = f.createInitialSink(nullptr);
    // The cast yields null both for a missing sink and for one of another type, so this covers
    // both.
    ASSERT_NE(nullptr, dynamic_cast<StringStreamSink *>(sink.get()));
    DataSourcePtr initialBody = f.createInitialSource(createFormEncodedParametersSource("dropped"));
    // The text handed to createInitialSource must not reach the request, hence size 0 in spite of
    // the argument.
    EXPECT_EQ(0u, initialBody->getSize());
}

// Walks one upload in the order the data needs: the initiate answer supplies the id, the part and
// complete URLs carry it, and the ETag recorded from the part answer ends up in the complete
// document.
TEST(AmazonS3SourceFactory, OnePartExchange) {
    AmazonS3SourceFactory f;
    ASSERT_TRUE(initiate(f, kInitiateAnswer));
    EXPECT_EQ(kUploadId, f.getUploadId());
    // S3 numbers parts from 1, so chunk 0 goes out as partNumber=1.
    EXPECT_EQ(std::string(kUrl) + "?partNumber=1&uploadId=" + kUploadId, f.getChunkUrl(kUrl, 0, true));
    // The chunk body is the part's bytes unchanged.
    DataSourcePtr part = f.createChunkSource("/tmp/file", createFormEncodedParametersSource("PARTBYTES"));
    EXPECT_EQ("application/octet-stream", part->getContentType());
    EXPECT_EQ(9u, part->getSize());
    EXPECT_EQ("PARTBYTES", drain(*part));
    partAnswer(f, 0, "\"a54357aff0632cce46d942af68356b38\"");
    EXPECT_EQ(std::string(kUrl) + "?uploadId=" + kUploadId, f.getFinaliseUrl(kUrl));
    // The quotes belong to the ETag value and are copied into the document as received.
    EXPECT_EQ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>"
              "<ETag>\"a54357aff0632cce46d942af68356b38\"</ETag></Part></CompleteMultipartUpload>",
              finaliseBody(f));
}

// Parts may finish in any order, but S3 wants them listed by ascending number. Answers for chunks
// 2, 0 and 1 must therefore come out as parts 1, 2 and 3, each with its own ETag.
TEST(AmazonS3SourceFactory, SeveralPartsOutOfOrder) {
    AmazonS3SourceFactory f;
    ASSERT_TRUE(initiate(f, kInitiateAnswer));
    for (int n : {0, 1, 2})
        EXPECT_EQ(std::string(kUrl) + "?partNumber=" + std::to_string(n + 1) + "&uploadId=" + kUploadId,
                  f.getChunkUrl(kUrl, n, n == 2));
    partAnswer(f, 2, "\"e3\"");
    partAnswer(f, 0, "\"e1\"");
    partAnswer(f, 1, "\"e2\"");
    EXPECT_EQ("<CompleteMultipartUpload>"
              "<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part>"
              "<Part><PartNumber>3</PartNumber><ETag>\"e3\"</ETag></Part>"
              "</CompleteMultipartUpload>",
              finaliseBody(f));
}

// An ETag is recorded when the header name matches as a whole, ignoring case, the answer belongs
// to a numbered part, and the status is a success (200 and 204 here). The first recorded value
// stays. A failed answer records nothing, so it does not block the retry: chunk 1 answering 500
// with "bad" and then 200 with "good" gives part 2 the ETag "good".
TEST(AmazonS3SourceFactory, EtagRecordingRules) {
    // The arguments of one processChunkResponseHeader call. A case lists its headers in order of
    // arrival, which matters for the first-wins and retry cases.
    struct Header {
        orvi_chunk_type type;
        int chunk;
        int status;
        const char *name;
        const char *value;
    };
    struct Case {
        const char *what;
        std::vector<Header> headers;
        const char *parts;  // the Part elements expected
    } cases[] = {
        {"lower-case name", {{ORVI_CHUNK_TYPE_CHUNK, 0, 200, "etag", "\"x\""}},
         "<Part><PartNumber>1</PartNumber><ETag>\"x\"</ETag></Part>"},
        {"upper-case name", {{ORVI_CHUNK_TYPE_CHUNK, 4, 200, "ETAG", "y"}},
         "<Part><PartNumber>5</PartNumber><ETag>y</ETag></Part>"},
        {"first of two wins",
         {{ORVI_CHUNK_TYPE_CHUNK, 0, 200, "ETag", "first"}, {ORVI_CHUNK_TYPE_CHUNK, 0, 200, "ETag", "second"}},
         "<Part><PartNumber>1</PartNumber><ETag>first</ETag></Part>"},
        {"other names ignored",
         {{ORVI_CHUNK_TYPE_CHUNK, 0, 200, "ETagX", "a"}, {ORVI_CHUNK_TYPE_CHUNK, 0, 200, "X-ETag", "b"}}, ""},
        {"initiate answer", {{ORVI_CHUNK_TYPE_INITIALISATION, 0, 200, "ETag", "init"}}, ""},
        {"complete answer", {{ORVI_CHUNK_TYPE_FINALISATION, 0, 200, "ETag", "final"}}, ""},
        {"single request", {{ORVI_CHUNK_TYPE_WHOLE_BODY, 0, 200, "ETag", "whole"}}, ""},
        {"failed part then its retry",
         {{ORVI_CHUNK_TYPE_CHUNK, 1, 500, "ETag", "bad"}, {ORVI_CHUNK_TYPE_CHUNK, 1, 200, "ETag", "good"}},
         "<Part><PartNumber>2</PartNumber><ETag>good</ETag></Part>"},
        {"redirect and client error", {{ORVI_CHUNK_TYPE_CHUNK, 0, 307, "ETag", "r"}, {ORVI_CHUNK_TYPE_CHUNK, 0, 403, "ETag", "f"}}, ""},
        {"no range number", {{ORVI_CHUNK_TYPE_CHUNK, -1, 200, "ETag", "n"}}, ""},
        {"value kept exactly", {{ORVI_CHUNK_TYPE_CHUNK, 0, 204, "ETag", " \"sp aced\" "}},
         "<Part><PartNumber>1</PartNumber><ETag> \"sp aced\" </ETag></Part>"},
    };
    for (const Case &c : cases) {
        // A fresh factory per case, because recorded ETags stay with the factory and would leak
        // into the next document.
        AmazonS3SourceFactory f;
        for (const Header &h : c.headers) f.processChunkResponseHeader(h.type, h.chunk, h.status, HeaderPair(h.name, h.value));
        EXPECT_EQ(std::string("<CompleteMultipartUpload>") + c.parts + "</CompleteMultipartUpload>", f.buildCompleteDocument())
            << c.what;
    }
}

// With nothing recorded, the opening and closing tags are still written, so the body is never
// empty.
TEST(AmazonS3SourceFactory, NoPartsGiveAnEmptyDocument) {
    AmazonS3SourceFactory f;
    EXPECT_EQ("<CompleteMultipartUpload></CompleteMultipartUpload>", finaliseBody(f));
}

// The id is what lies between the first opening tag and the last closing tag, which is why two
// elements yield one id with tags in the middle. It must not be empty, the tag name is
// case-sensitive, and the status must be a success: 201 is accepted, 304 and 307 are not.
TEST(AmazonS3SourceFactory, InitiateAnswers) {
    // Long enough to exhaust the stack of a matcher that recurses once per character. The answer
    // made of 150000 opening brackets puts the same strain on the path that finds no id.
    const std::string big(200000, 'p');
    struct Case {
        const char *what;
        std::string answer;
        int status;
        bool ok;
        std::string id;
    } cases[] = {
        {"standard", kInitiateAnswer, 200, true, kUploadId},
        {"bare", "<UploadId>abc</UploadId>", 200, true, "abc"},
        {"line breaks inside", "<UploadId>a\r\nb</UploadId>", 200, true, "a\r\nb"},
        {"two elements, greedy", "<UploadId>one</UploadId><UploadId>two</UploadId>", 200, true,
         "one</UploadId><UploadId>two"},
        {"closing before opening", "</UploadId><UploadId>late", 200, false, ""},
        {"no element", "<InitiateMultipartUploadResult/>", 200, false, ""},
        {"empty element", "<UploadId></UploadId>", 200, false, ""},
        {"unclosed", "<UploadId>abc", 200, false, ""},
        {"wrong case", "<uploadid>abc</uploadid>", 200, false, ""},
        {"empty answer", "", 200, false, ""},
        {"error status", "<UploadId>abc</UploadId>", 400, false, ""},
        {"server error status", "<UploadId>abc</UploadId>", 503, false, ""},
        {"redirect status", "<UploadId>abc</UploadId>", 307, false, ""},
        {"not modified", "<UploadId>abc</UploadId>", 304, false, ""},
        {"created", "<UploadId>abc</UploadId>", 201, true, "abc"},
        {"100 000 characters and more", "<UploadId>" + big + "</UploadId>", 200, true, big},
        {"large answer without id", std::string(150000, '<'), 200, false, ""},
    };
    for (const Case &c : cases) {
        AmazonS3SourceFactory f;
        // Starts at the value expected afterwards, so the check below catches a call that turns it
        // the wrong way. That a refusal sets the flag by itself is checked in initiate(), which
        // starts from false.
        bool complete = !c.ok;
        EXPECT_EQ(c.ok, f.processInitialResponse(c.status, c.answer, complete)) << c.what;
        EXPECT_EQ(!c.ok, complete) << c.what;
        EXPECT_EQ(c.id, f.getUploadId()) << c.what;
    }
}

// The id is the element's text with its XML references replaced, and goes into every URL as a
// percent-encoded query value.
TEST(AmazonS3SourceFactory, UploadIdIsDecodedFromXmlAndEncodedInEveryUrl) {
    // Decoding is a single pass: "a&amp;amp;b" becomes "a&amp;b" and is not decoded again to
    // "a&b". Encoding then works byte by byte on the UTF-8 form and spares letters, digits and - _
    // . ~ only. So &#xFC; becomes the bytes C3 BC and then %C3%BC, and a space becomes %20 rather
    // than a plus.
    struct Case {
        const char *what;
        const char *text;     // the UploadId element's text in the answer
        const char *id;       // the id as the server means it
        const char *encoded;  // as it goes into the URLs
    } cases[] = {
        {"plain", "VXBsb2FkIElE-_.~09", "VXBsb2FkIElE-_.~09", "VXBsb2FkIElE-_.~09"},
        {"plus, slash, equals", "abc+def/ghi==", "abc+def/ghi==", "abc%2Bdef%2Fghi%3D%3D"},
        {"ampersand as an entity", "a&amp;b", "a&b", "a%26b"},
        {"escaped entity decoded once", "a&amp;amp;b", "a&amp;b", "a%26amp%3Bb"},
        {"the five entities", "&lt;&gt;&amp;&quot;&apos;", "<>&\"'", "%3C%3E%26%22%27"},
        {"character references", "&#43;&#x2F;&#x2f;&#61;&#0065;", "+//=A", "%2B%2F%2F%3DA"},
        {"space, hash, percent, question mark", "a b#c%d?e", "a b#c%d?e", "a%20b%23c%25d%3Fe"},
        {"raw UTF-8", "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5", "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5",
         "Gr%C3%BC%C3%9Fe-%E6%97%A5"},
        {"UTF-8 by reference", "&#xFC;&#2048;&#x1F600;", "\xC3\xBC\xE0\xA0\x80\xF0\x9F\x98\x80",
         "%C3%BC%E0%A0%80%F0%9F%98%80"},
        {"line break by reference", "a&#10;b", "a\nb", "a%0Ab"},
    };
    for (const Case &c : cases) {
        AmazonS3SourceFactory f;
        // Without an id the URL checks below mean nothing, so a failure here ends the whole test,
        // remaining cases included.
        ASSERT_TRUE(initiate(f, std::string("<InitiateMultipartUploadResult><UploadId>") + c.text +
                                    "</UploadId></InitiateMultipartUploadResult>"))
            << c.what;
        // getUploadId returns the decoded id, not yet percent-encoded; the encoding appears only
        // in the URLs. Encoding it earlier would encode it twice.
        EXPECT_EQ(c.id, f.getUploadId()) << c.what;
        const std::string encoded = c.encoded;
        EXPECT_EQ(std::string(kUrl) + "?partNumber=1&uploadId=" + encoded, f.getChunkUrl(kUrl, 0, false)) << c.what;
        // Being the last chunk does not alter the form of the URL; only the part number differs.
        EXPECT_EQ(std::string(kUrl) + "?partNumber=3&uploadId=" + encoded, f.getChunkUrl(kUrl, 2, true)) << c.what;
        EXPECT_EQ(std::string(kUrl) + "?uploadId=" + encoded, f.getFinaliseUrl(kUrl)) << c.what;
    }
}

// A reference XML does not define makes the answer unusable: the id stays as it was.
TEST(AmazonS3SourceFactory, MalformedReferencesInTheUploadIdAreRefused) {
    // The numeric cases sit at the edges of what XML allows: D800 is a surrogate, FFFE is
    // excluded, and 110000 is one past the last code point, 10FFFF. 99999999999 does not fit in 32
    // bits, so a parser that let it wrap could end on an allowed character. The last entry names a
    // valid character, A, and is refused for its length alone; a few leading zeros are fine, as
    // &#0065; in the test above shows.
    const char *const texts[] = {
        "a&b",            // a raw ampersand
        "a&amp",          // never closed
        "&unknown;",      // no predefined entity
        "&AMP;",          // names are case-sensitive
        "& amp;",
        "&;",
        "&#;",
        "&#x;",
        "&#X41;",         // the hex marker is a lower-case x
        "&#x4G;",
        "&#0;",           // characters XML does not allow
        "&#x1;",
        "&#xD800;",
        "&#xFFFE;",
        "&#x110000;",
        "&#99999999999;",
        "&#x0000000041;", // a reference name past the bound
    };
    for (const char *text : texts) {
        AmazonS3SourceFactory f;
        // An id is stored first so that a refusal that leaves it alone can be told from one that
        // clears it.
        ASSERT_TRUE(initiate(f, "<UploadId>earlier</UploadId>"));
        EXPECT_FALSE(initiate(f, std::string("<UploadId>") + text + "</UploadId>")) << text;
        EXPECT_EQ("earlier", f.getUploadId()) << text;
        EXPECT_EQ("the UploadId of the initiate answer holds a malformed reference", f.getInitialResponseProblem())
            << text;
    }
    // An answer without an id says so, also after a malformed one.
    AmazonS3SourceFactory f;
    // Both answers go to the same factory, so the second problem text has to replace the first.
    EXPECT_FALSE(initiate(f, "<UploadId>&bad;</UploadId>"));
    EXPECT_FALSE(initiate(f, "<Result/>"));
    EXPECT_EQ("the initiate answer holds no UploadId", f.getInitialResponseProblem());
}

TEST(AmazonS3SourceFactory, FailedAnswerKeepsTheEarlierId) {
    AmazonS3SourceFactory f;
    ASSERT_TRUE(initiate(f, "<UploadId>first</UploadId>"));
    // The status is 200, the helper's default, so it is the content alone that makes this answer
    // fail.
    EXPECT_FALSE(initiate(f, "<Error>no id</Error>"));
    EXPECT_EQ("first", f.getUploadId());
}

TEST(AmazonS3SourceFactory, AnswerCollectedInAnyPiecesReadsTheSame) {
    const std::string answer = kInitiateAnswer;
    // The range includes both 0 and the full size, so an empty first write and an empty second
    // write are covered, as is a cut inside each tag and inside the id.
    for (size_t i = 0; i <= answer.size(); ++i) {
        AmazonS3SourceFactory f;
        DataSinkPtr sink = f.createInitialSink(nullptr);
        sink->write(answer.data(), i);
        sink->write(answer.data() + i, answer.size() - i);
        // The sink is finished before its text is taken, following the order of a real transfer.
        sink->finish();
        std::string text;
        sink->getData(text);
        // Assertions that end the test keep one broken split from being reported again for each
        // later position.
        ASSERT_TRUE(initiate(f, text)) << "split at " << i;
        ASSERT_EQ(kUploadId, f.getUploadId()) << "split at " << i;
    }
}

TEST(AmazonS3SourceFactory, OversizedAnswerIsRefused) {
    AmazonS3SourceFactory f;
    DataSinkPtr sink = f.createInitialSink(nullptr);
    const std::string head = "<UploadId>id</UploadId>";
    sink->write(head.data(), head.size());
    const std::string filler(1048576, ' ');
    // Together with the 23 bytes of head this offers 3145751 bytes, which must exceed
    // kMaxCollectedResponseBytes. If that bound is raised past this, the loop has to write more.
    for (int i = 0; i < 3; ++i) sink->write(filler.data(), filler.size());
    std::string text;
    sink->getData(text);
    // The one byte beyond the bound is the marker: it lets the reader tell an answer that was cut
    // from one that fits exactly.
    EXPECT_EQ(kMaxCollectedResponseBytes + 1, text.size());  // the sink kept only the bound
    // The id stands complete at the front of the text, yet the answer is refused because of its
    // length.
    EXPECT_FALSE(initiate(f, text));
    EXPECT_EQ("", f.getUploadId());
    // Exactly at the bound is still read.
    AmazonS3SourceFactory g;
    std::string fits = head + std::string(kMaxCollectedResponseBytes - head.size(), ' ');
    EXPECT_TRUE(initiate(g, fits));
}

// S3 can answer a complete request with status 200 and still report a failure in the body. A root
// element named exactly Error makes the upload fail, also after an XML declaration, blanks or a
// comment. An Error deeper in the document, an element such as Errors, or an empty body does not.
TEST(AmazonS3SourceFactory, CompleteAnswers) {
    struct Case {
        const char *body;
        bool ok;
        // Looked for as a substring of the reason. An empty string is found in any text, so the
        // rows that succeed make no statement about the reason.
        const char *reasonPart;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><ETag>\"x\"</ETag>"
         "</CompleteMultipartUploadResult>", true, ""},
        {"", true, ""},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n   \n<Error><Code>InternalError</Code><Message>Try again."
         "</Message></Error>", false, "InternalError (Try again.)"},
        {"  <!-- keep-alive -->\r\n<Error>\n<Code>SlowDown</Code></Error>", false, ": SlowDown"},
        {"<Error/>", false, "complete the multipart upload"},
        {"<Error xmlns=\"x\"><Code>A</Code>", false, ": A"},
        {"<Errors><Code>A</Code></Errors>", true, ""},  // another element
        {"<Result><Error><Code>A</Code></Error></Result>", true, ""},  // not the root
        {"<?xml never closed <Error>", true, ""},
        {"<Error", true, ""},
    };
    for (const Case &c : cases) {
        AmazonS3SourceFactory f;
        std::string reason;
        EXPECT_EQ(c.ok, f.processFinaliseResponse(200, c.body, reason)) << c.body;
        EXPECT_NE(std::string::npos, reason.find(c.reasonPart)) << c.body << " -> " << reason;
    }
    // The reason is bounded whatever the document holds.
    AmazonS3SourceFactory f;
    std::string reason;
    // Code and message are each far over the limit, so shortening just one of them would not bring
    // the reason under 1024 bytes.
    const std::string huge = "<Error><Code>" + std::string(100000, 'C') + "</Code><Message>" +
                             std::string(100000, 'M') + "</Message></Error>";
    EXPECT_FALSE(f.processFinaliseResponse(200, huge, reason));
    EXPECT_LT(reason.size(), 1024u);
    // The complete answer is read, and kept only up to the bound.
    EXPECT_TRUE(f.readsFinaliseAnswer());
    DataSinkPtr sink = f.createFinaliseSink(nullptr);
    const std::string filler(1048576, ' ');
    for (int i = 0; i < 3; ++i) sink->write(filler.data(), filler.size());
    std::string kept;
    sink->getData(kept);
    EXPECT_EQ(kMaxCollectedResponseBytes + 1, kept.size());
}

// The size starts at the larger of the configured value and 5242880, S3's minimum part size. If
// that gives more than 10000 parts, S3's maximum, it is scaled by parts / 10000 and rounded up.
// For 10000 * MiB5 + 1 bytes, 10001 parts would be needed, so 5242880 * 10001 / 10000 =
// 5243404.288 gives 5243405. With 50000 parts the factor is exactly 5, giving 26214400.
TEST(AmazonS3SourceFactory, PartSize) {
    const uint64_t MiB5 = 5242880, MiB2 = 2097152;
    struct Case {
        uint64_t total, configured, expected;
    } cases[] = {
        {0, MiB2, MiB5},
        {MiB5, MiB2, MiB5},
        {MiB5, MiB5, MiB5},
        {100 * MiB5, MiB5 + 1, MiB5 + 1},
        {10000 * MiB5, MiB2, MiB5},
        {10000 * MiB5 + 1, MiB2, 5243405},
        {50000 * MiB5, MiB2, 26214400},
        {UINT64_MAX, MiB5, 1844674407371375ull},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    AmazonS3SourceFactory f;
    for (const Case &c : cases) {
        const uint64_t size = f.getChunkSize(c.total, c.configured);
        EXPECT_EQ(c.expected, size) << c.total << " " << c.configured;
        // Counts the parts by division and remainder, because the usual total + size - 1 would
        // overflow for UINT64_MAX. The size is never 0 here, not even for an empty file, so the
        // division is defined.
        EXPECT_LE(c.total / size + (c.total % size != 0), 10000u);
    }
}

// Several threads report part answers to one factory at once; no ETag may be lost, mixed up or
// overwritten.
TEST(AmazonS3SourceFactory, ConcurrentPartAnswers) {
    AmazonS3SourceFactory f;
    const int kThreads = 8, kPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each thread its own chunks, interleaved with the others: thread 3 takes 3,
                // 11, 19 and so on. Together the 8 threads cover 0 to 399 once each.
                const int chunk = i * kThreads + t;
                partAnswer(f, chunk, "e" + std::to_string(chunk + 1));
                // A second answer for the same chunk, which must not replace the ETag recorded
                // just before.
                partAnswer(f, chunk, "late");
            }
        });
    // All threads must have ended before the document is built, or parts could still be missing
    // from it.
    for (std::thread &t : threads) t.join();
    std::string expected = "<CompleteMultipartUpload>";
    for (int n = 1; n <= kThreads * kPerThread; ++n)
        expected += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>e" + std::to_string(n) + "</ETag></Part>";
    expected += "</CompleteMultipartUpload>";
    EXPECT_EQ(expected, f.buildCompleteDocument());
}

// Type 1 selects S3 and 2 the sync service. Any other number tried, including -1 and the
// unassigned 3, falls back to the plain factory rather than to null.
TEST(MimeSourceFactory, CreatePicksTheAdapter) {
    enum Kind { plain, s3, sync };
    struct Case {
        int type;
        Kind kind;
    } cases[] = {{0, plain}, {1, s3}, {2, sync}, {3, plain}, {-1, plain}};
    for (const Case &c : cases) {
        MimeSourceFactoryPtr f = createMimeSourceFactory(c.type, "/tmp/x");
        ASSERT_NE(nullptr, f);
        // Each of the three casts is checked for success and for failure, so a factory matching
        // two kinds, or none, is caught.
        EXPECT_EQ(c.kind == s3, dynamic_cast<AmazonS3SourceFactory *>(f.get()) != nullptr) << c.type;
        EXPECT_EQ(c.kind == sync, dynamic_cast<SyncServiceSourceFactory *>(f.get()) != nullptr) << c.type;
        EXPECT_EQ(c.kind == plain, dynamic_cast<NoMimeSourceFactory *>(f.get()) != nullptr) << c.type;
    }
}

TEST(NoMimeSourceFactory, OneRequestWithTheBodyUnchanged) {
    NoMimeSourceFactory f;
    EXPECT_FALSE(f.needsInitialRequest(true));
    EXPECT_FALSE(f.isChunkingEnabled(true));
    EXPECT_FALSE(f.needsFinaliseRequest());
    EXPECT_FALSE(f.isSingleRequest());
    EXPECT_FALSE(f.initialRequestHasBody());
    EXPECT_FALSE(f.sendsFirstChunkAlone() || f.sendsLastChunkAlone());
    // The verbs have fixed values even though this factory asks for neither an initial nor a
    // finalise request.
    EXPECT_EQ(ORVI_HTTP_VERB_HEAD, f.getInitialVerb());
    EXPECT_EQ(ORVI_HTTP_VERB_GET, f.getFinaliseVerb());
    EXPECT_EQ(kUrl, f.getInitialUrl(kUrl));
    EXPECT_EQ(kUrl, f.getFinaliseUrl(kUrl));
    EXPECT_EQ(kUrl, f.getChunkUrl(kUrl, -1, true));
    EXPECT_EQ(kUrl, f.getChunkUrl(kUrl, 3, false));
    // The configured size is kept whatever the total: 2^40 bytes at 2097152 would be 524288
    // pieces, and no part limit raises the size.
    EXPECT_EQ(2097152u, f.getChunkSize(1ull << 40, 2097152));
    EXPECT_FALSE(f.setContentMd5("1B2M2Y8AsgTpgAmY7PhCfg=="));
    EXPECT_EQ(413, f.filterHttpStatus(413));
    // Starts out true so that the call has to clear it; the answer's text does not matter to this
    // factory.
    bool complete = true;
    EXPECT_TRUE(f.processInitialResponse(200, "anything", complete));
    EXPECT_FALSE(complete);
    HeaderList headers;
    f.getChunkHeaders(ORVI_CHUNK_TYPE_WHOLE_BODY, "text/plain", kUrl, 0, headers);
    EXPECT_TRUE(headers.empty());
    // The raw pointer is kept only to compare addresses. Ownership goes straight into a new
    // DataSourcePtr and on to the factory, so the object must not be deleted through body.
    DataSource *body = createFormEncodedParametersSource("x").release();
    DataSourcePtr sent = f.createChunkSource("", DataSourcePtr(body));
    EXPECT_EQ(body, sent.get());  // the very same source
    // The length of 10 passed in does not give the finalise body any content.
    EXPECT_EQ(0u, f.createFinaliseSource("", "", 10)->getSize());
    EXPECT_EQ(0u, f.createInitialSource(createFormEncodedParametersSource("y"))->getSize());
    EXPECT_NE(nullptr, f.createInitialSink(nullptr));
}

TEST(AmazonS3SourceFactory, UnreadableAnswerIsLogged) {
    // The factory runs inside the callback, because only messages written between opening and
    // releasing the log reach the returned text.
    const std::string log = captureLog([] {
        AmazonS3SourceFactory f;
        bool complete = false;
        f.processInitialResponse(200, "<Error/>", complete);
    });
    // The message text is matched literally, so rewording it in the factory means changing it here
    // too. On failure the whole log is printed.
    EXPECT_NE(std::string::npos, log.find("MimeSourceFactory Failed to parse chunking support response from S3.")) << log;
}
