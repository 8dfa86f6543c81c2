// Request bodies that do not touch files: the host's memory body, text bodies, the form body,
// the empty body and the preamble/inner/epilogue wrapper of the upload adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AmazonS3Source.h"
#include "ClientCallbackHandler.h"
#include "DataSource.h"
#include "FormEncodedParametersSource.h"
#include "MemorySource.h"
#include "StringSource.h"
#include "orvi_callbacks.h"

namespace {

// Stands in for the host: answers the request-body callbacks from a script.
class HostBody : public ClientCallbackHandler {
public:
    // The base class gets no callbacks; both entry points that a memory body uses are overridden
    // below.
    HostBody() : ClientCallbackHandler(nullptr, nullptr, nullptr) {}
    // Counts its calls so that a test can show the length is asked for once, not again at each
    // getSize.
    void invokeRequestBodyContentLengthCallback(uint64_t *contentLength) override {
        ++lengthCalls;
        *contentLength = length;
    }
    void invokeRequestBodyCallback(uint64_t offset, void *buffer, uint64_t *provided, uint64_t size) override {
        offsets.push_back(offset);
        sizes.push_back(size);
        // The source zeroes the buffer before asking.
        for (uint64_t i = 0; i < size; ++i) EXPECT_EQ(0, static_cast<unsigned char *>(buffer)[i]);
        // Runs after the zero check, as the script is free to fill the buffer.
        provide(offset, buffer, provided, size);
    }

    uint64_t length = 0;
    int lengthCalls = 0;
    std::vector<uint64_t> offsets, sizes;
    // By default the script leaves *provided alone, so the source sees whatever value it put there
    // before asking.
    std::function<void(uint64_t, void *, uint64_t *, uint64_t)> provide = [](uint64_t, void *, uint64_t *, uint64_t) {};
};

// A host that copies from its body text, at most what fits.
std::function<void(uint64_t, void *, uint64_t *, uint64_t)> copyFrom(const std::string &body) {
    // Captures the text by value, because callers may pass a temporary that is gone by the time
    // the source reads.
    return [body](uint64_t offset, void *buffer, uint64_t *provided, uint64_t size) {
        // Gives 0 at or past the end, which also keeps the subtraction from wrapping around.
        const uint64_t n = offset >= body.size() ? 0 : std::min<uint64_t>(size, body.size() - offset);
        std::memcpy(buffer, body.data() + offset, n);
        *provided = n;
    };
}

// Reads until a call delivers 0 bytes, the end mark for a source, and can record the size of each
// piece. It does not consult hasMoreData, so the read after the last byte is exercised too.
std::string drain(DataSource &source, uint64_t blockSize, std::vector<uint64_t> *pieces = nullptr) {
    std::string out;
    // The 8 extra bytes hold a known character; if the first of them changes, the source wrote
    // beyond the size it was offered.
    std::vector<char> buffer(blockSize + 8, '#');
    // The bound ends the loop for a source that never reports 0, so the test fails on its text
    // instead of hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        // Reset on each round, so a read that fails without setting it ends the loop rather than
        // repeating the last count.
        uint64_t got = 0;
        EXPECT_TRUE(source.read(buffer.data(), blockSize, got));
        EXPECT_LE(got, blockSize);
        EXPECT_EQ('#', buffer[blockSize]);  // nothing written past the offered size
        if (got == 0) break;
        if (pieces) pieces->push_back(got);
        out.append(buffer.data(), got);
    }
    return out;
}

}  // namespace

// The 20 bytes arrive as 8, 8 and 4, and a final request at offset 20 finds the end. The offset
// the host sees is the count of bytes already delivered. The length is fetched in the constructor
// and then reused.
TEST(MemorySource, DeliversTheHostBody) {
    auto host = std::make_shared<HostBody>();
    const std::string body = "0123456789abcdefghij";
    host->length = body.size();
    host->provide = copyFrom(body);
    MemorySource source(host);
    EXPECT_EQ(1, host->lengthCalls);
    EXPECT_EQ(body.size(), source.getSize());
    EXPECT_TRUE(source.hasMoreData());
    EXPECT_EQ(body, drain(source, 8));
    EXPECT_EQ(body.size(), source.getBytesRead());
    EXPECT_FALSE(source.hasMoreData());
    EXPECT_EQ((std::vector<uint64_t>{0, 8, 16, 20}), host->offsets);
    EXPECT_EQ(1, host->lengthCalls);
    std::string message = "untouched";
    EXPECT_EQ(0, source.getError(message));
    EXPECT_EQ("untouched", message);
    EXPECT_EQ("application/octet-stream", source.getContentType());
    EXPECT_TRUE(source.isFirstPart() && source.isLastPart());
    EXPECT_EQ("", source.getMD5Checksum());
}

