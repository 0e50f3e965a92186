#pragma once

// A built speech-server program started as a child for black-box tests: standard output and
// error are collected through pipes, every wait is bounded, and the child is killed and
// reaped when the object goes. The READY line gives the port and the token.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tts_server_testing {

using namespace std::chrono_literals;

// Generous: the tests run on loaded two-core machines.
inline constexpr std::chrono::milliseconds k_patience = 20s;

// A stand-in for the desktop product: a child that only waits to be killed.
class ParentStandIn {
public:
    ParentStandIn() : pid_(::fork()) {
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    ~ParentStandIn() { end(); }
    ParentStandIn(const ParentStandIn&) = delete;
    ParentStandIn& operator=(const ParentStandIn&) = delete;

    pid_t pid() const { return pid_; }
    // Kills and reaps it, so even a watcher that asks kill(pid, 0) sees it gone.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Limits on open descriptors to start a child with.
struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

struct Ready {
    int port = 0;
    std::string token;
    long pid = 0;
};

class ServerProcess {
public:
    // With a descriptor limit, the child starts with those soft and hard limits on open
    // descriptors, as a system with a low limit would start it.
    ServerProcess(const std::string& executable, const std::vector<std::string>& args,
                  std::optional<DescriptorLimit> descriptor_limit = std::nullopt) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> words{executable};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (descriptor_limit) {
            // Spawning sets no limits: the child sets its own between fork and exec, with
            // calls that are safe there.
            const rlimit limit{static_cast<rlim_t>(descriptor_limit->soft), static_cast<rlim_t>(descriptor_limit->hard)};
            pid_ = ::fork();
            if (pid_ == 0) {
                if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                    ::_exit(127);
                }
                ::execve(executable.c_str(), argv.data(), environ);
                ::_exit(127);
            }
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
            if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
            posix_spawn_file_actions_destroy(&actions);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServerProcess() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line of standard output, with its newline; empty when none came in time.
    std::string first_line() {
        const auto deadline = std::chrono::steady_clock::now() + k_patience;
        while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!read_some(out_, stdout_, 100ms) && exited()) break;
        }
        const std::size_t end = stdout_.find('\n');
        return end == std::string::npos ? std::string() : stdout_.substr(0, end + 1);
    }

    // The exit code (128 + signal for a signal), or nothing when it has not ended in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = k_patience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (exit_code_) drain();
        return exit_code_;
    }

    // Standard error collected so far, after waiting up to the patience for text to appear.
    const std::string& error_text_containing(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + k_patience;
        while (error_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!read_some(err_, error_, 100ms) && exited()) break;
        }
        return error_;
    }

    // Its resident set size (see below).
    std::uint64_t resident_bytes() const;

    const std::string& standard_output() const { return stdout_; }
    const std::string& standard_error() const { return error_; }
    // Takes in what standard error holds now without waiting, so that a long run's lines never
    // fill the pipe and stop the server at its next line.
    void collect_standard_error() {
        while (read_some(err_, error_, 0ms)) {
        }
    }

private:
    bool exited() {
        if (exit_code_) return true;
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return pid_ <= 0;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // Reads what is there within the wait; false when nothing came.
    static bool read_some(int fd, std::string& into, std::chrono::milliseconds wait) {
        pollfd entry{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // After the exit: everything the pipes still hold.
    void drain() {
        while (read_some(out_, stdout_, 200ms)) {
        }
        while (read_some(err_, error_, 200ms)) {
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> exit_code_;
    std::string stdout_;
    std::string error_;
};

// The resident set size of a process from /proc, 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid);

// The READY line's values when the line has exactly the documented form.
std::optional<Ready> parse_ready_line(const std::string& line);

}  // namespace tts_server_testing
