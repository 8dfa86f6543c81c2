// ctest-label: concurrency
// The engine through the exported interface: lifecycle, shells, registration and controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ORVIStrategy.h"
#include "OrviEngineImpl.h"
#include "OrviLog.h"
#include "ProxyConfig.h"
#include "orvi.h"

namespace fs = std::filesystem;

namespace {

// These callbacks do nothing because the tests check only whether a slot is filled.
void onComplete(orvi_handle, void *) {}
void onStatus(orvi_handle, const char *, int, const char *, void *) {}
void onError(orvi_handle, int, const char *, void *) {}
void onCancel(orvi_handle, void *) {}

// Shared with captureLog, which is a plain function and has no object to write to. SetUp empties
// it so that lines from an earlier test cannot satisfy a later one.
std::vector<std::string> g_warnings;
void captureLog(int level, const char *message, const char *, const char *, int, void *) {
    // Keeps warnings only, so back() is the latest warning even if lines of other levels follow
    // it. The text is copied into a std::string and stays readable after the callback returns.
    if (level == ORVI_LOG_WARN) g_warnings.push_back(message);
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/orvi-engine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Starts every field at zero, so a test sets just the fields it is about. An option that
        // is left alone, such as the response cache switch, is off.
        std::memset(&config, 0, sizeof(config));
        // The config borrows the text of dir. Assigning to dir after this point could leave the
        // pointer dangling.
        config.dataFolder = dir.c_str();
        g_warnings.clear();
    }
    void TearDown() override {
        // Logging is registered without an engine handle, so the callback would outlive the test's
        // engine and reach the next test.
        orviRegisterLoggingCallback(nullptr, nullptr);
        fs::remove_all(dir);
    }
    std::string dir;
    orvi_config config;
};

