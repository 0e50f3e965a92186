// One connection end to end inside this process: the helper side (connect, peer check, reader
// thread, socket channel, workflow over the simulated browser) on its own thread, the desktop side
// on the test's thread, over a real Unix socket.
#include "browser-helper/src/main/connection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <thread>

#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/platform/sim/sim_chrome.h"
#include "browser-helper/src/ax/real_ax.h"
#include "tests/browser-helper/desktop_socket.h"
#include "tests/browser-helper/extension_folder.h"
#include "tests/browser-helper/read_to_end.h"
#include "tests/browser-helper/wire_summary.h"

namespace program {
namespace {

using namespace std::chrono_literals;
using browser_helper_test::DesktopSocket;
using browser_helper_test::ExtensionFolder;
using browser_helper_test::wire_summary;

constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";
constexpr auto kLineWait = 5s;  // generous: nothing here waits on real time but the helper thread

class FixedVerifier final : public peer::PeerVerifier {
 public:
  peer::PeerVerdict verdict = peer::Identified{4242, peer::PeerClass::Quillmarsh};
  peer::PeerVerdict classify(int) override { return verdict; }
};

class SimulatedHost final : public IProgramHost {
 public:
  explicit SimulatedHost(platform::sim::ChromeScenario scenario) : scenario_(std::move(scenario)) {}
  workflow::Clock& start_clock() override { return clock_; }
  ax::AxPlatform open_platform(workflow::Clock& clock) override {
    system_ = std::make_unique<platform::sim::SimSystem>(clock, scenario_);
    return system_->world.platform();
  }
  peer::PeerVerifier& peer_verifier() override { return verifier; }

  FixedVerifier verifier;

 private:
  platform::sim::ChromeScenario scenario_;
  platform::sim::ManualClock clock_;
  std::unique_ptr<platform::sim::SimSystem> system_;
};

class Connection : public ::testing::Test {
 protected:
  Connection() {
    platform::sim::ChromeScenario scenario;
    scenario.loadable_folders[folder.folder().string()] = kId;
    host = std::make_unique<SimulatedHost>(scenario);
    options.output = [](std::string_view) {};
    options.errors = [this](std::string_view line) { errors.emplace_back(line); };
  }
  ~Connection() override { finish(); }

