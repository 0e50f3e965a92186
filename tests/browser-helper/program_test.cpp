// The built quillmarsh-browser-helper, started by this test as the desktop product would start it:
// this process is its parent and listens on a 0600 socket in a private temporary directory. Every
// child is reaped and every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/browser-helper/desktop_socket.h"
#include "tests/browser-helper/extension_folder.h"
#include "tests/browser-helper/read_to_end.h"
#include "tests/browser-helper/wire_summary.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using browser_helper_test::DesktopSocket;
using browser_helper_test::ExtensionFolder;
using browser_helper_test::read_to_end;
using browser_helper_test::wire_summary;

const char* const kHelper = QUILLMARSH_BROWSER_HELPER_EXE;
constexpr const char* kScenarioVariable = "QUILLMARSH_BROWSER_HELPER_SCENARIO";
constexpr const char* kTestSwitchVariable = "QUILLMARSH_BROWSER_HELPER_TEST_SIMULATION";
const std::string kSimulationNotice = "[browser-helper] test switch on: driving a simulated browser\n";
constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";
constexpr auto kWait = 20s;
const std::string kUsage =
    "usage: quillmarsh-browser-helper --version | --check | --request | --open-settings | --connect <socket>\n";


// The environment that has the helper drive the simulated browser of `scenario`.
std::vector<std::string> simulated(const std::filesystem::path& scenario) {
  return {std::string(kScenarioVariable) + "=" + scenario.string(), std::string(kTestSwitchVariable) + "=1"};
}

// One run of the helper: started at construction, its outputs collected when it has ended.
class HelperProcess {
 public:
  // `environment` adds "NAME=value" entries to this process's environment, from which the test
  // switch and the scenario are removed first. `through_shell` puts a shell between this process
  // and the helper, so that its parent is not the process that listens.
  explicit HelperProcess(std::vector<std::string> arguments, const std::vector<std::string>& environment = {},
                         bool through_shell = false) {
    std::vector<std::string> argv_storage;
    if (through_shell) argv_storage = {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"};
    argv_storage.emplace_back(kHelper);
    argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_storage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view variable(*entry);
      if (!variable.starts_with(std::string(kScenarioVariable) + "=") &&
          !variable.starts_with(std::string(kTestSwitchVariable) + "="))
        env_storage.emplace_back(*entry);
    }
    env_storage.insert(env_storage.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (::posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~HelperProcess() { finish(); }

  // The exit status once the helper ended within the bound; -1 when it had to be killed.
  int finish() {
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      int status = 0;
      pid_t reaped = 0;
      while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (reaped == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = -1;
      } else {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pid_ = -1;
      // Every writer of the pipes has ended now, so reading them to the end cannot block.
      output_ = read_to_end(out_fd_);
      errors_ = read_to_end(err_fd_);
    }
    return status_;
  }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string output_;
  std::string errors_;
};

TEST(Program, SimulatedInstallEndsWithStatusZero) {
  ExtensionFolder folder;
  const auto scenario = folder.base() / "scenario.json";
  std::ofstream(scenario) << R"({"windowDelayMs": 20, "navigationDelayMs": 20, "chooserDelayMs": 50,
                                 "loadDelayMs": 50, "loadableFolders": {")"
                          << folder.folder().string() << "\": \"" << kId << "\"}}";
  DesktopSocket desktop;
  ASSERT_TRUE(desktop.listening());
  HelperProcess helper({"--connect", desktop.path()}, simulated(scenario));
  ASSERT_TRUE(desktop.accept_within(kWait));

  EXPECT_EQ(desktop.read_line(kWait), "{\"type\":\"hello\",\"trusted\":true,\"version\":\"0.1.1\"}\n");
  ASSERT_TRUE(desktop.send(
      browser_helper_test::operation_line("install", folder.folder().string(), folder.root().string(), kId)));
  std::vector<std::string> seen;
  while (const auto line = desktop.read_line(kWait)) {
    seen.push_back(wire_summary(*line));
    if (seen.back() == "phase=awaiting_profile") {
      ASSERT_TRUE(desktop.send("{\"type\":\"continue\"}\n"));
    }
    if (seen.back().starts_with("result")) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"phase=checking_permission", "phase=opening_chrome",
                                            "phase=awaiting_profile", "phase=checking_developer_mode",
                                            "phase=loading_extension", "phase=verifying", "phase=completed",
                                            std::string("result ok=true extensionId=") + kId}));
  EXPECT_TRUE(desktop.ends_without_more(kWait));
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.output(), "");
  // The completed phase goes straight to the desktop product, without a line of its own.
  EXPECT_EQ(helper.errors().find("phase=Completed"), std::string::npos);
  EXPECT_NE(helper.errors().find("[browser-helper] op=op-42 result=ok ms="), std::string::npos) << helper.errors();
}

TEST(Program, BadCommandLinesPrintTheUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--connect"}, {"--connect", "/a.sock", "/b.sock"}, {"--VERSION"}, {"--connect=/a.sock"}};
  for (const auto& arguments : cases) {
    HelperProcess helper(arguments);
    EXPECT_EQ(helper.finish(), 2) << arguments.size();
    EXPECT_EQ(helper.errors(), kUsage);
    EXPECT_EQ(helper.output(), "");
  }
}

TEST(Program, VersionAndPermissionCheck) {
  HelperProcess version({"--version", "-psn_0_4711"});
  EXPECT_EQ(version.finish(), 0);
  EXPECT_EQ(version.output(), "quillmarsh-browser-helper 0.1.1\n");

  // This system grants no accessibility permission; the simulated one does.
  HelperProcess untrusted({"--check"});
  EXPECT_EQ(untrusted.finish(), 1);
  EXPECT_EQ(untrusted.output(), "{\"trusted\":false}\n");
  ExtensionFolder scratch;
  const auto scenario = scratch.base() / "scenario.json";
  std::ofstream(scenario) << "{}";
  HelperProcess trusted({"--check"}, simulated(scenario));
  EXPECT_EQ(trusted.finish(), 0);
  EXPECT_EQ(trusted.output(), "{\"trusted\":true}\n");
  EXPECT_EQ(trusted.errors(), kSimulationNotice);
}

TEST(Program, AScenarioWithoutTheTestSwitchChangesNothing) {
  ExtensionFolder scratch;
  const auto scenario = scratch.base() / "scenario.json";
  std::ofstream(scenario) << "{}";
  const std::vector<std::string> scenario_only = {std::string(kScenarioVariable) + "=" + scenario.string()};
  const std::vector<std::string> switch_not_one = {std::string(kScenarioVariable) + "=" + scenario.string(),
                                                   std::string(kTestSwitchVariable) + "=true"};
  for (const auto& environment : {scenario_only, switch_not_one}) {
    HelperProcess check({"--check"}, environment);
    EXPECT_EQ(check.finish(), 1);
    EXPECT_EQ(check.output(), "{\"trusted\":false}\n");
    EXPECT_EQ(check.errors(), "");

    // The desktop product is greeted as by the untrusted system, not the simulated browser.
    DesktopSocket desktop;
    ASSERT_TRUE(desktop.listening());
    HelperProcess helper({"--connect", desktop.path()}, environment);
    ASSERT_TRUE(desktop.accept_within(kWait));
    EXPECT_EQ(desktop.read_line(kWait), "{\"type\":\"hello\",\"trusted\":false,\"version\":\"0.1.1\"}\n");
    ASSERT_TRUE(desktop.send("{\"type\":\"cancel\"}\n"));
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errors(), "");
  }
}

