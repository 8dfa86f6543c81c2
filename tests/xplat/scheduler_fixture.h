// The scheduler suites' fixture: a real scheduler on the real pool, with a scripted strategy,
// fake providers and a settable watchdog due time. Destroying the scheduler runs on a helper
// thread with a time-out, so a deadlock in shut-down fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "FakeProvider.h"
#include "FakeWork.h"
#include "OrviConfig.h"
#include "ThreadPool.h"
#include "WorkSchedulerImpl.h"
#include "orvi_callbacks.h"

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = defaultConfig();
        config.progressIntervalMs = 0;
        FakeProvider::clearHandOutOrder();
        stuckBefore = FakeWork::stuckCount();
    }

    void TearDown() override {
        destroyScheduler();
        EXPECT_EQ(stuckBefore, FakeWork::stuckCount()) << "a blocked work was never woken";
    }

    void makeScheduler(uint32_t minThreads, uint32_t maxThreads, uint32_t target, uint32_t timerDueMs = 60000) {
        config.minWorkerThreads = minThreads;
        config.maxWorkerThreads = maxThreads;
        strategy.reset(new ScriptedStrategy(&config));
        strategy->target.store(target);
        scheduler.reset(new WorkSchedulerImpl(
            strategy.get(), &config, &callbacks,
            [timerDueMs](ThreadPoolFunction worker, ThreadPoolFunction timer, uint32_t mn, uint32_t mx) {
                return createThreadPool(worker, timer, mn, mx, timerDueMs);
            }));
    }

    // Deletes the scheduler on a helper thread; fails (and aborts) when that takes over 15 s.
    void destroyScheduler() {
        if (!scheduler) return;
        WorkSchedulerImpl *raw = scheduler.release();
        std::packaged_task<void()> task([raw] { delete raw; });
        std::future<void> done = task.get_future();
        std::thread thread(std::move(task));
        if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            ADD_FAILURE() << "scheduler destruction deadlocked";
            std::abort();
        }
        thread.join();
    }

    FakeProviderPtr provider(unsigned works, int priority = 0, bool serial = false,
                             std::shared_ptr<Gate> gate = nullptr) {
        return std::make_shared<FakeProvider>(works, priority, serial, gate);
    }

    orvi_config config;
    orvi_callbacks callbacks;
    std::unique_ptr<ScriptedStrategy> strategy;
    std::unique_ptr<WorkSchedulerImpl> scheduler;
    unsigned stuckBefore = 0;
};
