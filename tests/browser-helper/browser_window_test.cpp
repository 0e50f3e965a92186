// Finding or opening the workflow's window, and the key presses' focus tests, on the simulated
// browser.
#include <gtest/gtest.h>

#include "browser-helper/platform/sim/sim_chrome.h"
#include "tests/browser-helper/flow_harness.h"

namespace workflow {
namespace {

using platform::sim::ChromeScenario;
using platform::sim::NewWindowKind;
using platform::sim::SimChrome;
using protocol::ErrorCode;

class BrowserWindow : public ::testing::Test, protected browser_helper_test::FlowHarness {
 protected:
  void start(ChromeScenario scenario) { chrome = std::make_unique<SimChrome>(world, std::move(scenario)); }
  // A browser that already runs and shows `windows` windows.
  void start_running(int windows) {
    ChromeScenario scenario;
    scenario.running = true;
    scenario.existing_windows = windows;
    start(scenario);
  }
  std::vector<std::string> launcher_arguments(std::size_t run) const { return world.runs().at(run).args; }
  // Works in the browser's first window, as if the window step had chosen it.
  std::int32_t adopt_first_window() {
    const std::int32_t chrome_pid = *chrome->browser_pid();
    flow.pid = chrome_pid;
    flow.app = ax.app(chrome_pid);
    flow.window = ax.elements(flow.app, "AXWindows").at(0);
    return chrome_pid;
  }

