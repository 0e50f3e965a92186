// The facade's engine thread: every task runs on the one thread, never the caller's, whichever
// thread calls; what a task throws reaches its caller, and the thread goes on serving.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "tts-server/src/engine/engine_thread.h"

namespace qmtts {
namespace {

TEST(EngineThread, EveryCallersTaskRunsOnTheOneThread) {
    EngineThread engine;
    constexpr int k_callers = 6;
    constexpr int k_tasks = 20;
    std::vector<std::thread::id> ran_on(k_callers * k_tasks);
    std::vector<std::thread::id> callers(k_callers);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < k_callers; ++caller) {
        threads.emplace_back([&, caller] {
            callers[caller] = std::this_thread::get_id();
            for (int task = 0; task < k_tasks; ++task) {
                engine.run([&] { ran_on[caller * k_tasks + task] = std::this_thread::get_id(); });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::thread::id first = ran_on.front();
    for (const std::thread::id id : ran_on) EXPECT_EQ(id, first);
    for (const std::thread::id id : callers) EXPECT_NE(id, first);
    EXPECT_NE(first, std::this_thread::get_id());
}

TEST(EngineThread, WhatATaskThrowsReachesItsCaller) {
    EngineThread engine;
    EXPECT_THROW(engine.run([] { throw std::runtime_error("the load failed"); }), std::runtime_error);
    bool ran = false;
    engine.run([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qmtts