TEST_F(EngineTest, NullEngineAnswersTwoAndClearsIds) {
    // 99 is a marker: a call that returned its error without writing the id would leave it in
    // place, and the check for 0 would fail. It is set again before each call for the same reason.
    unsigned id = 99;
    EXPECT_EQ(orviDownload(nullptr, "u", "f", 0, 0, nullptr, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(orviUpload(nullptr, 0, "u", "f", 0, 0, nullptr, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(orviDownloadToMemory(nullptr, "u", 0, 0, nullptr, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(orviDownloadRangeToMemory(nullptr, "u", 0, 0, 0, 0, nullptr, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(orviUploadFromMemory(nullptr, 0, "u", 0, nullptr, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(orviSendRequest(nullptr, 2, "u", 0, 0, nullptr, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(orviResume(nullptr, 1, 0, &id), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(orviPause(nullptr, 1), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(orviCancel(nullptr, 1), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(orviRegisterCompletionCallback(nullptr, onComplete), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(orviSetTargetDataRates(nullptr, 1, 1), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(orviSetWorkerPoolUpperLimit(nullptr, 4), ORVI_INSTANCE_NOT_INITIALISED);
    EXPECT_EQ(orviSetSystemProxyCredentials(nullptr, "u", "p"), ORVI_INSTANCE_NOT_INITIALISED);
    orviClearCache(nullptr);  // returns without effect
}

// orviDestroy takes the address of the handle so that it can null the caller's variable. That is
// what lets the second call answer ORVI_INSTANCE_RELEASED instead of touching a dead engine; a
// null address gets the same answer.
TEST_F(EngineTest, DestroyClearsTheVariableAndASecondDestroyIsReleased) {
    orvi_handle engine = orviCreate(nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(orviDestroy(&engine), ORVI_INSTANCE_RELEASED);
    EXPECT_EQ(orviDestroy(nullptr), ORVI_INSTANCE_RELEASED);
}

TEST_F(EngineTest, ManyEnginesAtOnce) {
    std::vector<orvi_handle> engines;
    for (int i = 0; i < 8; ++i) {
        // Odd turns use the config and even turns pass none, so four engines share one data folder
        // while four run on defaults, all alive together.
        engines.push_back(orviCreate(i % 2 ? &config : nullptr));
        ASSERT_NE(engines.back(), nullptr);
    }
    // The loop variable is a reference because orviDestroy writes null through the address it is
    // given.
    for (orvi_handle &e : engines) EXPECT_EQ(orviDestroy(&e), ORVI_SUCCESS);
}

// checkRequiredCallbacks reports the first empty slot in a fixed order: completion, status line,
// error, cancellation. Each step fills the slot just reported and expects the next one to be
// named.
TEST_F(EngineTest, RequiredCallbacksInTheirOrder) {
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    OrviEngineImpl *impl = static_cast<OrviEngineImpl *>(engineFromHandle(engine));
    orvi_error error = ORVI_SUCCESS;
    EXPECT_FALSE(impl->checkRequiredCallbacks(&error));
    EXPECT_EQ(error, ORVI_NO_COMPLETION_CALLBACK);
    orviRegisterCompletionCallback(engine, onComplete);
    EXPECT_FALSE(impl->checkRequiredCallbacks(&error));
    EXPECT_EQ(error, ORVI_NO_STATUS_LINE_CALLBACK);
    orviRegisterStatusLineCallback(engine, onStatus);
    EXPECT_FALSE(impl->checkRequiredCallbacks(&error));
    EXPECT_EQ(error, ORVI_NO_ERROR_CALLBACK);
    orviRegisterErrorCallback(engine, onError);
    EXPECT_FALSE(impl->checkRequiredCallbacks(&error));
    EXPECT_EQ(error, ORVI_NO_CANCELLATION_CALLBACK);
    orviRegisterCancellationCallback(engine, onCancel);
    EXPECT_TRUE(impl->checkRequiredCallbacks(&error));
    // The variable still held ORVI_NO_CANCELLATION_CALLBACK from the previous check, so this shows
    // that a passing check writes its result too.
    EXPECT_EQ(error, ORVI_SUCCESS);
    // Registering NULL clears the slot again.
    orviRegisterCompletionCallback(engine, nullptr);
    // The other three slots are still filled, so the answer goes straight back to the first in the
    // order.
    EXPECT_FALSE(impl->checkRequiredCallbacks(&error));
    EXPECT_EQ(error, ORVI_NO_COMPLETION_CALLBACK);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
}

TEST_F(EngineTest, WorkerPoolUpperLimitAgainstTheMinimum) {
    config.minWorkerThreads = 3;
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    orviRegisterLoggingCallback(captureLog, nullptr);
    // A limit equal to the minimum of 3 is accepted; only a lower one, such as 2 below, is
    // refused.
    EXPECT_EQ(orviSetWorkerPoolUpperLimit(engine, 3), ORVI_SUCCESS);
    EXPECT_EQ(orviSetWorkerPoolUpperLimit(engine, 1000), ORVI_SUCCESS);
    EXPECT_EQ(orviSetWorkerPoolUpperLimit(engine, 2), ORVI_INVALID_PARAMETERS);
    // ASSERT leaves the test here when nothing was logged, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(g_warnings.empty());
    EXPECT_EQ(g_warnings.back(), "Cannot set worker pool upper limit to 2. Worker pool lower limit is 3");
    orviRegisterLoggingCallback(nullptr, nullptr);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
}

TEST_F(EngineTest, ProxyCredentialsMarkUseEvenWhenRefused) {
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    OrviEngineImpl *impl = static_cast<OrviEngineImpl *>(engineFromHandle(engine));
    EXPECT_EQ(orviSetSystemProxyCredentials(engine, "", "pw"), ORVI_INVALID_PARAMETERS);
    // The refused call has already switched credentials on, although no user name was stored.
    EXPECT_TRUE(impl->getProxyConfig()->isUseCredentials());
    EXPECT_EQ(orviSetSystemProxyCredentials(engine, nullptr, nullptr), ORVI_INVALID_PARAMETERS);
    // A null password is accepted and kept as an empty string; a null or empty user name is what
    // gets a call refused.
    EXPECT_EQ(orviSetSystemProxyCredentials(engine, "alice", nullptr), ORVI_SUCCESS);
    EXPECT_EQ(impl->getProxyConfig()->getUserName(), "alice");
    EXPECT_EQ(impl->getProxyConfig()->getPassword(), "");
    EXPECT_EQ(orviSetSystemProxyCredentials(engine, "", "other"), ORVI_INVALID_PARAMETERS);
    // The refused call changed neither name nor outcome of the earlier one: "alice" stays.
    EXPECT_EQ(impl->getProxyConfig()->getUserName(), "alice");
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
}

TEST_F(EngineTest, ControlsAlwaysSucceedAndNoCacheWithoutItsSwitch) {
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    OrviEngineImpl *impl = static_cast<OrviEngineImpl *>(engineFromHandle(engine));
    EXPECT_EQ(orviSetTargetDataRates(engine, 0, 0), ORVI_SUCCESS);
    // The second rate is the largest 64-bit value, so neither end of the range is rejected.
    EXPECT_EQ(orviSetTargetDataRates(engine, 100, 18446744073709551615ull), ORVI_SUCCESS);
    // The zeroed config leaves the cache off, so there is no cache object and orviClearCache has
    // to cope with that.
    EXPECT_EQ(impl->getHttpGetCache(), nullptr);
    orviClearCache(engine);
    EXPECT_EQ(impl->getDataFolder(), dir);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
}

// The expected value is base + 30 x (maximum - target). With 12 time-outs the target falls from 16
// to 4, which gives 30 + 30 x 12 = 390. At the floor of 2 it is 7 + 30 x 14 = 427, however many
// time-outs follow.
TEST_F(EngineTest, DefaultTimeoutIsBaseWithThirtySecondsPerSpareWorker) {
    // The fixed strategy starts with its target at the maximum and lowers it by one per time-out.
    const struct {
        unsigned timeouts;
        unsigned base;
        unsigned expected;
    } table[] = {
        {0, 30, 30},    // target 16 of 16: no spare worker
        {12, 30, 390},  // target 4 of 16: twelve spare workers
        {1, 0, 30},     // the spare workers count without a base
        {14, 7, 427},   // down to the floor of 2 workers
        {20, 7, 427},   // and no further
    };
    for (const auto &row : table) {
        SCOPED_TRACE(std::to_string(row.timeouts) + " time-outs, base " + std::to_string(row.base));
        config.timeoutBaseSeconds = row.base;
        config.maxWorkerThreads = 16;
        config.minWorkerThreads = 2;
        // Each row needs a new engine, because the strategy keeps its lowered target and the next
        // row would start from there.
        orvi_handle engine = orviCreate(&config);
        ASSERT_NE(engine, nullptr);
        OrviEngineImpl *impl = static_cast<OrviEngineImpl *>(engineFromHandle(engine));
        for (unsigned i = 0; i < row.timeouts; ++i) impl->getStrategy()->onWorkerTimedOut(true);
        EXPECT_EQ(impl->getDefaultTimeout(), row.expected);
        EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
    }
}

TEST_F(EngineTest, DataFolderGetsTheLogFile) {
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    // The engine is destroyed before the folder is searched, so the check does not depend on when
    // a running engine writes its log.
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
    bool found = false;
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("orvi-", 0) == 0) found = true;
    EXPECT_TRUE(found);
}

// A data folder that cannot be made is refused with an ERROR line; the engine never runs from another folder.
TEST_F(EngineTest, UncreatableDataFolderRefusesTheEngine) {
    // Static, because a lambda passed as a plain function pointer cannot capture a local variable
    // but can use a static one. It therefore outlives the test and is emptied first.
    static std::vector<std::string> errors;
    errors.clear();
    orviRegisterLoggingCallback(
        [](int level, const char *message, const char *, const char *, int, void *) {
            if (level == ORVI_LOG_ERROR) errors.push_back(message);
        },
        nullptr);
    // A regular file stands where the parent folder would be, so creating the folder fails
    // whatever rights the user has. The temporary stream is closed at the end of the statement.
    std::ofstream(dir + "/file") << "x";
    const std::string blocked = dir + "/file/state";
    config.dataFolder = blocked.c_str();
    EXPECT_EQ(orviCreate(&config), nullptr);
    bool named = false;
    // One line holding the full path is enough; other error lines may come before or after it.
    for (const auto &line : errors) named = named || line.find(blocked) != std::string::npos;
    EXPECT_TRUE(named) << "no ERROR line names the folder";
}

}  // namespace