// Fewer bytes than announced are no error for the source itself: the read that gets 0 succeeds and
// the count stays at 10 of 100.
TEST(MemorySource, HostGivesTooLittle) {
    auto host = std::make_shared<HostBody>();
    host->length = 100;
    host->provide = copyFrom("only ten b");
    MemorySource source(host);
    EXPECT_EQ("only ten b", drain(source, 64));
    // The request compares bytes read with the size and reports the early end.
    EXPECT_EQ(10u, source.getBytesRead());
    EXPECT_LT(source.getBytesRead(), source.getSize());
}

// The announced 4 bytes do not cap a read. All 8 are passed on because they fit the 64 offered,
// leaving the count above the size.
TEST(MemorySource, HostGivesMoreThanAnnouncedButWithinTheBuffer) {
    auto host = std::make_shared<HostBody>();
    host->length = 4;
    host->provide = copyFrom("abcdefgh");
    MemorySource source(host);
    EXPECT_EQ("abcdefgh", drain(source, 64));
    EXPECT_GT(source.getBytesRead(), source.getSize());  // the request's too-much-data check
}

TEST(MemorySource, HostReportingMoreThanTheBufferIsError28) {
    auto host = std::make_shared<HostBody>();
    host->length = 1000;
    // Claims one byte more than fits, without writing any, so a buffer of 16 is reported as 17.
    host->provide = [](uint64_t, void *, uint64_t *provided, uint64_t size) { *provided = size + 1; };
    MemorySource source(host);
    std::vector<char> buffer(16);
    uint64_t got = 0;
    EXPECT_FALSE(source.read(buffer.data(), buffer.size(), got));
    // A refused claim counts for nothing: neither the output count nor the running total moves, so
    // no byte that was not delivered can be taken for data.
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0u, source.getBytesRead());
    std::string message;
    EXPECT_EQ(ORVI_TOO_MUCH_DATA, source.getError(message));
    EXPECT_NE(std::string::npos, message.find("17 bytes for a buffer of 16")) << message;
    EXPECT_FALSE(source.read(buffer.data(), buffer.size(), got));
}

TEST(MemorySource, HostAnnouncingNothing) {
    auto host = std::make_shared<HostBody>();
    host->length = 0;
    MemorySource source(host);
    EXPECT_FALSE(source.hasMoreData());
    char buffer[8];
    // Starts at a value the read has to overwrite, so the 0 below shows that an empty answer is
    // reported and not just left over.
    uint64_t got = 99;
    EXPECT_TRUE(source.read(buffer, sizeof(buffer), got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(1u, host->offsets.size());  // the host is still asked once
}

// Eleven bytes in blocks of 4 give 4, 4 and 3. The checksum is asked for after the text has been
// read to its end and still covers all of it, in the Base64 form of the 16-byte digest.
TEST(StringSource, ReadsInPiecesAndMd5) {
    StringSource source("hello world", "text/x-test");
    std::vector<uint64_t> pieces;
    EXPECT_EQ("hello world", drain(source, 4, &pieces));
    EXPECT_EQ((std::vector<uint64_t>{4, 4, 3}), pieces);
    EXPECT_EQ(11u, source.getSize());
    EXPECT_EQ(11u, source.getBytesRead());
    EXPECT_FALSE(source.hasMoreData());
    EXPECT_EQ("text/x-test", source.getContentType());
    EXPECT_EQ("XrY7u+Ae7tCTyyK7j1rNww==", source.getMD5Checksum());  // MD5("hello world")
}

// Just the complete sequence %20 turns into a plus sign. In "%2520" the percent sign is followed
// by 25, so an encoded percent stays intact, and the cut-off "%2" does not match either.
TEST(FormEncodedParametersSource, PlusForEncodedBlanksOnly) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a=b%20c&d=e", "a=b+c&d=e"},
        {"%20%20", "++"},
        {"x=%2520", "x=%2520"},
        {"plain=text", "plain=text"},
        {"%2", "%2"},
        {"%20", "+"},
        {"", ""},
    };
    for (const Case &c : cases) {
        DataSourcePtr source = createFormEncodedParametersSource(c.in);
        EXPECT_EQ(c.out, drain(*source, 64)) << c.in;
        EXPECT_EQ("application/x-www-form-urlencoded", source->getContentType());
    }
}