  // Starts the helper side and accepts its connection.
  void start() {
    helper = std::thread([this] { exit_status = serve_connection(desktop.path(), *host, options); });
    ASSERT_TRUE(desktop.accept_within(kLineWait));
  }
  // Closes the desktop's end (which ends any wait of the helper) and joins the helper.
  int finish() {
    desktop.close_connection();
    if (helper.joinable()) helper.join();
    return exit_status;
  }
  std::string next() { return desktop.read_line(kLineWait).value_or("<none>"); }
  std::string operation(const std::string& kind = "install") {
    return browser_helper_test::operation_line(kind, folder.folder().string(), folder.root().string(), kId);
  }
  bool error_logged(std::string_view text) const {
    for (const auto& line : errors) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ExtensionFolder folder;
  DesktopSocket desktop;
  std::unique_ptr<SimulatedHost> host;
  ProgramOptions options;
  std::vector<std::string> errors;
  std::thread helper;
  int exit_status = -1;
};

TEST_F(Connection, InstallsAndAnswersOnce) {
  start();
  EXPECT_EQ(next(), "{\"type\":\"hello\",\"trusted\":true,\"version\":\"0.1.1\"}\n");
  ASSERT_TRUE(desktop.send(operation()));
  std::vector<std::string> seen;
  while (true) {
    const std::string line = next();
    seen.push_back(wire_summary(line));
    if (seen.back() == "phase=awaiting_profile") {
      // Noise while the workflow runs: neither is answered, neither disturbs it.
      ASSERT_TRUE(desktop.send("this is not json\n"));
      ASSERT_TRUE(desktop.send(operation("reload")));
      ASSERT_TRUE(desktop.send("{\"type\":\"continue\"}\n"));
    }
    if (!line.starts_with("{\"type\":\"phase\"")) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"phase=checking_permission", "phase=opening_chrome",
                                            "phase=awaiting_profile", "phase=checking_developer_mode",
                                            "phase=loading_extension", "phase=verifying", "phase=completed",
                                            std::string("result ok=true extensionId=") + kId}));
  EXPECT_TRUE(desktop.ends_without_more(kLineWait));
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(error_logged("[browser-helper] op=op-42 result=ok ms="));
}

TEST_F(Connection, InvalidFirstLineGetsTheFixedErrorResult) {
  start();
  next();
  ASSERT_TRUE(desktop.send("{\"type\":\"operation\"}\n"));
  EXPECT_EQ(next(), "{\"type\":\"result\",\"ok\":false,\"errorCode\":\"INTERNAL_ERROR\",\"elapsedMs\":0}\n");
  EXPECT_TRUE(desktop.ends_without_more(kLineWait));
  EXPECT_EQ(finish(), 0);
}

TEST_F(Connection, CancelOrClosingBeforeTheOperationEndsSilently) {
  for (const char* ending : {"{\"type\":\"cancel\"}\n", ""}) {
    DesktopSocket other;
    helper = std::thread([&] { exit_status = serve_connection(other.path(), *host, options); });
    ASSERT_TRUE(other.accept_within(kLineWait));
    ASSERT_TRUE(other.read_line(kLineWait).has_value());  // hello
    if (*ending) {
      ASSERT_TRUE(other.send(ending));
      EXPECT_TRUE(other.ends_without_more(kLineWait));
    }
    other.close_connection();
    helper.join();
    EXPECT_EQ(exit_status, 0) << ending;
  }
}

TEST_F(Connection, NoOperationInTimeEndsSilentlyAndContinueRestartsTheWait) {
  options.operation_wait = 300ms;
  start();
  next();
  EXPECT_TRUE(desktop.ends_without_more(kLineWait));
  EXPECT_EQ(finish(), 0);

  // A continue at 1 s restarts the 2 s wait, so an operation at 2.5 s is still taken.
  options.operation_wait = 2000ms;
  DesktopSocket second;
  helper = std::thread([&] { exit_status = serve_connection(second.path(), *host, options); });
  ASSERT_TRUE(second.accept_within(kLineWait));
  ASSERT_TRUE(second.read_line(kLineWait).has_value());
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(second.send("{\"type\":\"continue\",\"extra\":[1,2]}\n"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(second.send(browser_helper_test::operation_line("reload", folder.folder().string(),
                                                              folder.root().string(), kId)));
  const auto first = second.read_line(kLineWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(wire_summary(*first), "phase=checking_permission");
  second.close_connection();
  helper.join();
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Connection, LinesUpTo65536BytesWithTheirLineFeed) {
  start();
  next();
  // Trailing blanks are trimmed from a line: this operation fills 65535 bytes before its line feed.
  std::string line = operation("reload");
  line.pop_back();
  line.append(65535 - line.size(), ' ');
  line.push_back('\n');
  ASSERT_EQ(line.size(), 65536u);
  ASSERT_TRUE(desktop.send(line));
  EXPECT_EQ(wire_summary(next()), "phase=checking_permission");
  EXPECT_EQ(finish(), 0);

  DesktopSocket second;
  helper = std::thread([&] { exit_status = serve_connection(second.path(), *host, options); });
  ASSERT_TRUE(second.accept_within(kLineWait));
  ASSERT_TRUE(second.read_line(kLineWait).has_value());
  ASSERT_TRUE(second.send(std::string(65536, ' ')));  // no line feed within the limit
  EXPECT_TRUE(second.ends_without_more(kLineWait));
  second.close_connection();
  helper.join();
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Connection, ClosingDuringTheWorkflowCancelsIt) {
  start();
  next();
  ASSERT_TRUE(desktop.send(operation()));
  while (wire_summary(next()) != "phase=awaiting_profile") {
  }
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(error_logged("result=CANCELLED")) << errors.size();
}

TEST_F(Connection, RefusedPeerAndFailedConnection) {
  host->verifier.verdict = peer::Identified{4242, peer::PeerClass::Other};
  start();
  EXPECT_TRUE(desktop.ends_without_more(kLineWait));  // not even a hello
  EXPECT_EQ(finish(), 3);
  EXPECT_EQ(errors, (std::vector<std::string>{"[browser-helper] refused a peer (pid 4242, Other)\n"}));

  errors.clear();
  DesktopSocket shared(0660);
  EXPECT_EQ(serve_connection(shared.path(), *host, options), 1);
  EXPECT_EQ(errors, (std::vector<std::string>{"[browser-helper] cannot connect: permission denied\n"}));
}

TEST(ServeAdmitted, ADescriptorThatCannotBeDuplicatedIsAFailedConnection) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::sim::ManualClock clock;
    platform::sim::SimWorld world(clock);
    ax::RealAx ax(world.platform());
    ProgramOptions child_options;
    child_options.errors = [&](std::string_view line) { (void)!::write(report[1], line.data(), line.size()); };
    // Use up every descriptor the process may have.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    ::_exit(serve_admitted(sockets[0], ax, clock, child_options));
  }
  ::close(report[1]);
  ::close(sockets[0]);
  const std::string reported = browser_helper_test::read_to_end(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(reported.starts_with("[browser-helper] cannot duplicate the socket: ")) << reported;
  // Nothing was sent, and the helper's end is closed.
  char byte = 0;
  EXPECT_EQ(::read(sockets[1], &byte, 1), 0);
  ::close(sockets[1]);
}

}  // namespace
}  // namespace program
