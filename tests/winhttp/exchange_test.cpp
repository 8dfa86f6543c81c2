// ctest-label: concurrency
// The asynchronous exchange: notification order per verb, body framing, interim responses, header queries,
// request heads as the server sees them.
#include <gtest/gtest.h>
#include <vector>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// Runs complete exchanges against a local server and compares three views of them: the order of
// notifications, the bytes and headers the client received, and the request as the server recorded
// it. Blocks, read size, added headers and the onEvent hook are set on an Exchange before run(),
// which returns once the request is over. Whatever needs a live request handle after the send is
// therefore done inside onEvent. The tests of refused headers and wrong states also call WinHTTP
// directly on a request that has not been sent.
constexpr DWORD SEND = WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE;
constexpr DWORD WRITE = WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE;
constexpr DWORD HEADERS = WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE;
constexpr DWORD READ = WINHTTP_CALLBACK_STATUS_READ_COMPLETE;
constexpr DWORD CLOSING = WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
constexpr DWORD ERR = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = openSession();
    // A fatal failure here keeps the test body from running with a null session.
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
  TestServer server;
};

// Drops READ_COMPLETE events with bytes so orders can be compared independent of read sizes.
std::vector<DWORD> shape(const std::vector<Event> &events) {
  std::vector<DWORD> out;
  for (const auto &e : events) {
    // The 13 bytes of "answer to GET" may come in one read or several. SEND, HEADERS, READ(13),
    // READ(0), CLOSING and any finer split both become SEND, HEADERS, READ, CLOSING; the zero read
    // stays because it marks the end.
    if (e.status == READ && e.value != 0) continue;
    out.push_back(e.status);
  }
  return out;
}

TEST_F(ExchangeTest, NotificationOrderPerVerb) {
  // Echoing the verb ties each answer to its request. For HEAD the text must not reach the client,
  // yet the closing zero read is still expected.
  server.setDefault([](const RecordedRequest &req) { return Response::text(200, "answer to " + req.method); });
  struct Case {
    const char *verb;
    std::vector<std::string> blocks;
    std::vector<DWORD> expected;
    std::string body;
  } cases[] = {
      {"GET", {}, {SEND, HEADERS, READ, CLOSING}, "answer to GET"},
      {"HEAD", {}, {SEND, HEADERS, READ, CLOSING}, ""},
      {"PUT", {"abc", "defg", "h"}, {SEND, WRITE, WRITE, WRITE, HEADERS, READ, CLOSING}, "answer to PUT"},
      {"POST", {"x=1"}, {SEND, WRITE, HEADERS, READ, CLOSING}, "answer to POST"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.verb);
    Exchange ex(session, server.url("/v"), c.verb);
    ex.blocks = c.blocks;
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(shape(ex.events()), c.expected);
    EXPECT_EQ(ex.body(), c.body);
    EXPECT_EQ(ex.httpStatus(), 200u);
    EXPECT_FALSE(ex.afterClosing());
    auto events = ex.events();
    // One WRITE_COMPLETE per block, carrying that block's size; the last READ_COMPLETE has 0 bytes.
    size_t w = 0;
    for (const auto &e : events)
      if (e.status == WRITE) {
        // `w` walks the blocks in step with the notifications: for PUT the values must be 3, 4 and
        // 1.
        EXPECT_EQ(e.value, c.blocks[w++].size());
      }
    EXPECT_EQ(w, c.blocks.size());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].status, READ);
    EXPECT_EQ(events[events.size() - 2].value, 0u);
    // HANDLE_CLOSING carries the context given to WinHttpSendRequest.
    EXPECT_EQ(events.back().context, reinterpret_cast<DWORD_PTR>(&ex));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Requests are recorded in table order, so index 2 is PUT. Its three blocks arrive as one body
  // of 3 + 4 + 1 = 8 bytes, matching the announced length.
  EXPECT_EQ(reqs[2].body, "abcdefgh");
  EXPECT_EQ(reqs[2].header("Content-Length"), "8");
  EXPECT_EQ(reqs[3].body, "x=1");
  EXPECT_EQ(reqs[0].header("Content-Length"), "");
  EXPECT_EQ(reqs[0].header("User-Agent"), "orvi-test/1.0");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(ExchangeTest, NoBodyFor204And304AndInterimResponsesSkipped) {
  server.route("/204", [](const RecordedRequest &) { return Response::text(204, ""); });
  server.route("/304", [](const RecordedRequest &) {
    Response r = Response::text(304, "");
    r.headers.push_back({"ETag", "\"x\""});
    return r;
  });
  server.route("/interim", [](const RecordedRequest &) {
    Response r = Response::text(200, "after interim");
    // Both interim heads come before the final 200. The client must see HEADERS_AVAILABLE once and
    // only for the last, so neither 100 nor 102 may show up as the status.
    r.interim = {100, 102};
    return r;
  });
  for (const char *path : {"/204", "/304"}) {
    SCOPED_TRACE(path);
    Exchange ex(session, server.url(path));
    ASSERT_TRUE(ex.run());
    EXPECT_EQ(shape(ex.events()), (std::vector<DWORD>{SEND, HEADERS, READ, CLOSING}));
    EXPECT_EQ(ex.bodyBytes(), 0u);
  }
  Exchange ex(session, server.url("/interim"));
  ASSERT_TRUE(ex.run());
  EXPECT_EQ(ex.httpStatus(), 200u);
  EXPECT_EQ(ex.body(), "after interim");
  EXPECT_EQ(ex.count(HEADERS), 1u);
}

