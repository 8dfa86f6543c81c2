// ctest-label: concurrency
// Transfer's shared half: cancel and its answers, pause marks, first error wins, header filtering,
// content length, output-file writing with its errors, the active-work list and its counts.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ClientCallbackHandler.h"
#include "FakeWork.h"
#include "OrviConfig.h"
#include "OrviEngine.h"
#include "PlatformFileOStream.h"
#include "ProxyConfig.h"
#include "StubEngine.h"
#include "Transfer.h"
#include "orvi_callbacks.h"

namespace {

// The host's side: records the final callbacks and answers the request headers.
struct Host {
    // What the host answers when the transfer asks for request headers. A test fills it before the
    // first request, since the transfer keeps the first answer.
    std::vector<std::pair<std::string, std::string>> headers;
    std::atomic<int> headerCalls{0};
    std::atomic<int> errors{0};
    std::atomic<int> lastErrorCode{0};
    std::string lastErrorText;
    std::atomic<int> responseHeaderCalls{0};
};

// The user data is the Host that SetUp passed to the callback handler. Headers beyond the capacity
// are dropped, and the count reports how many entries were really filled.
void onRequestHeaders(orvi_handle, orvi_header *out, unsigned capacity, unsigned *count, void *userData) {
    Host *host = static_cast<Host *>(userData);
    host->headerCalls.fetch_add(1);
    unsigned n = 0;
    for (const auto &h : host->headers) {
        if (n >= capacity) break;
        // The entry's name and value are fixed-size arrays; snprintf cuts a longer text and still
        // ends it with a NUL.
        std::snprintf(out[n].name, sizeof(out[n].name), "%s", h.first.c_str());
        std::snprintf(out[n].value, sizeof(out[n].value), "%s", h.second.c_str());
        ++n;
    }
    *count = n;
}

void onResponseHeaders(orvi_handle, const orvi_header_pair *, unsigned, void *userData) {
    static_cast<Host *>(userData)->responseHeaderCalls.fetch_add(1);
}

// A transfer with nothing of its own but a scriptable cancellable answer.
class TestTransfer : public Transfer {
public:
    using Transfer::Transfer;
    std::atomic<bool> cancellable{true};
    // Counts how often the base class asks, so a test can prove that a cancel was decided without
    // the question and not merely that it succeeded.
    std::atomic<int> cancellableAsked{0};
    std::atomic<bool> intermediate{false};
    std::vector<HeaderPair> seenHeaders;

    Work *getNextWork() override { return nullptr; }
    bool onFinish(Work *) override { return false; }
    bool isFinished() override { return false; }
    unsigned getAvailableWorkCount() override { return 0; }
    bool isChunkingEnabled() override { return false; }
    int getChunkType() override { return ORVI_CHUNK_TYPE_WHOLE_BODY; }
    bool isCancellable() override {
        cancellableAsked.fetch_add(1);
        return cancellable.load();
    }
    bool isIntermediateResponse(bool) override { return intermediate.load(); }
    // Collects the headers of each call one after another without clearing, so the totals grow
    // over repeated calls. The work is not touched, and tests may pass null for it.
    void processResponseHeader(Work *, const HeaderPair &header) override { seenHeaders.push_back(header); }
    using Transfer::setGzipWanted;
};

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.callbacks.requestHeaderCallback.store(&onRequestHeaders);
        engine.callbacks.responseHeaderCallback.store(&onResponseHeaders);
        handler = std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine), &engine.callbacks, &host);
        // Token 0 and priority 3 are the values that StartsClean expects to find again.
        transfer = std::make_shared<TestTransfer>(&engine, nullptr, "http://127.0.0.1/x", 0, 3, handler);
    }

    // Members are destroyed in reverse order. The handler and the transfer keep pointers to the
    // engine and the host, so these two must stay declared first.
    StubEngine engine;
    Host host;
    ClientCallbackHandlerPtr handler;
    std::shared_ptr<TestTransfer> transfer;
};

}  // namespace

