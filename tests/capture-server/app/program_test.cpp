// Black-box tests of the built program: started with a temporary root and a parent
// process, talked to over loopback only, stopped by SIGTERM or by its parent's exit.

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture-server/src/json/json_reader.h"
#include "tests/capture-server/support/loopback_client.h"

extern char** environ;

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using testing::round_trip;
using testing::get_request;
using testing::LoopbackSocket;
using testing::parse_reply;

namespace fs = std::filesystem;

// A stand-in for the desktop product: a child that waits until it is killed.
pid_t start_parent() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string read_available(int fd, std::chrono::milliseconds timeout, bool until_eof) {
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
  // With `stdout_closed` nobody reads the program's standard output: its writes fail.
  explicit Program(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool stdout_closed = false) {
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
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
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

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qma-program-XXXXXX";
    root_ = fs::canonical(::mkdtemp(pattern)).string();
    parent_ = start_parent();
  }
  void TearDown() override {
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
    fs::remove_all(root_);
  }

  std::unique_ptr<Program> serve(std::vector<std::string> env = {}) {
    auto program = std::make_unique<Program>(
        std::vector<std::string>{"serve", "--root", root_, "--parent-pid", std::to_string(parent_)}, std::move(env));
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

TEST_F(ProgramTest, ServesOverLoopbackAndStopsOnSigterm) {
  auto program = serve();
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto health = round_trip(port_, get_request("/health", token_));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"version":"0.5.3"})");
  auto refused = round_trip(port_, get_request("/health", std::nullopt));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(round_trip(port_, get_request("/health", token_, "HEAD")).status, 405);
  EXPECT_EQ(round_trip(port_, get_request("/nothing", token_)).status, 404);

  std::string header_16385 = "GET /health HTTP/1.1\r\nX-Pad: ";
  header_16385 += std::string(16385 - header_16385.size(), 'a') + "\r\n\r\n";
  EXPECT_EQ(round_trip(port_, header_16385).status, 431);
  EXPECT_EQ(round_trip(port_, "POST /decode HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").status, 501);
  EXPECT_EQ(round_trip(port_, "GET /health\r\n\r\n").status, 400);
  EXPECT_EQ(round_trip(port_, "POST /decode HTTP/1.1\r\nContent-Length: -3\r\n\r\n").status, 400);
  {
    LoopbackSocket socket(port_);
    ASSERT_TRUE(socket.send_all("POST /decode HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"));
    ASSERT_TRUE(socket.send_all(std::string(1048577, 'z')));
    EXPECT_EQ(parse_reply(socket.read_all()).status, 413);
  }

  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2800ms);
  EXPECT_NE(program->standard_error().find("[audio] listening on 127.0.0.1:" + std::to_string(port_) + ", root " +
                                           root_ + ", parent " + std::to_string(parent_) + "\n"),
            std::string::npos);
  EXPECT_NE(program->standard_error().find("[audio] SIGTERM; finalising 0 capture(s) and 0 video recording(s)\n"),
            std::string::npos)
      << program->standard_error();
  // Standard output carries the READY line and nothing else.
  EXPECT_EQ(std::count(program->standard_output().begin(), program->standard_output().end(), '\n'), 1);
}

TEST_F(ProgramTest, EndsWhenItsParentExits) {
  auto program = serve();
  EXPECT_EQ(round_trip(port_, get_request("/health", token_)).status, 200);
  ::kill(parent_, SIGKILL);
  ::waitpid(parent_, nullptr, 0);
  EXPECT_EQ(program->wait_exit(5s), 0);
  EXPECT_NE(program->standard_error().find("[audio] parent " + std::to_string(parent_) +
                                           " exited; finalising 0 capture(s) and 0 video recording(s)\n"),
            std::string::npos)
      << program->standard_error();
}

TEST_F(ProgramTest, ClosedStandardOutputDoesNotEndTheServer) {
  Program program({"serve", "--root", root_, "--parent-pid", std::to_string(parent_)}, {}, true);
  std::string log = program.wait_for_error_line("listening on 127.0.0.1:");
  auto at = log.find("listening on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 23)));
  // Still serving after its READY line went into a closed pipe.
  EXPECT_EQ(round_trip(port, get_request("/health", std::nullopt)).status, 401);
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(5s), 0);
}

TEST_F(ProgramTest, ParentGoneBeforeStartEndsRightAfterReady) {
  pid_t gone = gone_pid();
  Program program({"serve", "--root", root_, "--parent-pid", std::to_string(gone)});
  EXPECT_TRUE(program.ready_line().starts_with("QUILLMARSH_AUDIO_READY {"));
  EXPECT_EQ(program.wait_exit(5s), 0);
  EXPECT_NE(program.standard_error().find("[audio] parent " + std::to_string(gone) + " exited;"), std::string::npos);
}