  std::unique_ptr<SimChrome> chrome;
};

TEST_F(BrowserWindow, StartsTheBrowserOrAsksTheRunningOneForANewWindow) {
  start({});
  ASSERT_TRUE(flow.open_window().ok()) << log_text();
  EXPECT_EQ(launcher_arguments(0), (std::vector<std::string>{"-b", "com.google.Chrome", "--args", "--new-window"}));
  EXPECT_EQ(flow.pid, *chrome->browser_pid());
  EXPECT_EQ(world.messaging_timeout(world.app_element(flow.pid)), 5.0f);

  // Now a browser runs: a fresh instance is asked for, and the old window is never taken.
  const auto first_window = flow.window;
  ASSERT_TRUE(flow.open_window().ok());
  EXPECT_EQ(launcher_arguments(1).front(), "-n");
  EXPECT_FALSE(ax.same(first_window, flow.window));
  EXPECT_EQ(chrome->windows().size(), 2u);
  // The accessibility tree was turned on once, however often the application element was met.
  EXPECT_EQ(flow.manual_accessibility_apps.size(), 1u);
}

TEST_F(BrowserWindow, WindowsThatDoNotAnswerAsWindowsGetOneRetryWithTheEnhancedInterface) {
  ChromeScenario scenario;
  scenario.running = true;
  scenario.existing_windows = 1;
  scenario.new_windows = {NewWindowKind::None, NewWindowKind::Fresh};
  start(scenario);
  const auto old_window = chrome->windows().at(0);
  world.set_read_status(old_window, "AXRole", ax::kCannotComplete);

  ASSERT_TRUE(flow.open_window().ok()) << log_text();
  EXPECT_TRUE(logged("new_window=none windows=1 before=1 role/subrole=err-25204/AXStandardWindow")) << log_text();
  EXPECT_TRUE(logged("retry=1"));
  EXPECT_TRUE(logged("enhanced_early=0 now=true"));
  ASSERT_EQ(flow.early_enhanced_apps.size(), 1u);
  EXPECT_EQ(chrome->opens(), 2);
}

TEST_F(BrowserWindow, TheSameFindingOnTheRetryGoesOnToTheChooserTest) {
  ChromeScenario scenario;
  scenario.running = true;
  scenario.existing_windows = 1;
  scenario.new_windows = {NewWindowKind::None};
  start(scenario);
  world.set_read_status(chrome->windows().at(0), "AXRole", ax::kCannotComplete);
  EXPECT_EQ(flow.open_window().error(), ErrorCode::UiNotSupported);
  EXPECT_EQ(chrome->opens(), 2);
  EXPECT_EQ(flow.profile_pauses, 0u);
}

TEST_F(BrowserWindow, AProfileChooserShownInsteadOfANewWindowAsksTheUser) {
  ChromeScenario scenario;
  scenario.running = true;
  scenario.new_windows = {NewWindowKind::ProfilePicker, NewWindowKind::None};
  start(scenario);
  // The chooser is already open when the workflow asks for a window: nothing new appears.
  ASSERT_EQ(ax.open_new_chrome_window(true), ax::LaunchOutcome::Launched);
  clock.advance(1000);
  channel.on_wait = [&] {
    chrome->user_chooses_profile();
    return false;
  };
  ASSERT_TRUE(flow.open_window().ok()) << log_text();
  EXPECT_TRUE(logged("window=none picker=open"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"paused=PROFILE_SELECTION_REQUIRED"}));
}

TEST_F(BrowserWindow, SwitchingToAnotherWindowDuringTheProfileWaitOpensAgain) {
  ChromeScenario scenario;
  scenario.window_delay_ms = 0;
  start(scenario);
  ASSERT_TRUE(flow.open_window().ok());
  EXPECT_TRUE(flow.after_profile().ok());  // still focused on our window
  EXPECT_FALSE(logged("profile=switched"));

  chrome->user_chooses_profile();  // another window comes up and takes the focus
  ASSERT_TRUE(flow.after_profile().ok());
  EXPECT_TRUE(logged("profile=switched"));
  EXPECT_EQ(chrome->opens(), 2);
}

TEST_F(BrowserWindow, PrepareNavigatesAFreshWindowToTheExtensionsPage) {
  start({});
  ASSERT_TRUE(flow.open_window().ok());
  ASSERT_TRUE(flow.prepare().ok()) << log_text();
  EXPECT_EQ(chrome->url(chrome->windows().at(0)), "chrome://extensions/");
  ASSERT_TRUE(flow.enhanced_app.has_value());
  EXPECT_EQ(world.text(world.app_element(flow.pid), "AXEnhancedUserInterface"), "true");
  EXPECT_TRUE(flow.extensions_web().has_value());
}

TEST_F(BrowserWindow, FocusTestsNameWhatIsMissing) {
  start_running(2);
  const std::int32_t chrome_pid = adopt_first_window();  // the focused window is the second one
  const auto field = flow.find_all(flow.window, 30, patterns::AnyTextField, true, 1).at(0);
  ax.set_bool(field, "AXFocused", true);

  EXPECT_EQ(flow.focus_miss(FocusTarget::Omnibox, field), "front=another_app front_src=ws");
  world.bring_to_front(chrome_pid);
  EXPECT_EQ(flow.focus_miss(FocusTarget::Omnibox, field), "target=omnibox window=false field=true");
  EXPECT_EQ(flow.front_source, "ws");
  EXPECT_EQ(flow.focus_miss(FocusTarget::Panel, field), "target=panel");
  ax.set_bool(field, "AXFocused", false);
  EXPECT_EQ(flow.focus_miss(FocusTarget::PathField, field), "target=path_field");

  // Another browser process in front.
  const std::int32_t second = world.add_process(platform::sim::kChromeExecutable);
  world.bring_to_front(second);
  EXPECT_EQ(flow.focus_miss(FocusTarget::Omnibox, field), "front=another_chrome front_src=ws");

  // Nothing can tell which application is in front.
  world.set_workspace_front(std::nullopt);
  world.set_focused_application(std::nullopt, ax::kCannotComplete);
  world.on_read(world.app_element(chrome_pid), "AXFrontmost",
                [] { return ax::IAccessibilityApi::Copied{ax::kCannotComplete, std::nullopt}; });
  EXPECT_EQ(flow.focus_miss(FocusTarget::Omnibox, field), "front=none err=-25204");
}

TEST_F(BrowserWindow, KeyIsPostedAtOnceWhenTheTargetHasFocus) {
  start_running(1);
  const std::int32_t chrome_pid = adopt_first_window();
  world.bring_to_front(chrome_pid);
  const auto field = *flow.omnibox();
  ax.set_bool(field, "AXFocused", true);

  const std::uint64_t before = clock.now_ms();
  ASSERT_TRUE(flow.key_to(chrome_pid, FocusTarget::Omnibox, field, false).ok());
  EXPECT_EQ(clock.now_ms() - before, 16u);  // two key events, 8 ms after each; no raise, no wait
  EXPECT_EQ(world.keys().size(), 2u);
  EXPECT_TRUE(logged("key front_src=ws"));
  EXPECT_TRUE(channel.lines.empty());
}

TEST_F(BrowserWindow, FocusRestoredByRaisingTypesTheTargetAddressAgain) {
  start_running(1);
  const std::int32_t chrome_pid = adopt_first_window();
  flow.target_url = "chrome://extensions/?id=abcdefghijklmnopabcdefghijklmnop";
  const auto field = *flow.omnibox();
  ax.set_string(field, "AXValue", "something the user typed");

  ASSERT_TRUE(flow.key_to(chrome_pid, FocusTarget::Omnibox, field, false).ok()) << log_text();
  EXPECT_EQ(world.workspace_front(), chrome_pid);
  EXPECT_EQ(world.keys().size(), 2u);
  EXPECT_TRUE(channel.lines.empty());  // raising was enough: no pause
  // The browser navigated on Return to the address the workflow meant, not the user's text.
  clock.advance(1000);
  world.settle();
  EXPECT_EQ(chrome->url(chrome->windows().at(0)), flow.target_url);
}

}  // namespace
}  // namespace workflow