TEST_F(TransferTest, StartsClean) {
    EXPECT_FALSE(transfer->isCancelled());
    EXPECT_FALSE(transfer->isPaused());
    EXPECT_FALSE(transfer->isRequeueRequested());
    EXPECT_FALSE(transfer->getError());
    EXPECT_EQ(0u, transfer->getToken());
    EXPECT_EQ(3, transfer->getPriority());
    EXPECT_FALSE(transfer->isSerial());
    EXPECT_FALSE(transfer->hasRange());
    EXPECT_EQ(0u, transfer->getRange().offset);
    EXPECT_EQ(0u, transfer->getRange().length);
    EXPECT_EQ(nullptr, transfer->getMimeSourceFactory());
    EXPECT_EQ("http://127.0.0.1/x", transfer->getUrl());
}

TEST_F(TransferTest, HostCancelTooLateAnswers38AndChangesNothing) {
    auto gate = std::make_shared<Gate>();
    Work *work = new FakeWork(gate);
    // The transfer owns the work from here on and deletes it on removal or in its destructor. That
    // is why the tests create works with new and do not delete them.
    transfer->addActiveWork(work);
    transfer->cancellable.store(false);
    // When the transfer says it can no longer be cancelled, the refusal must come before any
    // change: no cancelled mark, and the active work runs on.
    EXPECT_EQ(ORVI_CANCEL_REFUSED, transfer->cancel(false));
    EXPECT_FALSE(transfer->isCancelled());
    EXPECT_FALSE(static_cast<FakeWork *>(work)->wasCancelled());
}

TEST_F(TransferTest, HostCancelCancelsEveryActiveWorkThenAnswers5) {
    auto gate = std::make_shared<Gate>();
    FakeWork *a = new FakeWork(gate);
    FakeWork *b = new FakeWork(gate);
    transfer->addActiveWork(a);
    transfer->addActiveWork(b);
    EXPECT_EQ(ORVI_SUCCESS, transfer->cancel(false));
    EXPECT_TRUE(transfer->isCancelled());
    EXPECT_TRUE(a->wasCancelled());
    EXPECT_TRUE(b->wasCancelled());
    // The first cancel was accepted and reached both works. A repeated one gets its own answer
    // instead of a second success.
    EXPECT_EQ(ORVI_CANCELLED, transfer->cancel(false));
    EXPECT_FALSE(transfer->wasCancelledDueToError());
}

TEST_F(TransferTest, FirstErrorWinsAndCancelsOnceDueToError) {
    FakeWork *work = new FakeWork(std::make_shared<Gate>());
    transfer->addActiveWork(work);
    // Set to false to show that an error cancels regardless: the refusal applies to the host's
    // cancel, not to the transfer's own.
    transfer->cancellable.store(false);
    transfer->setError(createOrviError(ORVI_NETWORK_ERROR, "first"));
    EXPECT_TRUE(transfer->isCancelled());
    EXPECT_TRUE(work->wasCancelled());
    EXPECT_TRUE(transfer->wasCancelledDueToError());
    EXPECT_EQ(0, transfer->cancellableAsked.load()) << "a cancel due to an error is never too late";

    // The transfer is already failed and cancelled. The later error must not replace the code or
    // the message, because the first one is the cause and the rest usually follow from it.
    transfer->setError(createOrviError(ORVI_TIMEOUT, "second"));
    ASSERT_TRUE(transfer->getError());
    EXPECT_EQ(ORVI_NETWORK_ERROR, transfer->getError()->code);
    EXPECT_EQ("first", transfer->getError()->message);
}

TEST_F(TransferTest, HostCancelAfterAnErrorIsNotAskedWhetherCancellable) {
    transfer->cancellable.store(false);
    transfer->setError(createOrviError(ORVI_NETWORK_ERROR, "boom"));
    // Taken after the error and before the host's cancel, so the comparison covers that one call.
    const int asked = transfer->cancellableAsked.load();
    transfer->cancel(false);
    EXPECT_EQ(asked, transfer->cancellableAsked.load());
}