TEST_F(ProgramTest, CommandLineErrorsExitWithTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "quillmarsh-audio: usage: quillmarsh-audio serve --root <abs dir> --parent-pid <pid>\n"},
      {{"serve", "--root", "rel", "--parent-pid", "2"}, "quillmarsh-audio: --root must be an absolute directory\n"},
      {{"serve", "--root", root_, "--parent-pid", "1"}, "quillmarsh-audio: --parent-pid must be a pid\n"},
  };
  for (const auto& [args, message] : cases) {
    Program program(args);
    EXPECT_EQ(program.wait_exit(5s), 2);
    EXPECT_EQ(program.standard_error(), message);
    EXPECT_EQ(program.standard_output(), "");
  }
}

TEST_F(ProgramTest, VoicesPrintsOneObjectWithoutLineFeed) {
  Program program({"voices"});
  EXPECT_EQ(program.wait_exit(5s), 0);
  EXPECT_EQ(program.standard_output(), R"({"voices":[]})");
}

TEST_F(ProgramTest, ScenarioFileDescribesTheSystemInTestMode) {
  std::string scenario = root_ + "/scenario.json";
  std::ofstream(scenario) << R"({"os": "14.2.0", "microphone": "denied",
      "inputs": [{"id": 3, "uid": "sim-mic", "name": "Sim Mic", "transport": "usb ", "nominalRate": 48000, "streams": [1]}],
      "defaultInput": 3,
      "applications": [{"pid": 77, "bundleId": "com.example.call", "name": "Call", "policy": 0}]})";
  {
    auto program = serve({"QUILLMARSH_AUDIO_TEST_STRATEGIES=1", "QUILLMARSH_AUDIO_SCENARIO=" + scenario});
    auto capabilities = read_json_object(round_trip(port_, get_request("/capabilities", token_)).body);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->at("os"), JsonValue("14.2.0"));
    EXPECT_EQ(capabilities->at("systemAudio"), JsonValue(true));
    EXPECT_EQ(round_trip(port_, get_request("/sources", token_)).body,
              R"({"applications":[{"bundleId":"com.example.call","name":"Call","pids":[77]}],)"
              R"("inputs":[{"isDefault":true,"name":"Sim Mic","transport":"usb","uid":"sim-mic"}]})");
    EXPECT_EQ(round_trip(port_, get_request("/permissions", token_)).body,
              R"({"microphone":"denied","systemAudio":"unknown"})");
  }
  {
    // Outside test mode the scenario is ignored and the real system answers.
    auto program = serve({"QUILLMARSH_AUDIO_SCENARIO=" + scenario});
    auto capabilities = read_json_object(round_trip(port_, get_request("/capabilities", token_)).body);
    ASSERT_TRUE(capabilities);
    EXPECT_NE(capabilities->at("os"), JsonValue("14.2.0"));
    EXPECT_EQ(round_trip(port_, get_request("/sources", token_)).body, R"({"applications":[],"inputs":[]})");
  }
  Program broken({"serve", "--root", root_, "--parent-pid", std::to_string(parent_)},
                 {"QUILLMARSH_AUDIO_TEST_STRATEGIES=1", "QUILLMARSH_AUDIO_SCENARIO=" + root_ + "/missing.json"});
  EXPECT_EQ(broken.wait_exit(5s), 2);
}

TEST_F(ProgramTest, ConcurrentClientsAreAllAnsweredAndNothingLeaks) {
  auto program = serve();
  EXPECT_EQ(round_trip(port_, get_request("/health", token_)).status, 200);
  std::this_thread::sleep_for(2500ms);  // let the first connection's close finish
  std::size_t descriptors_before = open_descriptors(program->pid());

  constexpr int kClients = 100;
  constexpr int kRequestsEach = 5;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      int answered = 0;
      for (int r = 0; r < kRequestsEach; ++r)
        if (round_trip(port_, get_request(r % 2 ? "/capabilities" : "/health", token_)).status == 200) ++answered;
      return answered;
    }));
  }
  int answered = 0;
  for (auto& client : clients) answered += client.get();
  EXPECT_EQ(answered, kClients * kRequestsEach);

  std::size_t descriptors_after = 0;
  for (int k = 0; k < 100; ++k) {
    descriptors_after = open_descriptors(program->pid());
    if (descriptors_after <= descriptors_before) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(descriptors_after, descriptors_before);
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait_exit(5s), 0);
}

}  // namespace
}  // namespace qmaudio
