// ctest-label: concurrency
// Queue order and admission under the user and bulk policies, with fake providers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ActiveQueue.h"
#include "PriorityQueue.h"
#include "WorkQueue.h"

namespace {

// A provider whose token, priority and available work are plain fields, so a test can change them
// while it is queued. It hands out no work and never lowers its own count: being served changes
// nothing until the test sets available.
class FakeProvider : public WorkProvider {
public:
    FakeProvider(std::string name, unsigned token, int priority, unsigned available)
        : name(std::move(name)), token(token), priority(priority), available(available) {}

    Work *getNextWork() override { return nullptr; }
    bool onFinish(Work *) override { return false; }
    bool isFinished() override { return false; }
    // Records the flag for this provider and, if a log is attached, the name in a log shared
    // between providers, which shows the order of cancellation across them.
    int cancel(bool dueToError) override {
        cancels.push_back(dueToError);
        if (cancelLog) cancelLog->push_back(name);
        return 0;
    }
    bool pause(bool) override { return true; }
    bool isCancelled() override { return !cancels.empty(); }
    bool isPaused() override { return false; }
    void clearPause() override {}
    unsigned getAvailableWorkCount() override { return available; }
    unsigned getToken() override { return token; }
    void setToken(unsigned t) override { token = t; }
    bool isSerial() override { return false; }
    int getPriority() override { return priority; }
    bool isRequeueRequested() override { return false; }
    void invokeMonitorCallback(int, const void *, uint64_t) override {}

    std::string name;
    unsigned token;
    int priority;
    unsigned available;
    // One entry per cancel call, so comparing with {true} checks both the flag and that there was
    // exactly one call.
    std::vector<bool> cancels;
    // Not owned; a test that sets it must keep the vector alive for as long as cancel can be
    // called.
    std::vector<std::string> *cancelLog = nullptr;
};
typedef std::shared_ptr<FakeProvider> FakePtr;

FakePtr make(const std::string &name, unsigned token, int priority = 0, unsigned available = 1) {
    return std::make_shared<FakeProvider>(name, token, priority, available);
}

// The cast holds only because every provider queued in these tests is a FakeProvider.
std::string nameOf(const WorkProviderPtr &p) { return p ? static_cast<FakeProvider *>(p.get())->name : "-"; }

// The names of the next n providers the queue serves, "-" for none.
std::string serve(WorkQueue &queue, int n) {
    // Each call moves the queue on, so consecutive serve calls in a test continue from one another
    // and their order matters.
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (!out.empty()) out += ' ';
        out += nameOf(queue.getNextWorkProvider());
    }
    return out;
}

orvi_config configFor(uint32_t policy, uint32_t limit) {
    // Value initialization zeroes the fields not set below. Policy 0 is the user policy and 1 the
    // bulk policy.
    orvi_config config{};
    config.activeQueuePolicy = policy;
    config.maxActiveTransfers = limit;
    return config;
}

// With priorities 5, 9, 5, 9 the two nines leave first as p1 p3, then the fives as p0 p2. The
// INT32_MIN and INT32_MAX case would catch a comparison made by subtraction, which would overflow.
TEST(PriorityQueueTest, HigherPriorityFirstAndEqualPrioritiesInArrivalOrder) {
    struct Case {
        std::vector<int> priorities;  // in arrival order; names are p0, p1, ...
        std::string expected;
    } cases[] = {
        {{5, 9, 5, 9}, "p1 p3 p0 p2"},
        {{-1, 0, 0, -5}, "p1 p2 p0 p3"},
        {{3, 3, 3}, "p0 p1 p2"},
        {{INT32_MIN, INT32_MAX, 0}, "p1 p2 p0"},
    };
    for (const Case &c : cases) {
        PriorityQueueImpl queue;
        for (size_t i = 0; i < c.priorities.size(); ++i) {
            // Tokens must differ, because a push with a token already waiting is refused.
            queue.push(make("p" + std::to_string(i), static_cast<unsigned>(i + 1), c.priorities[i]));
        }
        std::string order;
        while (WorkProviderPtr p = queue.pop()) order += (order.empty() ? "" : " ") + nameOf(p);
        EXPECT_EQ(c.expected, order);
        EXPECT_TRUE(queue.isEmpty());
        EXPECT_EQ(0u, queue.getAvailableWorkCount());
    }
}

// Only the first push counts: the sum stays 3, and a2 and idle are refused although their higher
// priorities would have put them ahead of a.
TEST(PriorityQueueTest, RefusesAWaitingTokenAndProvidersWithoutWork) {
    PriorityQueueImpl queue;
    FakePtr a = make("a", 1, 0, 3);
    queue.push(a);
    queue.push(a);                     // same token again
    queue.push(make("a2", 1, 7, 5));   // another provider with a waiting token
    queue.push(make("idle", 2, 9, 0)); // no available work
    queue.push(nullptr);
    EXPECT_EQ(1u, queue.size());
    EXPECT_EQ(3u, queue.getAvailableWorkCount());
    EXPECT_EQ(a, queue.find(1));
    EXPECT_EQ(nullptr, queue.find(2));
}

