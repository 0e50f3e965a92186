#include "browser-helper/platform/helper_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "browser-helper/platform/linux/linux_system.h"
#include "browser-helper/platform/sim/chrome_scenario_json.h"
#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/src/ax/real_ax.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ChromeScenarioJson, ReadsEveryMemberAndRefusesUnknownOnes) {
  const auto scenario = sim::parse_chrome_scenario(R"({
    "trusted": false, "installed": true, "running": true, "existingWindows": 2, "launchFails": true,
    "newWindows": ["private", "profile_picker", "fresh"], "windowDelayMs": 10, "navigationDelayMs": 20,
    "developerMode": true, "developerModeLocked": true,
    "extensions": [{"id": "abcdefghijklmnopabcdefghijklmnop", "name": "Ext", "folder": "/e/x", "enabled": false, "cardReload": false}],
    "loadableFolders": {"/e/y": "ponmlkjihgfedcbaponmlkjihgfedcba"}, "panelService": false,
    "slashOpensGoToFolder": false, "loadDelayMs": 30, "dialogAfterLoad": true, "dialogDurationMs": 40,
    "focusStaysElsewhere": true})");
  ASSERT_TRUE(scenario.has_value());
  EXPECT_FALSE(scenario->trusted);
  EXPECT_EQ(scenario->existing_windows, 2);
  EXPECT_EQ(scenario->new_windows, (std::vector{sim::NewWindowKind::Private, sim::NewWindowKind::ProfilePicker,
                                                sim::NewWindowKind::Fresh}));
  EXPECT_EQ(scenario->window_delay_ms, 10u);
  ASSERT_EQ(scenario->extensions.size(), 1u);
  EXPECT_FALSE(scenario->extensions[0].card_reload);
  EXPECT_EQ(scenario->loadable_folders.at("/e/y"), "ponmlkjihgfedcbaponmlkjihgfedcba");
  EXPECT_EQ(scenario->dialog_duration_ms, 40u);
  EXPECT_TRUE(scenario->focus_stays_elsewhere);

  for (const char* bad : {R"({"trusted": 1})", R"({"unknown": true})", R"({"newWindows": ["tiny"]})",
                          R"({"windowDelayMs": -1})", R"({"windowDelayMs": 1.5})", R"([])", R"({"trusted":true,"trusted":false})",
                          R"({"extensions": [{"id": "x", "colour": "red"}]})"}) {
    EXPECT_FALSE(sim::parse_chrome_scenario(bad).has_value()) << bad;
  }
  EXPECT_TRUE(sim::parse_chrome_scenario("{}").has_value());
}

TEST(HelperPlatform, WithoutAScenarioTheHelperIsNotTrusted) {
  sim::ManualClock clock;
  const auto platform = HelperPlatform::open(clock, nullptr);
  ax::RealAx ax(platform->ax_platform());
  EXPECT_FALSE(ax.trusted());
  EXPECT_FALSE(ax::request_trust(platform->ax_platform().accessibility));
  EXPECT_EQ(std::get<ax::Status>(ax.attr_code(ax.app(::getpid()), "AXRole")), ax::kApiDisabled);
  EXPECT_EQ(ax.open_new_chrome_window(false), ax::LaunchOutcome::NotInstalled);
  EXPECT_FALSE(platform->problem().has_value());
}

TEST(HelperPlatform, AScenarioFileRunsTheSimulatedBrowser) {
  char pattern[] = "/tmp/bh-scenario-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "good.json") << R"({"running": true, "existingWindows": 1})";
  std::ofstream(dir / "bad.json") << R"({"running": "yes"})";

  sim::ManualClock clock;
  const auto good = HelperPlatform::open(clock, (dir / "good.json").c_str());
  ax::RealAx ax(good->ax_platform());
  EXPECT_TRUE(ax.trusted());
  ASSERT_EQ(ax.chrome_pids().size(), 1u);
  EXPECT_EQ(ax.elements(ax.app(ax.chrome_pids()[0]), "AXWindows").size(), 1u);

  EXPECT_EQ(HelperPlatform::open(clock, (dir / "bad.json").c_str())->problem(), "scenario invalid");
  EXPECT_EQ(HelperPlatform::open(clock, (dir / "missing.json").c_str())->problem(), "scenario unreadable");
  fs::remove_all(dir);
}

TEST(LinuxSystem, ListsProcessesAndRunsPrograms) {
  linux_os::LinuxSystem system;
  const auto pids = system.list_pids(8192);
  EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<std::int32_t>(::getpid())), pids.end());
  EXPECT_EQ(system.pid_path(static_cast<std::int32_t>(::getpid()), 4096), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(system.pid_path(static_cast<std::int32_t>(::getpid()), 4), std::nullopt);  // does not fit

  using Streams = ax::IProgramRunner::Streams;
  EXPECT_EQ(system.run("/bin/sh", {"-c", "exit 0"}, Streams::NullDevice), 0);
  EXPECT_EQ(system.run("/bin/sh", {"-c", "echo noise; exit 4"}, Streams::NullDevice), 4);
  EXPECT_EQ(system.run("/nonexistent/open", {}, Streams::Inherit), std::nullopt);
}

}  // namespace
}  // namespace platform