TEST(NullSource, EmptyBody) {
    DataSourcePtr source = createNullSource();
    EXPECT_FALSE(source->hasMoreData());
    EXPECT_EQ(0u, source->getSize());
    EXPECT_EQ("", drain(*source, 16));
    std::string message = "untouched";
    EXPECT_EQ(0, source->getError(message));
}

namespace {
// An inner body that can fail on demand.
class ScriptedSource : public DataSource {
public:
    // With failAfterFirst the first read works and later ones fail, which puts the failure in the
    // middle of a body.
    explicit ScriptedSource(std::string text, bool failAfterFirst = false) : _text(std::move(text)), _fail(failAfterFirst) {}
    bool hasMoreData() override { return _pos < _text.size(); }
    bool read(void *buffer, uint64_t size, uint64_t &bytesRead) override {
        // Leaves bytesRead as the caller had it, so the caller must set it beforehand if it wants
        // to rely on it after a failure.
        if (_fail && _pos > 0) return false;
        // The position never passes the end of the text, so the difference cannot wrap, and at the
        // end it yields 0.
        bytesRead = std::min<uint64_t>(size, _text.size() - _pos);
        std::memcpy(buffer, _text.data() + _pos, bytesRead);
        _pos += bytesRead;
        return true;
    }
    uint64_t getBytesRead() override { return _pos; }
    uint64_t getSize() override { return _text.size(); }
    // Differs from the type the wrapper reports, so a test can tell the wrapper's own answer from
    // one passed through.
    std::string getContentType() override { return "inner/type"; }
    // First and last answer differently, so a wrapper that mixed the two up would be noticed.
    bool isFirstPart() override { return false; }
    bool isLastPart() override { return true; }
    std::string getMD5Checksum() override { return "innermd5"; }
    int getError(std::string &message) override {
        if (!_fail) return 0;
        message = "inner failed";
        return ORVI_READ_STREAM_FAILURE;
    }

private:
    std::string _text;
    bool _fail;
    size_t _pos = 0;
};
}  // namespace

// Without a body text the wrapper adds no bytes: size, count and data are those of the inner
// source. The part flags and the checksum are forwarded as well, but the content type is the
// wrapper's own.
TEST(MimeSources, ChunkBodyIsTheInnerDataUnchanged) {
    AmazonS3Source source(DataSourcePtr(new ScriptedSource("part bytes")), "/some/file");
    EXPECT_EQ(10u, source.getSize());
    EXPECT_EQ(0u, source.getBytesRead());
    EXPECT_EQ("part bytes", drain(source, 4));
    EXPECT_EQ(10u, source.getBytesRead());
    EXPECT_FALSE(source.hasMoreData());
    EXPECT_EQ("application/octet-stream", source.getContentType());
    EXPECT_FALSE(source.isFirstPart());
    EXPECT_TRUE(source.isLastPart());
    EXPECT_EQ("innermd5", source.getMD5Checksum());
    EXPECT_EQ("/some/file", source.getFilePath());
}

// The size is the sum of both parts, 6 + 4 = 10. Although 64 bytes are offered, the first read
// stops at the end of the body text and the inner data starts with the next one, so a short read
// does not mean the end.
TEST(MimeSources, PreambleComesAloneThenInnerData) {
    AmazonS3Source source(DataSourcePtr(new ScriptedSource("DATA")), "");
    source.setBodyText("<xml/>");
    EXPECT_EQ(10u, source.getSize());
    std::vector<uint64_t> pieces;
    EXPECT_EQ("<xml/>DATA", drain(source, 64, &pieces));
    EXPECT_EQ((std::vector<uint64_t>{6, 4}), pieces);
    EXPECT_EQ(source.getSize(), source.getBytesRead());
}

