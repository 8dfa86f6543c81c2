// ctest-label: concurrency
// The connection pool and the shared session: entries are shared while alive, replaced once released,
// keyed by the host text exactly and the port; a server that cannot be connected gives an entry without
// a handle that is shared like any other.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>

#include "ConnectionPool.h"
#include "PoolEntry.h"
#include "SharedConnection.h"
#include "winhttp.h"

namespace {

TEST(ConnectionPool, KeysAreTheHostTextAndThePort) {
    EXPECT_EQ("example.com:80", ConnectionPool::makeKey("example.com", 80));
    EXPECT_EQ("Example.COM:443", ConnectionPool::makeKey("Example.COM", 443));
    EXPECT_EQ("::1:8080", ConnectionPool::makeKey("::1", 8080));
}

TEST(ConnectionPool, EntriesAreSharedWhileAlive) {
    SharedConnection shared;
    ASSERT_NE(nullptr, shared.getSession());
    auto first = shared.getPoolEntry("127.0.0.1", 8080);
    auto second = shared.getPoolEntry("127.0.0.1", 8080);
    ASSERT_NE(nullptr, first->getConnection());
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->getConnection(), second->getConnection());
    EXPECT_EQ("127.0.0.1:8080", first->getKey());
    EXPECT_EQ(1u, shared.getPool()->size());
}

TEST(ConnectionPool, DifferentPortsAndLetterCasesGetDifferentEntries) {
    SharedConnection shared;
    auto a = shared.getPoolEntry("example.test", 80);
    auto b = shared.getPoolEntry("example.test", 443);
    auto c = shared.getPoolEntry("EXAMPLE.test", 80);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_NE(a->getConnection(), c->getConnection());
    EXPECT_EQ(3u, shared.getPool()->size());
}

TEST(ConnectionPool, AReleasedEntryIsReplacedByANewConnection) {
    SharedConnection shared;
    std::weak_ptr<PoolEntry> old;
    {
        auto entry = shared.getPoolEntry("127.0.0.1", 9000);
        old = entry;
    }
    EXPECT_TRUE(old.expired());  // the pool holds it weakly
    EXPECT_EQ(1u, shared.getPool()->size());  // the expired element stays until its key is asked again
    auto fresh = shared.getPoolEntry("127.0.0.1", 9000);
    ASSERT_NE(nullptr, fresh->getConnection());
    EXPECT_EQ(1u, shared.getPool()->size());
}

TEST(ConnectionPool, ReleasingAnEntryClosesItsConnection) {
#if defined(ORVI_TEST_HOOKS)
    SharedConnection shared;
    const size_t before = OrviWinHttpTestLiveHandles();
    {
        auto entry = shared.getPoolEntry("127.0.0.1", 9001);
        EXPECT_EQ(before + 1, OrviWinHttpTestLiveHandles());
    }
    EXPECT_EQ(before, OrviWinHttpTestLiveHandles());
#else
    GTEST_SKIP() << "needs the test hooks";
#endif
}

TEST(ConnectionPool, AFailedConnectGivesASharedEntryWithoutHandle) {
    ConnectionPool pool(nullptr);  // no session: every connect fails
    auto first = pool.getPoolEntry("127.0.0.1", 80);
    EXPECT_EQ(nullptr, first->getConnection());
    auto second = pool.getPoolEntry("127.0.0.1", 80);
    EXPECT_EQ(first.get(), second.get());  // no new attempt while the failing entry is alive
    std::weak_ptr<PoolEntry> gone = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(nullptr, pool.getPoolEntry("127.0.0.1", 80)->getConnection());
}

TEST(ConnectionPool, APortAbove65535Throws) {
    SharedConnection shared;
    EXPECT_THROW(shared.getPoolEntry("127.0.0.1", 65536), boost::numeric::positive_overflow);
    EXPECT_NE(nullptr, shared.getPoolEntry("127.0.0.1", 65535)->getConnection());
}

TEST(ConnectionPool, OpenRequestUsesTheEntryConnection) {
    SharedConnection shared;
    auto entry = shared.getPoolEntry("127.0.0.1", 80);
    HINTERNET request = entry->openRequest("/path?q=1", "GET", 0);
    ASSERT_NE(nullptr, request);
    EXPECT_TRUE(WinHttpCloseHandle(request));
    ConnectionPool broken(nullptr);
    EXPECT_EQ(nullptr, broken.getPoolEntry("h", 1)->openRequest("/", "GET", 0));
}

TEST(ConnectionPool, ConcurrentRequestsToANewServerShareOneEntry) {
    SharedConnection shared;
    const int threads = 16;
    std::vector<std::shared_ptr<PoolEntry>> entries(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            entries[i] = shared.getPoolEntry("concurrent.test", 8443);
            HINTERNET request = entries[i]->openRequest("/", "GET", WINHTTP_FLAG_SECURE);
            if (request) WinHttpCloseHandle(request);
        });
    }
    go = true;
    for (auto &t : workers) t.join();
    std::set<PoolEntry *> distinct;
    for (auto &e : entries) distinct.insert(e.get());
    EXPECT_EQ(1u, distinct.size());
}

TEST(ConnectionPool, EntriesOutliveTheSharedConnection) {
#if defined(ORVI_TEST_HOOKS)
    const size_t before = OrviWinHttpTestLiveHandles();
    std::shared_ptr<PoolEntry> kept;
    {
        SharedConnection shared;
        kept = shared.getPoolEntry("127.0.0.1", 80);
    }
    // The pool and session are gone; the entry is still whole, its connection still open, and it
    // closes that handle when released: no handle outlives the last user.
    EXPECT_EQ("127.0.0.1:80", kept->getKey());
    ASSERT_NE(nullptr, kept->getConnection());
    EXPECT_GT(OrviWinHttpTestLiveHandles(), before);
    HINTERNET request = kept->openRequest("/", "GET", 0);
    ASSERT_NE(nullptr, request) << "the connection must stay usable after its pool went";
    EXPECT_TRUE(WinHttpCloseHandle(request));
    kept.reset();
    EXPECT_EQ(before, OrviWinHttpTestLiveHandles());
#else
    GTEST_SKIP() << "needs the test hooks";
#endif
}

}  // namespace
