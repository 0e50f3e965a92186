#pragma once
// The built program under test: started with a temporary root and a parent process,
// talked to over loopback only, its standard output and error collected with time
// limits. QUILLMARSH_AUDIO_EXECUTABLE names the executable.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <optional>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture-server/src/json/json_reader.h"

extern char** environ;

namespace qmaudio::testing {

using namespace std::chrono_literals;

// A stand-in for the desktop product: a child that waits until it is killed.
inline pid_t start_parent() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

inline pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

inline std::string read_available(int fd, std::chrono::milliseconds timeout, bool until_eof) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (!until_eof && out.find('\n') != std::string::npos) break;
  }
  return out;
}

class Program {
 public:
  // With `stdout_closed` nobody reads the program's standard output: its writes fail. With a
  // `descriptor_limit` the program starts with that (soft and hard) limit on open descriptors.
  explicit Program(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool stdout_closed = false,
                   std::optional<rlimit> descriptor_limit = std::nullopt) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_text{QUILLMARSH_AUDIO_EXECUTABLE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("QUILLMARSH_AUDIO_")) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (descriptor_limit) {
      // posix_spawn cannot set a limit for the child alone: between fork and exec only
      // async-signal-safe calls.
      const rlimit limit = *descriptor_limit;
      pid_ = ::fork();
      if (pid_ == 0) {
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      EXPECT_GT(pid_, 0);
    } else {
      EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (stdout_closed) {
      ::close(out_);
      out_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  }
  ~Program() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first line on standard output.
  std::string ready_line() {
    stdout_ += read_available(out_, 5s, false);
    return stdout_.substr(0, stdout_.find('\n') + 1);
  }

  // Exit code, or -1 when the program did not exit in time.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        stdout_ += read_available(out_, 1s, true);
        stderr_ += read_available(err_, 1s, true);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Standard error up to and including the first line that holds `text`.
  std::string wait_for_error_line(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stderr_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      stderr_ += read_available(err_, 100ms, false);
    return stderr_;
  }

  // Standard output up to and including the first line that holds `text`.
  std::string wait_for_output_line(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stdout_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      stdout_ += read_available(out_, 100ms, false);
    return stdout_;
  }

  pid_t pid() const { return pid_; }
  const std::string& standard_output() const { return stdout_; }
  const std::string& standard_error() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stdout_;
  std::string stderr_;
};

inline std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// Sockets among them: the listener and the connections the process has not closed yet.
inline std::size_t open_sockets(pid_t pid) {
  std::size_t count = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qma-program-XXXXXX";
    root_ = std::filesystem::canonical(::mkdtemp(pattern)).string();
    parent_ = start_parent();
  }
  void TearDown() override {
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
    std::filesystem::remove_all(root_);
  }

  std::unique_ptr<Program> serve(std::vector<std::string> env = {}, std::optional<rlimit> descriptor_limit = std::nullopt) {
    auto program = std::make_unique<Program>(
        std::vector<std::string>{"serve", "--root", root_, "--parent-pid", std::to_string(parent_)}, std::move(env),
        false, descriptor_limit);
    std::string line = program->ready_line();
    const std::string prefix = "QUILLMARSH_AUDIO_READY ";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    auto ready = line.starts_with(prefix) ? read_json_object(line.substr(prefix.size())) : std::nullopt;
    EXPECT_TRUE(ready) << line;
    if (ready) {
      port_ = static_cast<std::uint16_t>(ready->at("port").as_integer().value_or(0));
      token_ = *ready->at("token").as_string();
      EXPECT_EQ(ready->at("pid").as_integer(), program->pid());
      EXPECT_EQ(line, prefix + "{\"pid\":" + std::to_string(program->pid()) + ",\"port\":" + std::to_string(port_) +
                          ",\"token\":\"" + token_ + "\",\"version\":\"0.5.3\"}\n");
    }
    return program;
  }

  std::string root_;
  pid_t parent_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace qmaudio::testing