// The body text alone can be the whole body, over an empty inner source. A text larger than the
// block is continued where the last read stopped: three reads of 300 and one of 100.
TEST(MimeSources, LongFinaliseBodyOverSeveralReads) {
    AmazonS3Source source(createNullSource(), "");
    const std::string doc(1000, 'd');
    source.setBodyText(doc);
    std::vector<uint64_t> pieces;
    EXPECT_EQ(doc, drain(source, 300, &pieces));
    EXPECT_EQ((std::vector<uint64_t>{300, 300, 300, 100}), pieces);
    EXPECT_EQ(source.getSize(), source.getBytesRead());
    EXPECT_FALSE(source.hasMoreData());
}

// The first read takes 4 of the 6 bytes and the next one fails inside. The wrapper returns that
// failure and gives the inner code and message, not ones of its own.
TEST(MimeSources, InnerFailureIsPassedOn) {
    AmazonS3Source source(DataSourcePtr(new ScriptedSource("abcdef", true)), "");
    char buffer[4];
    uint64_t got = 0;
    EXPECT_TRUE(source.read(buffer, 4, got));
    EXPECT_EQ(4u, got);
    got = 0;
    EXPECT_FALSE(source.read(buffer, 4, got));
    std::string message;
    EXPECT_EQ(ORVI_READ_STREAM_FAILURE, source.getError(message));
    EXPECT_EQ("inner failed", message);
}

namespace {
// Host callbacks reached through the real dispatcher.
struct HostScript {
    uint64_t length = 0;
    uint64_t overReport = 0;  // reported beyond the buffer
    bool throwOnBody = false;
};
// The two callbacks are plain functions without captures, so the current script reaches them
// through this variable.
HostScript g_host;
void hostLength(orvi_handle, uint64_t *contentLength, void *) { *contentLength = g_host.length; }
// Writes at most 3 bytes but adds overReport to its claim, so the claim can exceed the buffer
// while the write itself stays inside it.
void hostBody(orvi_handle, uint64_t, void *buffer, uint64_t *provided, uint64_t size, void *) {
    if (g_host.throwOnBody) throw std::runtime_error("host failure");
    const uint64_t n = std::min<uint64_t>(size, 3);
    std::memset(buffer, 'h', n);
    *provided = n + g_host.overReport;
}
}  // namespace

// An exception in the host does not leave read: it counts as 0 bytes with no error code. The last
// case claims 3 + 1048576 bytes for a buffer of 8 and is refused with nothing delivered.
TEST(MemorySource, ThroughTheCallbackDispatcher) {
    struct Case {
        const char *what;
        HostScript host;
        bool ok;
        uint64_t delivered;
        int code;
    } cases[] = {
        {"honest host", {10, 0, false}, true, 3, 0},
        {"host failing", {10, 0, true}, true, 0, 0},
        {"host reporting past its buffer", {10, 1u << 20, false}, false, 0, ORVI_TOO_MUCH_DATA},
    };
    for (const Case &c : cases) {
        // Set before the source is made, because the source asks for the length while it is being
        // constructed.
        g_host = c.host;
        // Declared ahead of the handler and the source, so it is destroyed after them and the
        // pointer given to the handler stays valid.
        orvi_callbacks callbacks;
        callbacks.requestBodyContentLengthCallback = hostLength;
        callbacks.requestBodyCallback = hostBody;
        auto handler = std::make_shared<ClientCallbackHandler>(nullptr, &callbacks, nullptr);
        DataSourcePtr source = createMemorySource(handler);
        EXPECT_EQ(10u, source->getSize()) << c.what;
        char buffer[8];
        uint64_t got = 0;
        EXPECT_EQ(c.ok, source->read(buffer, sizeof(buffer), got)) << c.what;
        EXPECT_EQ(c.delivered, got) << c.what;
        EXPECT_EQ(c.delivered, source->getBytesRead()) << c.what;
        std::string message;
        EXPECT_EQ(c.code, source->getError(message)) << c.what;
    }
}
