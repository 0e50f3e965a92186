// Process ids, exit, signals through a signal descriptor, and process-exit watches
// through a process descriptor (with a periodic probe where the system has none).

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "capture-server/src/os/process.h"

namespace qmaudio {

namespace {

// A thread that waits for one descriptor to become readable and reports each time,
// until cancelled through its own event descriptor.
class DescriptorWatch final : public IEventSource {
 public:
  // `on_readable` reads what is pending and says whether to keep watching.
  DescriptorWatch(int fd, std::function<bool()> on_readable)
      : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->cancel_fd = ::eventfd(0, EFD_CLOEXEC);
    state_->on_readable = std::move(on_readable);
    std::thread(run, state_).detach();
  }
  ~DescriptorWatch() override { cancel(); }

  void cancel() override {
    if (state_->cancelled.exchange(true)) return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(state_->cancel_fd, &one, sizeof one);
    (void)ignored;
  }

 private:
  struct State {
    int fd = -1;
    int cancel_fd = -1;
    std::atomic<bool> cancelled{false};
    std::function<bool()> on_readable;
    ~State() {
      if (fd >= 0) ::close(fd);
      if (cancel_fd >= 0) ::close(cancel_fd);
    }
  };

  static void run(std::shared_ptr<State> state) {
    for (;;) {
      pollfd fds[2] = {{state->fd, POLLIN, 0}, {state->cancel_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || state->cancelled || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents != 0 && !state->on_readable()) return;
    }
  }

  std::shared_ptr<State> state_;
};

// Where the system offers no process descriptor: probes the process a few times a
// second until it is gone.
class ProbeWatch final : public IEventSource {
 public:
  ProbeWatch(int pid, std::function<void()> on_gone) : state_(std::make_shared<State>()) {
    state_->on_gone = std::move(on_gone);
    std::thread([state = state_, pid] {
      while (!state->cancelled) {
        if (probe_process(pid) == ProcessProbe::gone) {
          if (!state->cancelled) state->on_gone();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }).detach();
  }
  ~ProbeWatch() override { cancel(); }
  void cancel() override { state_->cancelled = true; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::function<void()> on_gone;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

int current_process_id() { return static_cast<int>(::getpid()); }

std::optional<std::string> executable_path() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(length));
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void prepare_process_signals() {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

std::shared_ptr<IEventSource> watch_termination_signal(DispatchQueue& queue, std::function<void()> handler) {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  // An ignored signal is discarded before it reaches a signal descriptor, so the
  // signal stays blocked (held) instead.
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  int fd = ::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto target = queue.shared_from_this();
  return std::make_shared<DescriptorWatch>(fd, [fd, target, handler = std::move(handler)] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) target->async(handler);
    return true;
  });
}

std::shared_ptr<IEventSource> watch_process_exit(int pid, DispatchQueue& queue, std::function<void()> handler) {
  auto target = queue.shared_from_this();
  auto fire = [target, handler = std::move(handler)] { target->async(handler); };
  // A process descriptor (close-on-exec by itself) turns readable when the process exits.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    return std::make_shared<DescriptorWatch>(fd, [fire] {
      fire();
      return false;
    });
  }
  return std::make_shared<ProbeWatch>(pid, std::move(fire));
}

ProcessProbe probe_process(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessProbe::gone;
  return ProcessProbe::alive;
}

}  // namespace qmaudio
