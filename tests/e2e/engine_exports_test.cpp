// The exported shells around the real engine: handles, teardown failures, and the engine controls.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "OrviEngineImpl.h"
#include "TestServer.h"
#include "orvi.h"

namespace {

orvi_config smallConfig(const orvitest::TempDir &dir) {
    orvi_config config;
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = 2;
    config.minWorkerThreads = 1;
    config.initialWorkerThreads = 1;
    config.dataFolder = dir.path().c_str();
    return config;
}

// An engine whose teardown throws after the real one has run.
class FailingTeardownEngine : public OrviEngineImpl {
public:
    using OrviEngineImpl::OrviEngineImpl;
    void shutdown() override {
        OrviEngineImpl::shutdown();
        throw std::runtime_error("teardown failed");
    }
};

TEST(EngineExports, DestroyHandles) {
    orvitest::TempDir dir;
    orvi_config config = smallConfig(dir);
    EXPECT_EQ(ORVI_INSTANCE_RELEASED, orviDestroy(nullptr));
    orvi_handle none = nullptr;
    EXPECT_EQ(ORVI_INSTANCE_RELEASED, orviDestroy(&none));

    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(ORVI_SUCCESS, orviDestroy(&engine));
    EXPECT_EQ(nullptr, engine);
    EXPECT_EQ(ORVI_INSTANCE_RELEASED, orviDestroy(&engine)) << "a cleared variable is released";

    // An exception in teardown is a result code, the variable is cleared, and the process lives on.
    orvi_handle failing = handleOfEngine(new FailingTeardownEngine(&config));
    EXPECT_EQ(ORVI_UNKNOWN_ERROR, orviDestroy(&failing));
    EXPECT_EQ(nullptr, failing);
}

}  // namespace