// The sum is 3 + 4 = 7 after the pushes. Popping a subtracts its present count of 1, not the 3
// that was added, leaving 6; removing b takes 4 and leaves 2 on an empty queue. Code reading the
// sum can't treat zero as the test for emptiness.
TEST(PriorityQueueTest, AvailableSumAddsAtPushAndSubtractsTheCurrentCount) {
    PriorityQueueImpl queue;
    FakePtr a = make("a", 1, 5, 3), b = make("b", 2, 1, 4);
    queue.push(a);
    queue.push(b);
    EXPECT_EQ(7u, queue.getAvailableWorkCount());
    a->available = 1;  // counts change while waiting: the sum is an estimate
    EXPECT_EQ(a, queue.pop());
    EXPECT_EQ(6u, queue.getAvailableWorkCount());
    EXPECT_TRUE(queue.remove(b));
    EXPECT_EQ(2u, queue.getAvailableWorkCount());
    EXPECT_FALSE(queue.remove(b));
    EXPECT_FALSE(queue.remove(nullptr));
    EXPECT_EQ(nullptr, queue.pop());
}

TEST(PriorityQueueTest, AQueueDrainedAfterABurstServesTheNextOneInOrder) {
    // A burst large enough to grow the token index, drained by pops or by removals; the queue then
    // keeps order, uniqueness and its work count for the next arrivals.
    for (const bool byRemoval : {false, true}) {
        SCOPED_TRACE(byRemoval ? "drained by removals" : "drained by pops");
        PriorityQueueImpl queue;
        std::vector<FakePtr> burst;
        // All priorities are equal, so the pops below must follow arrival order. The counts don't
        // change while waiting, so the sum returns exactly to zero.
        for (unsigned i = 0; i < 1000; ++i) burst.push_back(make("b" + std::to_string(i), 100 + i, 0, 2));
        for (const FakePtr &p : burst) queue.push(p);
        EXPECT_EQ(1000u, queue.size());
        for (const FakePtr &p : burst) {
            if (byRemoval) {
                EXPECT_TRUE(queue.remove(p));
            } else {
                EXPECT_EQ(p, queue.pop());
            }
        }
        EXPECT_TRUE(queue.isEmpty());
        EXPECT_EQ(0u, queue.getAvailableWorkCount());
        EXPECT_EQ(nullptr, queue.find(100));
        // Arrival order differs from priority order here, so the pops show that sorting still
        // works after the drain. If "again" were accepted, its priority 9 would put it first.
        queue.push(make("low", 1, 1));
        queue.push(make("high", 2, 5));
        queue.push(make("again", 2, 9));  // a waiting token is refused
        queue.push(make("mid", 3, 3));
        EXPECT_EQ(3u, queue.size());
        EXPECT_EQ(3u, queue.getAvailableWorkCount());
        EXPECT_EQ("high", nameOf(queue.find(2)));
        EXPECT_EQ("high", nameOf(queue.pop()));
        EXPECT_EQ("mid", nameOf(queue.pop()));
        EXPECT_EQ("low", nameOf(queue.pop()));
        EXPECT_EQ(nullptr, queue.pop());
    }
}

// An unknown policy or a null config gives a null queue rather than a default one.
TEST(WorkQueueTest, FactoryBuildsOnlyTheTwoPolicies) {
    orvi_config user = configFor(0, 4), bulk = configFor(1, 4), other = configFor(2, 4);
    EXPECT_NE(nullptr, createWorkQueue(&user));
    EXPECT_NE(nullptr, createWorkQueue(&bulk));
    EXPECT_EQ(nullptr, createWorkQueue(&other));
    EXPECT_EQ(nullptr, createWorkQueue(nullptr));
}

TEST(WorkQueueTest, UserPolicyKeepsServingTheOldestAdmittedProviderWithWork) {
    orvi_config config = configFor(0, 2);
    std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
    FakePtr a = make("a", 1), b = make("b", 2), c = make("c", 3);
    queue->add(a);
    queue->add(b);
    queue->add(c);
    // Providers are admitted as they are needed, not when added: while a has work, the second
    // place stays free.
    EXPECT_EQ("a a a", serve(*queue, 3));  // a has work: nobody else is admitted
    a->available = 0;
    EXPECT_EQ("b b", serve(*queue, 2));    // b admitted into the free place
    b->available = 0;
    EXPECT_EQ("- -", serve(*queue, 2));    // both places taken, neither has work: c waits
    EXPECT_EQ(3u, queue->getWorkProviderCount());
    // Running out of work doesn't free a place, only removal does. That is why c could not be
    // served before this line.
    EXPECT_TRUE(queue->remove(a));
    EXPECT_EQ("c", serve(*queue, 1));      // a place came free
    // Having work again doesn't bring a removed provider back; it would have to be added again.
    a->available = 1;
    EXPECT_EQ(nullptr, queue->find(1));
    EXPECT_EQ(b, queue->find(2));
    EXPECT_EQ(c, queue->find(3));
    EXPECT_EQ(2u, queue->getWorkProviderCount());
}

