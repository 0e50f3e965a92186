// Threads that ask for their stack size get at least that much whatever the process default for
// new threads, and the core's worker threads are such threads.

#include "engine/core/sized_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/core/worker_threads.h"
#include "tests/support/thread_stacks.h"

namespace engine::core {
namespace {

using test_support::current_thread_stack_bytes;

TEST(SizedThread, GetsTheStackItAsksForWhateverTheDefault) {
    if (!test_support::can_lower_default_stacks) GTEST_SKIP() << "the process default cannot be lowered here";
    // Must stay alive while the threads below start. With a large process default, the checks
    // could pass even if the requested size were ignored.
    const test_support::SmallDefaultStacks small(test_support::k_small_default_stack);
    const struct {
        const char* name;
        std::size_t asked;
    } cases[] = {
        {"the engine's size", k_thread_stack_bytes},
        {"below the default", std::size_t{256} << 10},
        {"not whole pages", (std::size_t{1} << 20) + 1},
        {"below the system's minimum", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain variable is enough, because run_on_sized_thread has to finish the work before it
        // returns.
        std::size_t seen = 0;
        run_on_sized_thread(c.asked, [&] { seen = current_thread_stack_bytes(); });
        EXPECT_GE(seen, c.asked);
        // For a request of 1 byte the check above proves nothing, so the measured stack must also
        // reach the size that thread_stack_request gives for it.
        EXPECT_GE(seen, thread_stack_request(c.asked));
    }
    std::size_t by_default = 0;
    // No size is passed here, and the thread must still get the engine's size rather than the
    // lowered default. The join comes before by_default is read.
    SizedThread([&] { by_default = current_thread_stack_bytes(); }).join();
    EXPECT_GE(by_default, k_thread_stack_bytes);
}

TEST(SizedThread, RethrowsWhatItsWorkThrowsAndJoinsOnDestruction) {
    // The exception is thrown on the other thread and must reach the caller with its type intact.
    EXPECT_THROW(run_on_sized_thread(k_thread_stack_bytes, [] { throw std::invalid_argument("bad"); }),
                 std::invalid_argument);
    // The inner scope destroys the thread object without an explicit join, so ran is true
    // afterwards only if the destructor waited for the work.
    std::atomic<bool> ran{false};
    { SizedThread thread([&] { ran = true; }); }
    EXPECT_TRUE(ran);
    SizedThread moved_from([] {});
    // A move hands over the running thread: the source has nothing left to join, and the target is
    // joined exactly once.
    SizedThread moved = std::move(moved_from);
    EXPECT_FALSE(moved_from.joinable());
    EXPECT_TRUE(moved.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
}

TEST(SizedThread, WorkerThreadsAskForTheEngineSize) {
    if (!test_support::can_lower_default_stacks) GTEST_SKIP() << "the process default cannot be lowered here";
    const test_support::SmallDefaultStacks small(test_support::k_small_default_stack);
    std::mutex mutex;
    // Starting from zero makes a worker that never reported fail the check below.
    std::vector<std::size_t> seen(4, 0);
    run_workers(4, [&](std::size_t worker) {
        const std::size_t bytes = current_thread_stack_bytes();
        const std::lock_guard<std::mutex> lock(mutex);
        seen[worker] = bytes;
    });
    // Slot 0 is filled but not checked, so the test makes no claim about the stack that worker 0
    // runs on.
    for (std::size_t worker = 1; worker < seen.size(); ++worker) {
        EXPECT_GE(seen[worker], k_thread_stack_bytes) << "worker " << worker;
    }
}

}  // namespace
}  // namespace engine::core