// A pause returns true when it is the first since clearPause. The requeue mark survives only while
// every pause since then asked for it: true then true keeps it, true then false drops it, and
// false then true does not bring it back.
TEST_F(TransferTest, PauseMarks) {
    struct Step {
        bool requeue;
        bool expectedResult;
        bool expectedRequeue;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"first pause sets the marks", {{false, true, false}}},
        {"first pause with requeue", {{true, true, true}}},
        {"a retry's requeue does not undo a host pause", {{false, true, false}, {true, false, false}}},
        {"a host pause after a retry's pause parks it", {{true, true, true}, {false, false, false}}},
        {"repeated requeue pauses keep requeue", {{true, true, true}, {true, false, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one transfer, so the marks of the previous case have to be cleared
        // before the first step; otherwise its pause would return false.
        transfer->clearPause();
        EXPECT_FALSE(transfer->isPaused());
        EXPECT_FALSE(transfer->isRequeueRequested());
        for (const Step &s : c.steps) {
            EXPECT_EQ(s.expectedResult, transfer->pause(s.requeue));
            EXPECT_TRUE(transfer->isPaused());
            EXPECT_EQ(s.expectedRequeue, transfer->isRequeueRequested());
        }
    }
}

TEST_F(TransferTest, RequestHeadersAreFilteredAndFetchedOnce) {
    // The names come in mixed letter case on purpose: the content type and the host's own
    // Accept-Encoding must be recognised in any spelling.
    host.headers = {{"content-type", "text/plain"}, {"X-One", "1"}, {"ACCEPT-ENCODING", "identity"},
                    {"Content-MD5", "abc="}};
    transfer->setGzipWanted(true);
    // Checked before the headers are fetched: at this point just the wish for gzip counts. Once
    // the host's list is known, its own Accept-Encoding overrules that wish.
    EXPECT_TRUE(transfer->shouldRequestGzip());
    const HeaderList headers = transfer->getRequestHeaders();
    ASSERT_EQ(4u, headers.size()) << "every header stays (no adapter takes the digest)";
    EXPECT_EQ("content-type", headers[0].first);
    EXPECT_EQ("X-One", headers[1].first);
    EXPECT_EQ("text/plain", transfer->getContentType());
    EXPECT_FALSE(transfer->shouldRequestGzip()) << "the host sent its own Accept-Encoding";
    // The result does not matter here; the second call has to use the stored list, so the host's
    // callback count stays at 1.
    transfer->getRequestHeaders();
    EXPECT_EQ(1, host.headerCalls.load());
}

TEST_F(TransferTest, AdapterIsCreatedOnceAfterTheHeadersWereFetched) {
    host.headers = {{"Content-MD5", "abc="}};
    // Fetches the host's headers by itself, as the count of 1 below shows before the test has
    // asked for any.
    transfer->initMimeSourceFactory(ORVI_SERVER_TYPE_DEFAULT);
    MimeSourceFactory *adapter = transfer->getMimeSourceFactory();
    ASSERT_NE(nullptr, adapter);
    EXPECT_EQ(1, host.headerCalls.load());
    EXPECT_EQ(1u, transfer->getRequestHeaders().size()) << "fetched before the adapter existed";
    // A second call with another server type changes nothing. The adapter may already hold state
    // of the upload, and the pointer handed out above must stay valid.
    transfer->initMimeSourceFactory(ORVI_SERVER_TYPE_S3_MULTIPART);
    EXPECT_EQ(adapter, transfer->getMimeSourceFactory());
}

// The stored range is fitted to the total. Offset 200 without a length and a total of 1000 leaves
// 800; a length of 5000 is cut to 1000. An offset of 2000 beyond the total gives length 0 and not
// a wrapped unsigned difference. A total of 0 leaves the range as it was.
TEST_F(TransferTest, SetContentLengthFitsTheRange) {
    struct Case {
        uint64_t offset, length, total;
        uint64_t expectedOffset, expectedLength;
    };
    const Case cases[] = {
        {0, 0, 1000, 0, 1000},     {200, 0, 1000, 200, 800}, {0, 5000, 1000, 0, 1000},
        {100, 300, 1000, 100, 300}, {100, 300, 0, 100, 300},  {0, 0, 0, 0, 0},
        {2000, 0, 1000, 2000, 0},  {2000, 10, 1000, 2000, 0},  // a total below the offset leaves nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "," << c.length << " total " << c.total);
        // setContentLength changes the stored range, so each case needs a transfer of its own.
        auto t = std::make_shared<TestTransfer>(&engine, nullptr, "u", 0, 0, handler);
        t->setRange(OrviRange(c.offset, c.length));
        // Either value makes it a range: an offset with length 0 stands for everything from there
        // to the end.
        EXPECT_EQ(c.offset != 0 || c.length != 0, t->hasRange());
        t->setContentLength(c.total);
        EXPECT_TRUE(t->isContentLengthKnown());
        EXPECT_EQ(c.expectedOffset, t->getRange().offset);
        EXPECT_EQ(c.expectedLength, t->getRange().length);
    }
}

TEST_F(TransferTest, RespondedCountAndActiveWorks) {
    FakeWork *a = new FakeWork();
    FakeWork *b = new FakeWork();
    // Taken after both works exist, so a single removal must show as one less than this number.
    const int live = FakeWork::liveCount();
    transfer->addActiveWork(a);
    transfer->addActiveWork(b);
    EXPECT_EQ(2u, transfer->getActiveWorkCount());
    EXPECT_FALSE(transfer->allActiveWorksResponded());
    // One response of two, so not all have answered. The status comes back unchanged; the call is
    // made here for its side effect of counting.
    EXPECT_EQ(206, transfer->filterHttpStatus(206));
    EXPECT_FALSE(transfer->allActiveWorksResponded());
    transfer->filterHttpStatus(200);
    EXPECT_TRUE(transfer->allActiveWorksResponded());
    EXPECT_EQ(2u, transfer->getRespondedWorkCount());

    // Removing a work takes one response with it, so both counts fall from 2 to 1 and stay
    // comparable.
    transfer->removeActiveWork(a);
    EXPECT_EQ(1u, transfer->getRespondedWorkCount());
    EXPECT_EQ(1u, transfer->getActiveWorkCount());
    EXPECT_EQ(live - 1, FakeWork::liveCount()) << "removal deletes the work";
    // A null work is ignored and must not lower either count.
    transfer->removeActiveWork(nullptr);
    EXPECT_EQ(1u, transfer->getActiveWorkCount());

    // A work that never responded still lowers a non-zero count.
    FakeWork *c = new FakeWork();
    transfer->addActiveWork(c);
    // The responded count is a plain number that is not tied to a particular work. Removing this
    // one therefore takes it from 1 to 0.
    transfer->removeActiveWork(c);
    EXPECT_EQ(0u, transfer->getRespondedWorkCount());
    // The count is 0 already and must stop there; as an unsigned value it would otherwise wrap to
    // a huge number.
    transfer->removeActiveWork(b);
    EXPECT_EQ(0u, transfer->getRespondedWorkCount());
    EXPECT_EQ(0u, transfer->getActiveWorkCount());
}

TEST_F(TransferTest, DestructionDeletesWorksStillActive) {
    const int live = FakeWork::liveCount();
    transfer->addActiveWork(new FakeWork());
    transfer->addActiveWork(new FakeWork());
    EXPECT_EQ(live + 2, FakeWork::liveCount());
    // Drops the test's only reference. The destructor must delete both works, which brings the
    // live count back to its value at the start.
    transfer.reset();
    EXPECT_EQ(live, FakeWork::liveCount());
}

TEST_F(TransferTest, ResponseHeadersGoToEachHookThenToTheHostUnlessIntermediate) {
    const HeaderList headers{{"A", "1"}, {"B", "2"}};
    transfer->intermediate.store(true);
    // An intermediate response still passes through the hook, once per header, but the host hears
    // nothing of it.
    transfer->processResponseHeaders(nullptr, headers, false);
    EXPECT_EQ(2u, transfer->seenHeaders.size());
    EXPECT_EQ(0, host.responseHeaderCalls.load());
    transfer->intermediate.store(false);
    transfer->processResponseHeaders(nullptr, headers, false);
    EXPECT_EQ(4u, transfer->seenHeaders.size());
    // The host gets the list in one call, not one call per header, while the hook has now seen 4
    // headers over both responses.
    EXPECT_EQ(1, host.responseHeaderCalls.load());
}

TEST_F(TransferTest, ProxyCredentials) {
    std::map<std::string, std::string> credentials;
    transfer->getProxyCredentials(credentials);
    EXPECT_TRUE(credentials.empty());
    EXPECT_FALSE(transfer->hasProxyCredentials());
    engine.proxy.setCredentials("user", "secret");
    // Storing the credentials and switching them on are separate calls. The map then holds the
    // user name as key and the password as value.
    engine.proxy.setUseCredentials(true);
    transfer->getProxyCredentials(credentials);
    ASSERT_EQ(1u, credentials.size());
    EXPECT_EQ("secret", credentials["user"]);
    EXPECT_TRUE(transfer->hasProxyCredentials());
}

TEST_F(TransferTest, KeepAliveFollowsTheConfiguration) {
    engine.config.keepAlive = 0;
    EXPECT_FALSE(transfer->isKeepAliveEnabled());
    // The setting is changed on a transfer that already exists, so it must be looked up in the
    // engine's configuration at each call and not remembered from construction.
    engine.config.keepAlive = 1;
    EXPECT_TRUE(transfer->isKeepAliveEnabled());
}

class TransferFileTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvi-transfer-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        path = folder + "/out.bin";
    }
    void TearDown() override {
        // The file goes first, because rmdir removes nothing but an empty folder. A file the
        // transfer has already deleted is no problem, as the result is ignored.
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
    // Reads the file in binary mode, byte for byte. A missing file gives an empty string, which
    // then fails the comparison in the test.
    std::string read() {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string folder, path;
};

// /dev/full: every write fails with a full disk. Only opened, never named as a transfer's output.
bool fullDeviceAvailable() {
    struct stat st;
    // The name alone is not enough: an ordinary file of that name would accept the write, and the
    // test would fail for the wrong reason.
    return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

TEST_F(TransferFileTest, WritesBlocksAtTheirOffsets) {
    transfer->setFilePath(path);
    auto stream = std::make_shared<PlatformFileOStream>(path, 1);
    // The later block is written first, as happens with parts that finish out of order. Each block
    // has to land at its own offset, not at the current end of the file.
    transfer->writeOutputData(3, "def", 3, stream);
    transfer->writeOutputData(0, "abc", 3, stream);
    // The test's hold on the stream ends before the file is read back.
    stream.reset();
    EXPECT_EQ("abcdef", read());
    EXPECT_FALSE(transfer->getError());
}

TEST_F(TransferFileTest, FullDiskBecomesTheErrorAndLaterBlocksAreSkipped) {
    if (!fullDeviceAvailable()) GTEST_SKIP() << "/dev/full is missing (or not a device) on this machine";
    // The transfer's output is a file of this test's folder (a failed transfer may remove it); only the
    // stream it writes through is on the device.
    transfer->setFilePath(path);
    auto stream = std::make_shared<PlatformFileOStream>("/dev/full", 2);
    ASSERT_NE(INVALID_HANDLE_VALUE, stream->handle);
    transfer->writeOutputData(0, "abc", 3, stream);
    OrviErrorPtr error = transfer->getError();
    ASSERT_TRUE(error);
    EXPECT_EQ(ORVI_INSUFFICIENT_DISK_SPACE, error->code);
    // Compares just the start of the message, and it must name the transfer's own output path, not
    // the device the stream was opened on.
    EXPECT_EQ(0u, error->message.find("Unable to write to file: " + path)) << error->message;
    EXPECT_TRUE(transfer->isCancelled());

    transfer->writeOutputData(3, "def", 3, stream);
    // Compares the pointers: the error object is still the same one, so the second block neither
    // replaced it nor made a new one.
    EXPECT_EQ(error, transfer->getError()) << "no second error";
}

TEST_F(TransferFileTest, MissingStreamIsAnErrorNotACrash) {
    transfer->setFilePath(path);
    // Without a stream the transfer has nowhere to write. It must report this like any failed
    // write and not use the null pointer.
    transfer->writeOutputData(0, "abc", 3, nullptr);
    ASSERT_TRUE(transfer->getError());
    EXPECT_EQ(0u, transfer->getError()->message.find("Unable to write to file: " + path));
}

// Two threads set errors and two cancel as the host does, all on the same transfer. The 50 rounds
// give the threads many chances to interleave differently, and each starts with a fresh transfer.
TEST_F(TransferTest, ConcurrentErrorsAndCancelsStoreOneAndAcceptOne) {
    for (int round = 0; round < 50; ++round) {
        auto t = std::make_shared<TestTransfer>(&engine, nullptr, "u", 0, 0,
                                                std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine),
                                                                                        &engine.callbacks, &host));
        FakeWork *work = new FakeWork(std::make_shared<Gate>());
        t->addActiveWork(work);
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                // Threads 0 and 2 set an error, threads 1 and 3 cancel.
                if (i % 2 == 0) {
                    t->setError(createOrviError(ORVI_NETWORK_ERROR, std::to_string(i)));
                } else if (t->cancel(false) == ORVI_SUCCESS) {
                    accepted.fetch_add(1);
                }
                // The results are unused; the calls read the shared state while the other threads
                // are changing it.
                t->isPaused();
                t->getActiveWorkCount();
            });
        }
        for (auto &th : threads) th.join();
        ASSERT_TRUE(t->getError());
        EXPECT_TRUE(t->isCancelled());
        // The pointer is still valid: the transfer owns the work, and nothing removed it from the
        // active list.
        EXPECT_TRUE(work->wasCancelled());
        // Exactly one host cancel is accepted: the first, or the one that turns an error's cancel
        // into a plain one; the other finds the transfer cancelled already.
        EXPECT_EQ(accepted.load(), 1);
    }
}

