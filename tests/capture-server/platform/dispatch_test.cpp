/*
 * Tests the dispatch layer: queues, groups, semaphores, timers and the worker pool beneath them.
 * Work runs on other threads and writes to locals captured by reference, so a test generally waits
 * on a group or semaphore before it reads results or lets those locals go. Waits that should
 * succeed have generous limits, while those that should fail are kept to a few milliseconds.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "capture-server/platform/dispatch/worker_pool.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsInOrderOneAtATime) {
  auto queue = make_serial_queue("test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  DispatchGroup group;
  for (int k = 0; k < 200; ++k) {
    group.async(*queue, [&, k] {
      // fetch_add returns the count before the addition, so anything but 0 means another item was
      // still running.
      if (running.fetch_add(1) != 0) ++overlap;
      // The vector has no lock of its own; only the queue running one item at a time keeps these
      // writes apart.
      order.push_back(k);
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(group.wait_for(5s));
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 200u);
  for (int k = 0; k < 200; ++k) EXPECT_EQ(order[k], k);
}

TEST(Dispatch, ConcurrentQueueGrowsWhileWorkBlocks) {
  // Forty items that each wait for all the others: they finish only if every one of
  // them got a thread of its own.
  auto queue = make_concurrent_queue("test.concurrent");
  constexpr int kItems = 40;
  std::mutex lock;
  std::condition_variable all_started;
  int started = 0;
  DispatchGroup group;
  for (int k = 0; k < kItems; ++k) {
    group.async(*queue, [&] {
      std::unique_lock guard(lock);
      ++started;
      all_started.notify_all();
      // Waiting gives up the lock so that other items can raise the count. The time limit keeps a
      // starved item from blocking for good.
      all_started.wait_for(guard, 5s, [&] { return started == kItems; });
    });
  }
  ASSERT_TRUE(group.wait_for(10s));
  EXPECT_EQ(started, kItems);
}

TEST(Dispatch, IdleWorkersRetire) {
  platform::WorkerPool pool(8, 50ms);
  DispatchSemaphore done;
  // Counted by the work itself: on a busy machine the workers may all have retired before the
  // submitting thread looks again.
  std::atomic<std::size_t> busy_threads{0};
  for (int k = 0; k < 4; ++k)
    pool.submit([&] {
      busy_threads = std::max<std::size_t>(busy_threads.load(), pool.thread_count());
      std::this_thread::sleep_for(20ms);
      done.signal();
    });
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(done.wait_for(5s));
  EXPECT_GE(busy_threads.load(), 1u);
  // Polls for up to 100 times 20 ms, about two seconds, and stops early once the pool is empty.
  for (int k = 0; k < 100 && pool.thread_count() > 0; ++k) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(Dispatch, DelayedWorkRunsLaterUnlessCancelled) {
  auto queue = make_serial_queue("test.timers");
  auto start = std::chrono::steady_clock::now();
  DispatchSemaphore fired;
  std::atomic<bool> cancelled_ran{false};
  auto cancelled = queue->async_after(30ms, [&] { cancelled_ran = true; });
  queue->async_after(60ms, [&] { fired.signal(); });
  // Cancelled before its 30 ms are up. The 60 ms item on the same queue falls due later, so once
  // that has fired the cancelled one has had its chance to run.
  cancelled->cancel();
  ASSERT_TRUE(fired.wait_for(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Dispatch, CancelReleasesCapturedState) {
  auto queue = make_serial_queue("test.release");
  auto state = std::make_shared<int>(1);
  std::weak_ptr<int> watch = state;
  // With an hour's delay the work cannot run during the test, so only the cancel can release what
  // it captured.
  auto item = queue->async_after(std::chrono::hours(1), [state] {});
  state.reset();
  EXPECT_FALSE(watch.expired());
  item->cancel();
  EXPECT_TRUE(watch.expired());
}

TEST(Dispatch, GroupWaitsNotifiesAndTimesOut) {
  DispatchGroup group;
  EXPECT_TRUE(group.wait_for(0ms));
  group.enter();
  EXPECT_FALSE(group.wait_for(20ms));
  DispatchSemaphore notified;
  // Registered while one entry is still open, so it must hold back until leave brings the group to
  // empty.
  group.notify(global_queue(), [&] { notified.signal(); });
  EXPECT_FALSE(notified.wait_for(20ms));
  group.leave();
  EXPECT_TRUE(notified.wait_for(5s));
  EXPECT_TRUE(group.wait_for(0ms));
}

TEST(Dispatch, GroupOutlivesAWaiterThatGaveUp) {
  DispatchSemaphore release;
  DispatchSemaphore finished;
  {
    // The group is destroyed while its item is still blocked. The item refers only to the
    // semaphores declared outside this scope.
    DispatchGroup group;
    group.async(global_queue(), [&] {
      release.wait();
      finished.signal();
    });
    EXPECT_FALSE(group.wait_for(10ms));
  }
  release.signal();
  EXPECT_TRUE(finished.wait_for(5s));
}

TEST(Dispatch, SyncOnItsOwnQueueRunsInline) {
  auto queue = make_serial_queue("test.sync");
  int value = 0;
  queue->sync([&] {
    EXPECT_TRUE(queue->is_current());
    // Waiting for a turn here would deadlock, because the serial queue is busy with the outer
    // block.
    queue->sync([&] { value = 7; });
  });
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(queue->is_current());
}

TEST(Dispatch, RepeatingTimerStopsWhenCancelled) {
  auto queue = make_serial_queue("test.repeat");
  std::atomic<int> ticks{0};
  DispatchSemaphore third;
  auto timer = DispatchTimer::start(*queue, 10ms, [&] {
    if (++ticks == 3) third.signal();
  });
  ASSERT_TRUE(third.wait_for(5s));
  timer->cancel();
  // An empty block passed through the serial queue lets a tick already under way finish before the
  // count is read.
  queue->sync([] {});
  int after_cancel = ticks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), after_cancel);
}

}  // namespace
}  // namespace qmaudio
