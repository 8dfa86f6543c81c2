// ctest-label: concurrency
// The scripted test server itself, through the layer: ranges with 206/416, HEAD, generated and file bodies,
// recorded requests.
#include <gtest/gtest.h>

#include <fstream>

#include "Exchange.h"
#include "TestServer.h"

using namespace orvitest;

namespace {

// The scripted server is checked by fetching from it and comparing what arrives with values worked
// out in advance. Bodies follow a pattern that depends on the byte offset, so a slice taken from
// the wrong position fails even when its length is right. The same range table is run against a
// generated body and a file with identical content, and the request log is then checked with a
// HEAD request.
class TestServerTest : public ::testing::Test {
 protected:
  void SetUp() override { session = openSession(); }
  void TearDown() override { WinHttpCloseHandle(session); }
  HINTERNET session = nullptr;
  TestServer server;
};

// Builds the n bytes expected from the given offset of the full body; with n = 0 the result is
// empty.
std::string pattern(uint64_t offset, size_t n) {
  std::string s(n, '\0');
  fillPattern(offset, &s[0], n);
  return s;
}

TEST_F(TestServerTest, RangesOverGeneratedAndFileBodies) {
  TempDir dir;
  std::string path = dir.path() + "/data.bin";
  {
    // The inner scope closes the stream, so the content is flushed to disk before the server reads
    // the file.
    std::ofstream f(path, std::ios::binary);
    std::string content = pattern(0, 300000);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  server.route("/gen", [](const RecordedRequest &) { return Response::bytes(300000); });
  server.route("/file", [&](const RecordedRequest &) { return Response::file(path); });
  // With 300000 bytes the last offset is 299999. A suffix of 5 starts at 300000 - 5 = 299995, an
  // end past the body is cut to 299999, and a start at 300000 lies just beyond it and gives 416.
  struct Case {
    const char *range;
    DWORD status;
    uint64_t first, length;
    const char *contentRange;
  } cases[] = {
      {"", 200, 0, 300000, "<none>"},
      {"bytes=100-149", 206, 100, 50, "bytes 100-149/300000"},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=-5", 206, 299995, 5, "bytes 299995-299999/300000"},
      {"bytes=250000-999999", 206, 250000, 50000, "bytes 250000-299999/300000"},
      {"bytes=300000-", 416, 0, 0, "bytes */300000"},
  };
  for (const char *p : {"/gen", "/file"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(p) + " " + c.range);
      Exchange ex(session, server.url(p));
      // The empty entry sends no Range header at all, which makes it the plain 200 case.
      if (*c.range) ex.headers = std::string("Range: ") + c.range;
      std::string contentRange;
      ex.onEvent = [&](Exchange &x, const Event &e) {
        if (e.status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)
          contentRange = x.queryText(WINHTTP_QUERY_CONTENT_RANGE);
      };
      ASSERT_TRUE(ex.run());
      EXPECT_EQ(ex.httpStatus(), c.status);
      EXPECT_EQ(contentRange, c.contentRange);
      // For 416 the expected length is 0, so the body must be empty.
      EXPECT_EQ(ex.body(), pattern(c.first, static_cast<size_t>(c.length)));
    }
  }
}

TEST_F(TestServerTest, HeadAnnouncesLengthAndRecordsRequests) {
  server.route("/gen", [](const RecordedRequest &) { return Response::bytes(123456); });
  Exchange ex(session, server.url("/gen?x=1"), "HEAD");
  std::string length;
  ex.onEvent = [&](Exchange &x, const Event &e) {
    if (e.status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) length = x.queryText(WINHTTP_QUERY_CONTENT_LENGTH);
  };
  ASSERT_TRUE(ex.run());
  EXPECT_EQ(length, "123456");
  // HEAD announces the full 123456 bytes but none follow, and the client must finish without
  // waiting for them.
  EXPECT_EQ(ex.bodyBytes(), 0u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/gen?x=1");
  // The recorded target keeps the query string, while the path used for routing leaves it out.
  EXPECT_EQ(reqs[0].path(), "/gen");
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_FALSE(reqs[0].secure);
}

}  // namespace
