// The gzip decoding sink: real gzip and zlib streams made with zlib, fed whole and split at
// every boundary, several members, and cut or corrupt streams, which must fail the sink.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

#include "OrviLog.h"
#include "DataSink.h"
#include "FilteredSink.h"
#include "GzipInputFilter.h"
#include "ZipStreamHandler.h"
#include "ZipStreamInflater.h"

namespace {

// Selects the container that compress() puts around the deflate data; the sink is never told which
// one it gets.
enum class Wrap { gzip, zlib };

// Packs the whole text in one deflate call, so the result is one complete stream with header and
// trailer. The tests join, cut or damage that string afterwards.
std::string compress(const std::string &plain, Wrap wrap) {
    z_stream s{};
    // The window size of 15 bits alone gives a zlib stream; adding 16, hence 31, asks zlib for a
    // gzip header and trailer instead.
    EXPECT_EQ(Z_OK, deflateInit2(&s, 6, Z_DEFLATED, wrap == Wrap::gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY));
    // The bound is asked for after deflateInit2 because it depends on the chosen settings. The
    // buffer must hold everything, since a single Z_FINISH call has to reach Z_STREAM_END.
    std::string out(deflateBound(&s, plain.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    s.avail_in = static_cast<uInt>(plain.size());
    s.next_out = reinterpret_cast<Bytef *>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
    // Trims the unused zero bytes; left in place, they would reach the decoder as data after the
    // end of the stream.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A fixed seed gives the same text on each run, so a failing split or cut position can be
// reproduced. Only the letters a to g occur.
std::string randomText(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>('a' + rng() % 7);  // compressible, not trivially
    return s;
}

// Records every block it receives.
class RecordingSink : public DataSink {
public:
    // Counted rather than flagged, so that a second finish would show up as well as a missing one.
    void finish() override { ++finished; }
    void write(const void *data, uint64_t length) override {
        blocks.push_back(length);
        text.append(static_cast<const char *>(data), static_cast<size_t>(length));
    }
    void getData(std::string &out) override { out = text; }
    void reset() override { ++resets; }
    // The inner sink reports no error of its own, so a non-zero code seen through the filtered
    // sink comes from the decoding side.
    int getError(std::string &) override { return 0; }

    std::string text;
    std::vector<uint64_t> blocks;
    int finished = 0;
    int resets = 0;
};

// Holds copies of what the inner sink recorded, so a test can look at them after decode() has let
// go of both sinks.
struct Decoded {
    std::string text;
    int code;
    std::string message;
    std::vector<uint64_t> blocks;
};

// Feeds body through a gzip sink in the given pieces, then finishes it.
Decoded decode(const std::string &body, const std::vector<size_t> &cuts) {
    // The raw pointer is kept only to read the recording; DataSinkPtr holds the sink, so there is
    // no delete here and inner must not be used once sink is gone.
    RecordingSink *inner = new RecordingSink();
    DataSinkPtr sink = createFilteredSink(DataSinkPtr(inner));
    size_t from = 0;
    // Cuts are offsets into body, not lengths, and must ascend, or cut - from would wrap to a huge
    // size. With 8 bytes and cuts {3, 5} the writes are 3, 2 and 3 bytes long. A cut at 0 or at
    // the end produces an empty write.
    for (size_t cut : cuts) {
        sink->write(body.data() + from, cut - from);
        from = cut;
    }
    sink->write(body.data() + from, body.size() - from);
    sink->finish();
    // Checked for damaged streams too: the inner sink is finished exactly once whether or not
    // decoding worked.
    EXPECT_EQ(1, inner->finished);
    Decoded d;
    // A marker text, so that a test can tell whether getError left the message alone.
    d.message = "untouched";
    d.code = sink->getError(d.message);
    d.text = inner->text;
    d.blocks = inner->blocks;
    return d;
}

Decoded decodeWhole(const std::string &body) { return decode(body, {}); }

// Runs body with the process log writing into a fresh temporary folder; returns the log text.
std::string captureLog(const std::function<void()> &body) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvi-log-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string();
    // The log is process-wide, so it is reset before and after to keep other tests' state out and
    // this folder from lingering. It is released before the files are read. If no folder could be
    // made, body never runs and the empty result makes the caller's searches fail.
    orviResetLogForTest();
    orviInitLog(tmpl);
    body();
    orviReleaseLog();
    orviResetLogForTest();
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(tmpl)) {
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(tmpl);
    return text;
}

}  // namespace

// Without a zlib message only the status text appears. With one, " Message " and the message
// follow, as in the last row. Z_OK and Z_STREAM_END are not errors, so they fall to the numbered
// unknown text like 7 does.
TEST(ZlibStatusText, Table) {
    struct Case {
        int status;
        const char *message;
        const char *text;
    } cases[] = {
        {Z_VERSION_ERROR, nullptr, "Version Error."},
        {Z_BUF_ERROR, nullptr, "Buffer Error."},
        {Z_MEM_ERROR, nullptr, "Memory Error."},
        {Z_DATA_ERROR, nullptr, "Data Error."},
        {Z_STREAM_ERROR, nullptr, "Stream Error."},
        {Z_ERRNO, nullptr, "Error."},
        {Z_NEED_DICT, nullptr, "Dictionary Needed."},
        {Z_OK, nullptr, "Unknown zlib status: 0."},
        {Z_STREAM_END, nullptr, "Unknown zlib status: 1."},
        {7, nullptr, "Unknown zlib status: 7."},
        {Z_DATA_ERROR, "invalid block type", "Data Error. Message invalid block type"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.text, zlibStatusText(c.status, c.message)) << c.status;
}

// Both containers go through the same kind of sink with no hint, so the format has to be
// recognised from the data. On success the code is 0 and the caller's message stays as it was.
TEST(GzipSink, DecodesGzipAndZlibWhole) {
    const std::string plain = randomText(5000, 1);
    for (Wrap wrap : {Wrap::gzip, Wrap::zlib}) {
        Decoded d = decodeWhole(compress(plain, wrap));
        EXPECT_EQ(plain, d.text);
        EXPECT_EQ(0, d.code);
        EXPECT_EQ("untouched", d.message);
    }
}

TEST(GzipSink, OneBytePayload) {
    Decoded d = decodeWhole(compress("x", Wrap::gzip));
    EXPECT_EQ("x", d.text);
    EXPECT_EQ(0, d.code);
}

// A compressed empty text still has a header and trailer to decode, which differs from a body of
// no bytes. Both count as success and deliver nothing.
TEST(GzipSink, EmptyPayloadAndNoBodyAtAll) {
    EXPECT_EQ(0, decodeWhole(compress("", Wrap::gzip)).code);
    EXPECT_EQ("", decodeWhole(compress("", Wrap::gzip)).text);
    // A response without body bytes (HEAD, 204) has nothing to decode and nothing cut.
    EXPECT_EQ(0, decodeWhole("").code);
}

// The loop includes 0 and body.size(), so an empty first or last piece is covered along with cuts
// inside the header, the data and the trailer.
TEST(GzipSink, SplitAtEveryBoundary) {
    const std::string plain = randomText(300, 2);
    for (Wrap wrap : {Wrap::gzip, Wrap::zlib}) {
        const std::string body = compress(plain, wrap);
        for (size_t i = 0; i <= body.size(); ++i) {
            Decoded d = decode(body, {i});
            ASSERT_EQ(plain, d.text) << "split at " << i;
            ASSERT_EQ(0, d.code) << "split at " << i;
        }
        // Cuts at 1 to size - 1 turn the body into writes of one byte each, so decoding state must
        // survive between all of them.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
        EXPECT_EQ(plain, decode(body, everyByte).text);
    }
}

// Three full blocks of 1048576 bytes hold 3145728, which leaves 12345 over, so at least four
// blocks are needed. The small compressed input also shows that one write may yield several
// blocks.
TEST(GzipSink, LargeOutputInBlocksOfAtMostOneMiB) {
    const std::string plain(3 * 1048576 + 12345, 'z');
    Decoded d = decodeWhole(compress(plain, Wrap::gzip));
    EXPECT_EQ(0, d.code);
    ASSERT_EQ(plain.size(), d.text.size());
    // Compared as a boolean so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(d.text == plain);
    ASSERT_GE(d.blocks.size(), 4u);
    for (uint64_t b : d.blocks) EXPECT_LE(b, 1048576u);
}

// One of the split points falls exactly between the members: the first stream has then ended and
// the second begins in a fresh write. Decoding must restart there instead of treating the rest as
// garbage.
TEST(GzipSink, ConcatenatedMembersAreAllDecoded) {
    const std::string a = randomText(700, 3), b = randomText(400, 4);
    const std::string body = compress(a, Wrap::gzip) + compress(b, Wrap::gzip);
    EXPECT_EQ(a + b, decodeWhole(body).text);
    for (size_t i = 0; i <= body.size(); ++i) {
        Decoded d = decode(body, {i});
        ASSERT_EQ(a + b, d.text) << "split at " << i;
        ASSERT_EQ(0, d.code) << "split at " << i;
    }
    // An empty second member too.
    EXPECT_EQ(a, decodeWhole(compress(a, Wrap::gzip) + compress("", Wrap::gzip)).text);
}

// Starts at 1 because a body of no bytes is valid. Cuts inside the trailer matter most: the whole
// text may already be out, yet the stream must still be refused since its check value is
// incomplete.
TEST(GzipSink, TruncatedStreamFailsAtEveryLength) {
    const std::string plain = randomText(2000, 5);
    for (Wrap wrap : {Wrap::gzip, Wrap::zlib}) {
        const std::string body = compress(plain, wrap);
        for (size_t n = 1; n < body.size(); ++n) {
            Decoded d = decodeWhole(body.substr(0, n));
            ASSERT_EQ(ORVI_DOWNLOAD_FAILED, d.code) << "cut at " << n;
            ASSERT_NE(std::string::npos, d.message.find("compressed")) << d.message;
        }
    }
}

// The first member has already been handed on when the cut is noticed, so its text is present
// despite the failure. Delivered text therefore proves nothing; the error code has to be checked.
TEST(GzipSink, SecondMemberCutShortFails) {
    const std::string a = randomText(500, 6);
    const std::string second = compress("more data here", Wrap::gzip);
    const std::string body = compress(a, Wrap::gzip) + second.substr(0, second.size() / 2);
    Decoded d = decodeWhole(body);
    EXPECT_EQ(ORVI_DOWNLOAD_FAILED, d.code);
    EXPECT_EQ(a, d.text.substr(0, a.size()));
}

TEST(GzipSink, CorruptAndTrailingGarbageFail) {
    const std::string plain = randomText(1000, 7);
    const std::string good = compress(plain, Wrap::gzip);
    // A gzip member ends with four CRC bytes and four length bytes, so size - 6 is the third CRC
    // byte; changing it leaves the decoded text intact and only the check fails. The header case
    // turns the first byte from 0x1f into 0x1e. Even a single newline after a member counts as
    // garbage.
    struct Case {
        const char *name;
        std::string body;
    } cases[] = {
        {"not compressed", std::string("hello, this is plain text")},
        {"trailing garbage", good + "garbage after the member"},
        {"trailing newline", good + "\n"},
        {"flipped header byte", std::string(1, '\x1e') + good.substr(1)},
        {"flipped crc", good.substr(0, good.size() - 6) + std::string(1, static_cast<char>(good[good.size() - 6] ^ 0x55)) +
                            good.substr(good.size() - 5)},
    };
    for (const Case &c : cases) {
        Decoded whole = decodeWhole(c.body);
        EXPECT_EQ(ORVI_DOWNLOAD_FAILED, whole.code) << c.name;
        EXPECT_NE(std::string::npos, whole.message.find("Failed to decode")) << c.name;
        // Steps of 7 sample the split points; a fault must be found wherever the pieces meet.
        for (size_t i = 0; i <= c.body.size(); i += 7) {
            ASSERT_EQ(ORVI_DOWNLOAD_FAILED, decode(c.body, {i}).code) << c.name << " split at " << i;
        }
    }
    EXPECT_NE(std::string::npos, decodeWhole("plain text, not gzip").message.find("Data Error."));
}

// Failure is permanent: a valid stream written afterwards is not decoded, as it would otherwise be
// delivered as if the body had been sound.
TEST(GzipSink, NothingIsDeliveredAfterAFailure) {
    RecordingSink *inner = new RecordingSink();
    DataSinkPtr sink = createFilteredSink(DataSinkPtr(inner));
    const std::string junk = "this is not compressed";
    sink->write(junk.data(), junk.size());
    const std::string good = compress("later", Wrap::gzip);
    sink->write(good.data(), good.size());
    sink->finish();
    EXPECT_EQ("", inner->text);
    std::string message;
    EXPECT_EQ(ORVI_DOWNLOAD_FAILED, sink->getError(message));
    // The first failure is the one reported.
    EXPECT_NE(std::string::npos, message.find("Data Error.")) << message;
}

// getData is called before finish, so the decoded bytes must already have been passed on by write.
// reset is forwarded once.
TEST(GzipSink, GetDataAndResetReachTheInnerSink) {
    RecordingSink *inner = new RecordingSink();
    DataSinkPtr sink = createFilteredSink(DataSinkPtr(inner));
    const std::string body = compress("abc", Wrap::gzip);
    sink->write(body.data(), body.size());
    std::string out;
    sink->getData(out);
    EXPECT_EQ("abc", out);
    sink->reset();
    EXPECT_EQ(1, inner->resets);
}

// The stream must be opened before use. The first argument caps each output block at 64 bytes, and
// the second lets the stream accept gzip.
TEST(ZipStreamHandler, StepsAndClosedStream) {
    ZipStreamInflater z(64, true);
    DataBuffer out{nullptr, 0};
    DataBuffer in{nullptr, 0};
    EXPECT_FALSE(z.write(in, out));  // not opened yet
    z.open();
    ASSERT_FALSE(z.isClosed());
    EXPECT_TRUE(z.write(in, out));   // an empty block passes without a step
    EXPECT_EQ(0u, out.length);
    const std::string body = compress(std::string(200, 'q'), Wrap::gzip);
    in = DataBuffer{reinterpret_cast<const unsigned char *>(body.data()), static_cast<uint32_t>(body.size())};
    std::string got;
    // Each write moves in past the bytes it consumed, which is what ends the loop. The 200 bytes
    // of output need at least four blocks of 64, so output can remain when the input is used up;
    // the flush loop after it collects that until a block comes back empty.
    while (in.length != 0) {
        ASSERT_TRUE(z.write(in, out));
        ASSERT_LE(out.length, 64u);
        got.append(reinterpret_cast<const char *>(out.data), out.length);
    }
    while (z.flush(out) && out.length != 0) got.append(reinterpret_cast<const char *>(out.data), out.length);
    EXPECT_EQ(std::string(200, 'q'), got);
    EXPECT_TRUE(z.isStreamEnded());
    EXPECT_TRUE(z.flush(out));  // an ended stream still accepts flush
    EXPECT_EQ(0u, out.length);
    // After close, flush fails, clears the output pointer and leaves the plain "Error." text.
    z.close();
    EXPECT_FALSE(z.flush(out));
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ("Error.", z.lastErrorText());
}

// With false as the second argument only zlib streams pass. The refused write also closes the
// stream, so later calls fail without a new open.
TEST(ZipStreamHandler, ZlibOnlyModeRefusesGzip) {
    ZipStreamInflater z(1024, false);
    z.open();
    const std::string body = compress("abc", Wrap::gzip);
    DataBuffer in{reinterpret_cast<const unsigned char *>(body.data()), static_cast<uint32_t>(body.size())};
    DataBuffer out{nullptr, 0};
    EXPECT_FALSE(z.write(in, out));
    EXPECT_TRUE(z.isClosed());
    // A find result of 0 means that the text starts with this status; more may follow it.
    EXPECT_EQ(0, z.lastErrorText().find("Data Error."));
}

// The first write meets bad data and logs "Data Error.". The second write and the flush from
// finish then meet a closed stream and log plain "Error.". The log thus gets a line for each kind
// of failure, while getError keeps reporting the first.
TEST(GzipSink, FailuresAreLogged) {
    const std::string log = captureLog([] {
        RecordingSink *inner = new RecordingSink();
        DataSinkPtr sink = createFilteredSink(DataSinkPtr(inner));
        sink->write("not gzip at all", 15);
        sink->write("more", 4);
        sink->finish();
    });
    EXPECT_NE(std::string::npos, log.find("ZipStreamHandler failed to write: Data Error.")) << log;
    EXPECT_NE(std::string::npos, log.find("ZipStreamHandler failed to write: Error.")) << log;
    EXPECT_NE(std::string::npos, log.find("ZipStreamHandler failed to flush: Error.")) << log;
}