TEST_F(ExchangeTest, BodyFramings) {
  std::string big(300000, 'q');
  // Letters repeat every 26 bytes, and neither 777 nor 1000 is a multiple of 26, so a chunk or a
  // full read that is lost, doubled or swapped changes the text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.route("/length", [&](const RecordedRequest &) { return Response::text(200, big); });
  server.route("/chunked", [&](const RecordedRequest &) {
    Response r = Response::text(200, big);
    r.framing = Response::Framing::Chunked;
    // Chunks smaller than the 1000-byte read make reads meet chunk borders at shifting places;
    // 300000 bytes give 386 full chunks and one of 78.
    r.chunkSize = 777;
    return r;
  });
  server.route("/close", [&](const RecordedRequest &) {
    Response r = Response::text(200, big);
    r.framing = Response::Framing::Close;
    return r;
  });
  server.route("/gzip", [&](const RecordedRequest &) {
    Response r = Response::text(200, big);
    r.gzip = true;
    return r;
  });
  for (const char *path : {"/length", "/chunked", "/close"}) {
    SCOPED_TRACE(path);
    Exchange ex(session, server.url(path));
    ex.readSize = 1000;
    ASSERT_TRUE(ex.run());
    EXPECT_TRUE(ex.errors().empty());
    EXPECT_EQ(ex.body(), big);
    for (const auto &e : ex.events())
      if (e.status == READ) {
        // Only an upper bound, as a read may complete with less than it asked for.
        EXPECT_LE(e.value, 1000u);
      }
  }
  // No automatic decompression: the bytes are those on the wire.
  Exchange gz(session, server.url("/gzip"));
  ASSERT_TRUE(gz.run());
  EXPECT_LT(gz.body().size(), big.size());
  ASSERT_GE(gz.body().size(), 2u);
  // 1f 8b are the two bytes that open a gzip stream, so the body is still compressed.
  EXPECT_EQ(static_cast<unsigned char>(gz.body()[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz.body()[1]), 0x8b);
}

TEST_F(ExchangeTest, HeaderQueries) {
  server.route("/h", [](const RecordedRequest &) {
    Response r = Response::text(201, "made");
    r.reason = "Created Here";
    r.headers.push_back({"X-One", "1"});
    r.headers.push_back({"X-Two", "two words"});
    return r;
  });
  Exchange ex(session, server.url("/h"));
  std::string raw, rawNul, text, version, sizeError, custom;
  DWORD number = 0, sizeNeeded = 0;
  // The queries run inside the callback because the request handle is closed by the time run()
  // returns. Results go to locals and are compared there.
  ex.onEvent = [&](Exchange &x, const Event &e) {
    if (e.status != HEADERS) return;
    DWORD size = 0;
    SetLastError(0);
    // No buffer and size 0 ask for the size needed. It comes back in bytes with the terminator: 12
    // characters and a NUL make 13 × 2 = 26.
    EXPECT_FALSE(WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_TEXT, nullptr, nullptr, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    sizeNeeded = size;
    DWORD nsize = sizeof(number);
    EXPECT_TRUE(WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                    &number, &nsize, nullptr));
    text = x.queryText(WINHTTP_QUERY_STATUS_TEXT);
    version = x.queryText(WINHTTP_QUERY_VERSION);
    raw = x.queryText(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    // The NUL-separated form: read whole, since each line ends in a NUL.
    DWORD rs = 0;
    WinHttpQueryHeaders(x.request, WINHTTP_QUERY_RAW_HEADERS, nullptr, nullptr, &rs, nullptr);
    // `rs` is in bytes, so it is halved for the element count.
    std::vector<WCHAR> nul(rs / sizeof(WCHAR) + 1);
    EXPECT_TRUE(WinHttpQueryHeaders(x.request, WINHTTP_QUERY_RAW_HEADERS, nullptr, nul.data(), &rs, nullptr));
    // `rs` now holds the length written, without the final terminator. Copying by count keeps the
    // NULs between lines, where a C-string read would stop after the first.
    for (DWORD i = 0; i < rs / sizeof(WCHAR); ++i) rawNul.push_back(static_cast<char>(nul[i]));
    // The server sent "X-Two"; asking in lower case shows that names match regardless of case.
    custom = x.queryText(WINHTTP_QUERY_CUSTOM, u"x-two");
    DWORD s2 = 0;
    SetLastError(0);
    // A missing header must be told apart from a short buffer, though both calls pass no buffer
    // and size 0.
    EXPECT_FALSE(WinHttpQueryHeaders(x.request, WINHTTP_QUERY_CUSTOM, u"X-Missing", nullptr, &s2, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
  };
  ASSERT_TRUE(ex.run());
  EXPECT_EQ(number, 201u);
  EXPECT_EQ(text, "Created Here");
  EXPECT_EQ(sizeNeeded, (std::string("Created Here").size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(version, "HTTP/1.1");
  EXPECT_EQ(custom, "two words");
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(raw.rfind("HTTP/1.1 201 Created Here\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nX-One: 1\r\nX-Two: two words\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
  // Built by count, since a "\0" literal would turn into an empty string.
  const std::string nul(1, '\0');
  EXPECT_EQ(rawNul.rfind("HTTP/1.1 201 Created Here" + nul, 0), 0u);
  EXPECT_NE(rawNul.find(nul + "X-One: 1" + nul + "X-Two: two words" + nul), std::string::npos);
  // One NUL ends the last line and another ends the list.
  EXPECT_EQ(rawNul.substr(rawNul.size() - 2), nul + nul);
  EXPECT_EQ(std::string::npos, rawNul.find('\r'));
}

TEST_F(ExchangeTest, AddedHostAndContentLengthReplaceGenerated) {
  server.setDefault([](const RecordedRequest &) { return Response::text(200, "ok"); });
  // An added Content-Length announces a body above 4 GiB that the 32-bit total cannot; the head is checked
  // and the exchange closed after the first block.
  Exchange ex(session, server.url("/a"), "PUT");
  // 4294967301 is 2^32 + 5, so its low 32 bits equal the total of 5 given below. A length cut to
  // 32 bits, or taken from the total, would reach the server as 5 and fail the check.
  ex.headers = "Host: example.test\r\nX-Custom: v\r\nContent-Length: 4294967301";
  ex.blocks = {"12345"};
  ex.totalLength = 5;
  ex.onEvent = [](Exchange &x, const Event &e) {
    // The server would wait for the rest of the announced body and never answer, so closing here
    // is what ends the exchange.
    if (e.status == WRITE) x.close();
  };
  ASSERT_TRUE(ex.run());
  // Waits for the head alone, because this request's body never becomes complete.
  ASSERT_TRUE(server.waitForHeads(1, std::chrono::seconds(5)));
  auto heads = server.heads();
  EXPECT_EQ(heads[0].header("Host"), "example.test");
  EXPECT_EQ(heads[0].header("X-Custom"), "v");
  EXPECT_EQ(heads[0].header("Content-Length"), "4294967301");
  size_t lengths = 0, hosts = 0;
  for (const auto &h : heads[0].headers) {
    // Adds 1 for a match and 0 otherwise. The totals must be 1, or a generated line went out
    // beside the added one.
    lengths += h.first == "Content-Length";
    hosts += h.first == "Host";
  }
  EXPECT_EQ(lengths, 1u);
  EXPECT_EQ(hosts, 1u);
}

TEST_F(ExchangeTest, HeaderLinesWithCrLfOrNulRefused) {
  server.setDefault([](const RecordedRequest &) { return Response::text(200, "ok"); });
  Exchange bad(session, server.url("/b"));
  // A lone CR, a lone LF, a stray LF after a proper line end, and a line without a colon. The
  // length of -1 makes the call take the text up to its NUL.
  for (const char16_t *h : {u"X-A: 1\rX-B: 2", u"X-A: 1\nX-B: 2", u"X-A: a\r\n\nb", u"NoColon"}) {
    SetLastError(0);
    EXPECT_FALSE(WinHttpAddRequestHeaders(bad.request, h, static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
  }
  const char16_t withNul[] = u"X-A: 1\0X-B: 2";
  // 13 counts both six-character lines and the NUL between them. With -1 the text would end at
  // that NUL and look like a valid single header.
  EXPECT_FALSE(WinHttpAddRequestHeaders(bad.request, withNul, 13, WINHTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
  EXPECT_TRUE(WinHttpAddRequestHeaders(bad.request, u"X-A: 1\r\nX-B: 2\r\n", static_cast<DWORD>(-1),
                                       WINHTTP_ADDREQ_FLAG_ADD));
  // The same request is then sent: the refusals must leave it usable, with the later valid pair
  // arriving intact.
  ASSERT_TRUE(bad.run());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-A"), "1");
  EXPECT_EQ(reqs[0].header("X-B"), "2");
}

TEST_F(ExchangeTest, StateErrorsAndInvalidHandles) {
  server.setDefault([](const RecordedRequest &) { return Response::text(200, "ok"); });
  Exchange ex(session, server.url("/s"));
  char buf[16];
  SetLastError(0);
  // Nothing has been sent, so reading, receiving and querying are each refused for the state of
  // the handle, which is itself valid.
  EXPECT_FALSE(WinHttpReadData(ex.request, buf, sizeof(buf), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpReceiveResponse(ex.request, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  DWORD size = 0;
  EXPECT_FALSE(WinHttpQueryHeaders(ex.request, WINHTTP_QUERY_STATUS_CODE, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  ASSERT_TRUE(ex.run());
  // The exchange is over and its request closed, so from here the same value must count as an
  // invalid handle, even for a second close.
  HINTERNET closed = ex.request;
  SetLastError(0);
  EXPECT_FALSE(WinHttpReadData(closed, buf, sizeof(buf), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpCloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpCloseHandle(reinterpret_cast<HINTERNET>(0x1234)));
  // Reports failure by its own sentinel rather than null, since null can also mean that no
  // callback was set before.
  EXPECT_EQ(WinHttpSetStatusCallback(closed, nullptr, 0, 0), WINHTTP_INVALID_STATUS_CALLBACK);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The connection handle is still open but a session is required, hence the wrong-type error
  // instead of an invalid handle.
  EXPECT_FALSE(WinHttpConnect(ex.connect, u"h", 80, 0));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

}  // namespace
