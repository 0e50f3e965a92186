// Child processes through posix_spawn, with a clean signal state for the child.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture-server/src/os/process.h"

extern char** environ;

namespace qmaudio {

namespace {

constexpr auto kGraceBeforeKill = std::chrono::seconds(2);

// Follows the shell's convention: exit code 3 stays 3, and a child ended by SIGTERM, signal 15,
// gives 143.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Changes the mask of the calling thread only; threads it starts later inherit the change.
void allow_termination_signal() {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
}

ChildProcess::ChildProcess(int pid, int output) : pid_(pid), output_(output) {}

// The child reads nothing, writes its output into a pipe and has its error stream discarded. Null
// means that the pipe or the start failed.
std::unique_ptr<ChildProcess> ChildProcess::launch(const std::string& executable,
                                                   const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would keep
  // the reader from ever seeing the end of output. The dup2 below makes a copy without that flag,
  // so the child keeps its output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The server holds SIGTERM blocked and ignores SIGPIPE; the child starts without both.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{executable};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers reach into argv_text, so it must be complete before this loop and stay alive
  // until the spawn returns.
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number directly, and it takes the executable as a path without
  // searching PATH.
  int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return nullptr;
  }
  return std::make_unique<ChildProcess>(pid, pipe_fds[0]);
}

ChildProcess::~ChildProcess() {
  if (output_ >= 0) ::close(output_);
  // A reaped pid may already belong to another process, so it must not be waited for or killed.
  if (reaped_) return;
  // A child that ignores the request to end is killed after a grace period.
  std::thread([pid = pid_] {
    // Runs detached so that the destructor does not block, and holds a copy of the pid because the
    // object is gone by then. Polling every 20 ms collects the child soon after it ends, so no
    // zombie stays behind.
    auto deadline = std::chrono::steady_clock::now() + kGraceBeforeKill;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

// Ownership of the descriptor moves to the caller, who must close it. The -1 left behind stops the
// destructor from closing it too, and a second call returns -1.
int ChildProcess::take_output() {
  int fd = output_;
  output_ = -1;
  return fd;
}

void ChildProcess::terminate() {
  if (!reaped_) ::kill(pid_, SIGTERM);
}

// Blocks until the child ends and starts again when a signal interrupts the wait. Any other
// failure returns -1 and leaves the child marked as not reaped.
int ChildProcess::wait_until_exit() {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, 0);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
  }
  // From here on the pid is free for reuse, and this mark keeps terminate and the destructor from
  // touching it.
  reaped_ = true;
  return exit_status(status);
}

}  // namespace qmaudio
