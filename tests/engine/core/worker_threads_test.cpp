/*
 * Checks how work is split over threads: how many workers to use, which contiguous range each one
 * gets, and how chunks are handed out. Where several workers run at once, the tests record their
 * calls under a mutex or in atomics and read the results after the run function has returned. That
 * call comes back only once its workers have finished, and passes on an exception one of them
 * threw.
 */
#include "engine/core/worker_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>

namespace engine::core {
namespace {

TEST(WorkerThreads, WorkerCountFollowsTheRequestTheItemsAndTheMinimumShare) {
    EXPECT_EQ(resolve_worker_count(std::numeric_limits<std::size_t>::max(), 10), 10u);
    EXPECT_EQ(resolve_worker_count(64, 3), 3u);
    EXPECT_EQ(resolve_worker_count(4, 100), 4u);
    // 100 items with at least 30 each feed 100 / 30 = 3 workers, rounded down, although 8 were
    // asked for. With 20 items the quotient is 0 and the count is raised to 1.
    EXPECT_EQ(resolve_worker_count(8, 100, 30), 3u);
    EXPECT_EQ(resolve_worker_count(8, 20, 30), 1u);
    EXPECT_EQ(resolve_worker_count(8, 0), 1u);
}

// A process confined to some processors (taskset, a container's CPU set) starts no more
// workers than it may run at once.
TEST(WorkerThreads, DefaultWorkerCountFollowsTheProcessorsTheThreadMayUse) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
    // A request of 0 selects the default, and 100000 items are enough not to lower it.
    EXPECT_EQ(resolve_worker_count(0, 100000), static_cast<std::size_t>(CPU_COUNT(&original)));
    int first = 0;
    while (!CPU_ISSET(first, &original)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    // Kept in a variable and checked only after the original mask is back, so a wrong count cannot
    // leave the thread confined for later tests.
    const std::size_t confined = resolve_worker_count(0, 100000);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(confined, 1u);
}

TEST(WorkerThreads, RangesAreContiguousNearlyEqualAndCoverEveryItemOnce) {
    const struct {
        std::size_t items;
        std::size_t workers;
        // Also fixes how many workers may run: 3 items over 8 workers give three ranges, not
        // eight. 13 over 4 leaves a remainder of 1, which goes to worker 0, and a request for 0
        // workers acts like 1.
        std::vector<std::size_t> sizes;  // per worker, in worker order
    } cases[] = {
        {13, 4, {4, 3, 3, 3}}, {12, 4, {3, 3, 3, 3}}, {3, 8, {1, 1, 1}}, {5, 1, {5}}, {7, 0, {7}}, {0, 4, {0}},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::vector<std::size_t> begins(c.sizes.size(), 0);
        std::vector<std::size_t> ends(c.sizes.size(), 0);
        std::vector<int> hits(c.items, 0);
        run_worker_ranges(c.items, c.workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
            const std::lock_guard<std::mutex> lock(mutex);
            // Stops before the writes below when more workers run than the table lists.
            ASSERT_LT(worker, c.sizes.size());
            begins[worker] = begin;
            ends[worker] = end;
            for (std::size_t i = begin; i < end; ++i) {
                ++hits[i];
            }
        });
        // The running sum gives the start each range must have: for 13 over 4 that is 0, 4, 7, 10.
        std::size_t expected_begin = 0;
        for (std::size_t w = 0; w < c.sizes.size(); ++w) {
            EXPECT_EQ(begins[w], expected_begin) << c.items << "/" << c.workers << " worker " << w;
            EXPECT_EQ(ends[w] - begins[w], c.sizes[w]) << c.items << "/" << c.workers << " worker " << w;
            expected_begin += c.sizes[w];
        }
        EXPECT_EQ(expected_begin, c.items);
        EXPECT_THAT(hits, ::testing::Each(1)) << c.items << "/" << c.workers;
    }
}

TEST(WorkerThreads, WorkerZeroRunsOnTheCallingThreadAndTheOthersElsewhere) {
    std::mutex mutex;
    std::vector<std::thread::id> ids(4);
    run_workers(4, [&](std::size_t worker) {
        const std::lock_guard<std::mutex> lock(mutex);
        ids[worker] = std::this_thread::get_id();
    });
    EXPECT_EQ(ids[0], std::this_thread::get_id());
    // A set drops repeated ids, so 4 entries mean no two workers shared a thread.
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 4u);
    run_workers(0, [](std::size_t) { FAIL() << "no worker was asked for"; });
}

TEST(WorkerThreads, FirstFailureIsRethrownAfterEveryWorkerFinished) {
    std::atomic<int> finished{0};
    EXPECT_THROW(run_worker_ranges(4, 4,
                                   [&](std::size_t worker, std::size_t, std::size_t) {
                                       if (worker == 2) {
                                           throw std::runtime_error("worker 2");
                                       }
                                       ++finished;
                                   }),
                 std::runtime_error);
    // Worker 2 throws before it counts, so 3 shows that the failure cut none of the others short.
    EXPECT_EQ(finished.load(), 3);
}

TEST(WorkerThreads, ChunksRunOnceEachOnAnyNumberOfWorkers) {
    for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        std::vector<std::atomic<int>> hits(97);
        run_parallel_chunks(hits.size(), [&](std::size_t chunk) { ++hits[chunk]; }, workers);
        for (const auto& hit : hits) {
            EXPECT_EQ(hit.load(), 1) << workers << " workers";
        }
    }
    run_parallel_chunks(0, [](std::size_t) { FAIL() << "there are no chunks"; });
}

TEST(WorkerThreads, NoChunkStartsAfterAFailure) {
    // One worker runs the chunks in order and stops at the failing one.
    std::vector<std::size_t> ran;
    EXPECT_THROW(run_parallel_chunks(
                     10,
                     [&](std::size_t chunk) {
                         // Recorded before the throw, so the failing chunk 3 is in the list and 4
                         // is not. One worker needs no lock here.
                         ran.push_back(chunk);
                         if (chunk == 3) {
                             throw std::runtime_error("chunk 3");
                         }
                     },
                     1),
                 std::runtime_error);
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));

    // Several workers: chunk 0 fails; the others, a millisecond per chunk, stop soon after
    // instead of running the remaining second of work.
    std::atomic<int> started{0};
    EXPECT_THROW(run_parallel_chunks(
                     1000,
                     [&](std::size_t chunk) {
                         ++started;
                         if (chunk == 0) {
                             throw std::invalid_argument("chunk 0");
                         }
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     4),
                 std::invalid_argument);
    // The bound is far below 1000 but leaves room for chunks started before the failure is
    // noticed.
    EXPECT_LT(started.load(), 200);
}

}  // namespace
}  // namespace engine::core
