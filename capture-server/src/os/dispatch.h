#pragma once
// Work queues, delayed work, groups and semaphores: the program's stand-in for the
// system's dispatch library. Serial queues run one item at a time in order; concurrent
// queues run items side by side on an elastic pool that grows while every worker is
// blocked, so a route that waits for a long time never holds up a quick one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qmaudio {

// The urgency a caller gives its work. Every queue shares one pool of equal workers here,
// so it records intent; what keeps urgent work moving is that no job waits for a worker.
enum class QualityOfService { background, utility, default_level, user_initiated, user_interactive };

// One piece of work that may be cancelled until it starts; it runs at most once.
class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(std::function<void()> work);
  // Later performs do nothing; the work's captured state is released at once.
  void cancel();
  bool is_cancelled() const;
  void perform();

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
  std::function<void()> work_;
};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(std::function<void()> work) = 0;
  // Runs the work on the queue and waits for it. On a serial queue's own thread, and
  // on any concurrent queue, the work runs at once on the calling thread.
  virtual void sync(const std::function<void()>& work) = 0;
  // True when the calling thread is running an item of this queue.
  virtual bool is_current() const = 0;

  // Runs the work on this queue after the delay unless the item is cancelled first.
  std::shared_ptr<DispatchWorkItem> async_after(std::chrono::nanoseconds delay, std::function<void()> work);
  void async_item(std::shared_ptr<DispatchWorkItem> item);
};

std::shared_ptr<DispatchQueue> make_serial_queue(std::string label,
                                                 QualityOfService qos = QualityOfService::default_level);
std::shared_ptr<DispatchQueue> make_concurrent_queue(std::string label,
                                                     QualityOfService qos = QualityOfService::default_level);
// Process-wide concurrent queues, one per quality of service.
DispatchQueue& global_queue(QualityOfService qos = QualityOfService::default_level);
// The queue that the main thread serves once it calls dispatch_main.
DispatchQueue& main_queue();
// Hands the calling (main) thread to the main queue for good.
[[noreturn]] void dispatch_main();

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0);
  void signal();
  void wait();
  // False when the time-out passed first.
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  long value_;
};

// Counts outstanding work; waiters and notifications run when the count drops to zero.
// Copies share one count, and work started through a group keeps the count alive, so a
// waiter that gives up may go away while the work still runs.
class DispatchGroup {
 public:
  DispatchGroup();
  void enter();
  void leave();
  // Enters, runs the work on the queue, leaves.
  void async(DispatchQueue& queue, std::function<void()> work);
  void wait();
  // False when the time-out passed first.
  bool wait_for(std::chrono::nanoseconds timeout);
  // Runs the work on the queue once the group is empty (at once when it is).
  void notify(DispatchQueue& queue, std::function<void()> work);

 private:
  struct State {
    std::mutex lock;
    std::condition_variable empty;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
  };
  static void leave(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Runs a handler on a queue every interval until cancelled.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  static std::shared_ptr<DispatchTimer> start(DispatchQueue& queue, std::chrono::nanoseconds interval,
                                              std::function<void()> handler);
  void cancel();
  ~DispatchTimer();

  DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds interval,
                std::function<void()> handler);

 private:
  void schedule();
  std::shared_ptr<DispatchQueue> queue_;
  std::chrono::nanoseconds interval_;
  std::function<void()> handler_;
  std::mutex lock_;
  bool cancelled_ = false;
  std::shared_ptr<DispatchWorkItem> pending_;
};

}  // namespace qmaudio