TEST(Program, OpenSettingsThatCannotOpenSaysWhy) {
  HelperProcess settings({"--open-settings"});
  const int status = settings.finish();
  // This system has no settings opener; where some program answers to its name (mailcap's
  // run-mailcap, say), its status counts and its own complaints come first on the shared stderr.
  if (status != 0) {
    EXPECT_EQ(status, 1);
    const std::string& errors = settings.errors();
    const std::string prefix = "[browser-helper] cannot open the accessibility settings: ";
    const std::size_t line = errors.find(prefix);
    ASSERT_NE(line, std::string::npos) << errors;
    EXPECT_TRUE(line == 0 || errors[line - 1] == '\n') << errors;
    EXPECT_EQ(errors.find('\n', line), errors.size() - 1) << errors;
    EXPECT_EQ(errors.find("[browser-helper]", line + 1), std::string::npos) << errors;
  }
}

TEST(Program, FailedConnectionsExitOne) {
  DesktopSocket shared(0660);
  HelperProcess group_readable({"--connect", shared.path()});
  EXPECT_EQ(group_readable.finish(), 1);
  EXPECT_EQ(group_readable.errors(), "[browser-helper] cannot connect: permission denied\n");

  HelperProcess missing({"--connect", shared.path() + ".missing"});
  EXPECT_EQ(missing.finish(), 1);
  EXPECT_EQ(missing.errors(), "[browser-helper] cannot connect: entity not found\n");

  HelperProcess relative({"--connect", "desktop.sock"});
  EXPECT_EQ(relative.finish(), 1);
  EXPECT_EQ(relative.errors(), "[browser-helper] cannot connect: permission denied\n");
}

TEST(Program, APeerThatDidNotStartTheHelperIsRefusedWithStatusThree) {
  DesktopSocket desktop;
  ASSERT_TRUE(desktop.listening());
  HelperProcess helper({"--connect", desktop.path()}, {}, true);
  ASSERT_TRUE(desktop.accept_within(kWait));
  EXPECT_TRUE(desktop.ends_without_more(kWait));  // no hello, the connection closed
  EXPECT_EQ(helper.finish(), 3);
  EXPECT_EQ(helper.errors(), "[browser-helper] refused a peer (pid " + std::to_string(::getpid()) + ", Unsigned)\n");
}

}  // namespace