TEST_F(TransferTest, HostDigestStaysOffPartsOfMultipartAdapters) {
    struct Case {
        int serverType;
        // Content-MD5 sent by: initial, part, finalisation, whole body
        bool initial, part, finalisation, whole;
    } cases[] = {
        {ORVI_SERVER_TYPE_DEFAULT, true, true, true, true},
        {ORVI_SERVER_TYPE_S3_MULTIPART, true, false, true, true},
        // The sync-service adapter took the digest and sends it on its initial and finalisation
        // requests itself.
        {ORVI_SERVER_TYPE_SYNC_SERVICE, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serverType);
        // The name is in lower case, so the filter must recognise it in any spelling. The list is
        // set before the transfer is built, as the adapter's creation already fetches it.
        host.headers = {{"X-One", "1"}, {"content-md5", "WHOLEFILE=="}};
        auto h = std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine), &engine.callbacks, &host);
        TestTransfer t(&engine, nullptr, "http://127.0.0.1/x", 0, 3, h);
        // Comes before the headers are asked for, since the adapter's kind decides which requests
        // may carry the digest. A digest of the whole file would be wrong on a single part.
        t.initMimeSourceFactory(c.serverType);
        // Also checks that the unrelated header stays first for each request type, so the filter
        // removes the digest and nothing else.
        auto has = [&t](int type) {
            const HeaderList headers = t.getRequestHeadersFor(type);
            EXPECT_EQ("X-One", headers.at(0).first);
            return std::any_of(headers.begin(), headers.end(),
                               [](const HeaderPair &p) { return p.first == "content-md5"; });
        };
        EXPECT_EQ(c.initial, has(ORVI_CHUNK_TYPE_INITIALISATION));
        EXPECT_EQ(c.part, has(ORVI_CHUNK_TYPE_CHUNK));
        EXPECT_EQ(c.finalisation, has(ORVI_CHUNK_TYPE_FINALISATION));
        EXPECT_EQ(c.whole, has(ORVI_CHUNK_TYPE_WHOLE_BODY));
        if (c.serverType == ORVI_SERVER_TYPE_SYNC_SERVICE) {
            HeaderList adapterHeaders;
            // The digest that vanished from the host's list must turn up here, with its value
            // unchanged, among the adapter's own headers.
            t.getMimeSourceFactory()->getChunkHeaders(ORVI_CHUNK_TYPE_FINALISATION, "", "http://h/", 0, adapterHeaders);
            EXPECT_EQ((HeaderList{{"Content-MD5", "WHOLEFILE=="}}), adapterHeaders);
        }
    }
}