// The three providers fit within the limit of four, so each pass serves each of them once, in
// arrival order.
TEST(WorkQueueTest, BulkPolicyServesAdmittedProvidersInTurn) {
    orvi_config config = configFor(1, 4);
    std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
    queue->add(make("A", 1));
    queue->add(make("B", 2));
    queue->add(make("C", 3));
    EXPECT_EQ("A B C A B C A B C", serve(*queue, 9));
}

// After A B A B the cursor is at the end of the pass. Both newcomers fit the limit of four and are
// served first, C then D; the members then stand as A D B C with the cursor on B, so the rest runs
// B C A D B C.
TEST(WorkQueueTest, BulkPolicyAdmitsNewcomersInABatchAtTheEndOfAPass) {
    orvi_config config = configFor(1, 4);
    std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
    queue->add(make("A", 1));
    queue->add(make("B", 2));
    EXPECT_EQ("A B A B", serve(*queue, 4));
    queue->add(make("C", 3));
    queue->add(make("D", 4));
    // C is appended and the new pass starts at the second member; D is inserted before the cursor.
    EXPECT_EQ("C D B C A D B C", serve(*queue, 8));
}

TEST(WorkQueueTest, BulkPolicyRespectsTheLimitAndSkipsProvidersWithoutWork) {
    orvi_config config = configFor(1, 2);
    std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
    FakePtr a = make("A", 1), b = make("B", 2), c = make("C", 3);
    queue->add(a);
    queue->add(b);
    queue->add(c);
    EXPECT_EQ("A B A B", serve(*queue, 4));
    // A member without work is skipped but keeps its place, so B is served twice in a row and C
    // still waits.
    a->available = 0;
    EXPECT_EQ("B B", serve(*queue, 2));
    b->available = 0;
    // With no work in either member the search must end with no provider instead of circling on.
    EXPECT_EQ("- -", serve(*queue, 2));
    EXPECT_TRUE(queue->remove(a));
    EXPECT_EQ("C", serve(*queue, 1));
}

TEST(WorkQueueTest, BulkPolicyRemovingTheCursorMemberMovesTheCursorOn) {
    orvi_config config = configFor(1, 4);
    std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
    FakePtr a = make("A", 1), b = make("B", 2), c = make("C", 3);
    queue->add(a);
    queue->add(b);
    queue->add(c);
    EXPECT_EQ("A B C A", serve(*queue, 4));  // the cursor stands on B
    // Removing the member under the cursor must leave the cursor on its successor C. Serving A
    // next would mean that C had lost its turn.
    EXPECT_TRUE(queue->remove(b));
    EXPECT_EQ("C A C A", serve(*queue, 4));
    EXPECT_TRUE(queue->remove(a));           // the cursor stands on C after serving A
    // This removes the last member, also under the cursor, so the cursor has no successor to move
    // to and serving must cope with an empty ring.
    EXPECT_TRUE(queue->remove(c));
    EXPECT_EQ("- -", serve(*queue, 2));
    EXPECT_TRUE(queue->isEmpty());
}

// The limit of one leaves a admitted and b waiting, so the totals of 2 providers and 2 + 5 = 7
// works span both groups.
TEST(WorkQueueTest, CountsCoverWaitingAndAdmitted) {
    orvi_config config = configFor(0, 1);
    std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
    EXPECT_TRUE(queue->isEmpty());
    queue->add(make("a", 1, 0, 2));
    queue->add(make("b", 2, 0, 5));
    EXPECT_EQ("a", serve(*queue, 1));
    EXPECT_EQ(2u, queue->getWorkProviderCount());
    EXPECT_EQ(7u, queue->getAvailableWorkCount());
    EXPECT_FALSE(queue->isEmpty());
}

TEST(WorkQueueTest, CancelAllCancelsAdmittedThenWaitingAndKeepsThem) {
    // Both policies must behave alike. The limit of one, with a single serve, puts a among the
    // admitted and keeps b waiting before cancelAll runs.
    for (uint32_t policy : {0u, 1u}) {
        orvi_config config = configFor(policy, 1);
        std::unique_ptr<WorkQueue> queue = createWorkQueue(&config);
        std::vector<std::string> order;
        FakePtr a = make("a", 1), b = make("b", 2);
        a->cancelLog = &order;
        b->cancelLog = &order;
        queue->add(a);
        queue->add(b);
        EXPECT_EQ("a", serve(*queue, 1));
        queue->cancelAll();
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), order) << policy;
        EXPECT_EQ(std::vector<bool>{true}, a->cancels);
        EXPECT_EQ(std::vector<bool>{true}, b->cancels);
        // Cancelling doesn't remove anything: both providers still count, with one available work
        // each, until someone removes them.
        EXPECT_EQ(2u, queue->getWorkProviderCount());
        EXPECT_EQ(2u, queue->getAvailableWorkCount());
    }
}

}  // namespace
