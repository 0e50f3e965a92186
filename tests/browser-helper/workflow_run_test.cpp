// Whole workflow runs over the simulated browser: the phases and pauses the desktop product sees,
// the result, what the browser ends up showing, and the accessibility flags left behind.
#include "browser-helper/src/workflow/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "browser-helper/platform/sim/sim_chrome.h"
#include "tests/browser-helper/extension_folder.h"
#include "tests/browser-helper/flow_harness.h"

namespace workflow {
namespace {

using browser_helper_test::kExtensionId;
using platform::sim::ChromeScenario;
using platform::sim::NewWindowKind;
using platform::sim::SimChrome;
using platform::sim::SimExtension;
using protocol::ErrorCode;
using protocol::Kind;
const std::vector<std::string> kUpToDeveloperMode = {"phase=checking_permission", "phase=opening_chrome",
                                                     "phase=awaiting_profile", "phase=checking_developer_mode"};

std::vector<std::string> then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

SimExtension installed(bool enabled = true, bool card_reload = true) {
  return SimExtension{kExtensionId, "Quillmarsh", "/elsewhere/quillmarsh-ext", enabled, card_reload, 0};
}

class WorkflowRun : public ::testing::Test, protected browser_helper_test::FlowHarness {
 protected:
  WorkflowRun() {
    operation.folder = folder.folder().string();
    operation.extensions_root = folder.root().string();
  }

  void start(ChromeScenario scenario) {
    scenario.loadable_folders[folder.folder().string()] = kExtensionId;
    chrome = std::make_unique<SimChrome>(world, std::move(scenario));
  }

  protocol::Result run() { return workflow::run(operation, ax, clock, channel, diagnostics); }

  std::optional<std::string> app_flag(const char* name) const {
    return world.text(world.app_element(*chrome->browser_pid()), name);
  }

  browser_helper_test::ExtensionFolder folder;
  std::unique_ptr<SimChrome> chrome;
};

// Runs whose desktop product simply says continue whenever asked.
struct StraightCase {
  const char* name;
  std::function<void(ChromeScenario&)> scene;
  Kind kind;
  std::optional<ErrorCode> error;   // none: success with the extension id
  std::vector<std::string> events;  // what the desktop product sees before the result
  std::vector<std::string> logs;    // diagnostic texts that must appear
};

class StraightRuns : public WorkflowRun, public ::testing::WithParamInterface<StraightCase> {};

TEST_P(StraightRuns, SendPhasesAndResult) {
  const StraightCase& c = GetParam();
  ChromeScenario scenario;
  c.scene(scenario);
  start(scenario);
  operation.kind = c.kind;

  const protocol::Result result = run();
  EXPECT_EQ(result.ok, !c.error.has_value());
  EXPECT_EQ(result.error_code, c.error);
  EXPECT_EQ(result.extension_id, c.error ? std::nullopt : std::optional<std::string>(kExtensionId));
  EXPECT_EQ(result.elapsed_ms, clock.now_ms());
  EXPECT_EQ(sent(), c.events);
  for (const auto& text : c.logs) EXPECT_TRUE(logged(text)) << text << "\n" << log_text();
  const std::string outcome = c.error ? std::string(protocol::name(*c.error)) : "ok";
  EXPECT_TRUE(log_lines.back().starts_with("[browser-helper] op=op-1 result=" + outcome + " ms=")) << log_lines.back();
  // Whatever happened, the flags this run turned on are off again.
  if (chrome->browser_pid()) {
    EXPECT_EQ(app_flag("AXManualAccessibility"), "false");
    EXPECT_EQ(app_flag("AXEnhancedUserInterface"), "false");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Browser, StraightRuns,
    ::testing::Values(
        StraightCase{"install_through_the_chooser", [](ChromeScenario&) {}, Kind::Install, std::nullopt,
                     then(kUpToDeveloperMode, {"phase=loading_extension", "phase=verifying", "phase=completed"}),
                     {"manual_ax=0", "devmode=0", "chooser=ready ms=", "go_to_folder=shown tries=1", "key front_src=ws"}},
        StraightCase{"install_when_present_reloads_from_the_card",
                     [](ChromeScenario& s) {
                       s.running = true;
                       s.existing_windows = 1;
                       s.developer_mode = true;
                       s.extensions = {installed()};
                     },
                     Kind::Install, std::nullopt,
                     then(kUpToDeveloperMode, {"phase=reloading_extension", "phase=verifying", "phase=completed"}),
                     {"devmode=1", "card=present reload=card levels=1"}},
        StraightCase{"reload_from_the_details_page",
                     [](ChromeScenario& s) {
                       s.running = true;
                       s.developer_mode = true;
                       s.extensions = {installed(true, false)};
                     },
                     Kind::Reload, std::nullopt,
                     then(kUpToDeveloperMode, {"phase=reloading_extension", "phase=verifying", "phase=completed"}),
                     {"card=present reload=none", "stop=parent_none cards=1 id_groups=1 unreadable=0",
                      "details=loaded reload_buttons=1"}},
        StraightCase{"reload_switches_a_disabled_extension_on",
                     [](ChromeScenario& s) {
                       s.running = true;
                       s.developer_mode = true;
                       s.extensions = {installed(false)};
                     },
                     Kind::Reload, std::nullopt,
                     then(kUpToDeveloperMode, {"phase=reloading_extension", "phase=verifying", "phase=completed"}),
                     {"details=loaded reload_buttons=0", "details=no_reload toggles=1 value=0", "details=switched_on"}},
        StraightCase{"disabled_extension_with_a_locked_switch",
                     [](ChromeScenario& s) {
                       s.running = true;
                       s.developer_mode = true;
                       s.enable_toggle_locked = true;
                       s.extensions = {installed(false)};
                     },
                     Kind::Reload, ErrorCode::ExtensionLoadFailed, kUpToDeveloperMode,
                     {"details=no_reload toggles=1 value=0"}},
        StraightCase{"two_reload_controls_on_the_details_page",
                     [](ChromeScenario& s) {
                       s.running = true;
                       s.developer_mode = true;
                       s.details_reload_buttons = 2;
                       s.extensions = {installed(true, false)};
                     },
                     Kind::Reload, ErrorCode::UiNotSupported, kUpToDeveloperMode, {"details=loaded reload_buttons=2"}},
        StraightCase{"developer_mode_blocked",
                     [](ChromeScenario& s) { s.developer_mode_locked = true; }, Kind::Install,
                     ErrorCode::DeveloperModeBlocked, kUpToDeveloperMode, {"devmode=0"}},
        StraightCase{"reload_without_a_card", [](ChromeScenario& s) { s.running = true; }, Kind::Reload,
                     ErrorCode::ExtensionLoadFailed, kUpToDeveloperMode, {}},
        StraightCase{"browser_not_installed", [](ChromeScenario& s) { s.installed = false; }, Kind::Install,
                     ErrorCode::ChromeNotFound, {"phase=checking_permission", "phase=opening_chrome"}, {}},
        StraightCase{"browser_launch_fails", [](ChromeScenario& s) { s.launch_fails = true; }, Kind::Install,
                     ErrorCode::InternalError, {"phase=checking_permission", "phase=opening_chrome"}, {}},
        StraightCase{"dialog_before_the_card",
                     [](ChromeScenario& s) {
                       s.dialog_after_load = true;
                       s.dialog_duration_ms = 20000;  // longer than the first 10 s wait
                     },
                     Kind::Install, std::nullopt,
                     then(kUpToDeveloperMode, {"phase=loading_extension", "phase=verifying",
                                               "phase=awaiting_user_action", "phase=completed"}),
                     {}},
        StraightCase{"go_to_folder_never_shows",
                     [](ChromeScenario& s) { s.slash_opens_go_to_folder = false; }, Kind::Install,
                     ErrorCode::ChooserTimeout, then(kUpToDeveloperMode, {"phase=loading_extension"}),
                     {"go_to_folder=missing tries=3"}},
        StraightCase{"chooser_deadline_passes_before_the_third_try",
                     [](ChromeScenario& s) {
                       s.slash_opens_go_to_folder = false;
                       s.chooser_delay_ms = 12000;
                     },
                     Kind::Install, ErrorCode::ChooserTimeout, then(kUpToDeveloperMode, {"phase=loading_extension"}),
                     {"go_to_folder=missing tries=2"}},
        StraightCase{"no_chooser_service_process",
                     [](ChromeScenario& s) { s.panel_service = false; }, Kind::Install, ErrorCode::UiNotSupported,
                     then(kUpToDeveloperMode, {"phase=loading_extension"}), {}},
        StraightCase{"focus_lost_three_times",
                     [](ChromeScenario& s) { s.focus_stays_elsewhere = true; }, Kind::Install, ErrorCode::FocusLost,
                     {"phase=checking_permission", "phase=opening_chrome", "phase=awaiting_profile",
                      "paused=FOCUS_LOST", "paused=FOCUS_LOST", "paused=FOCUS_LOST"},
                     {"focus=no front=another_app front_src=ws"}},
        StraightCase{"no_window_and_no_profile_chooser",
                     [](ChromeScenario& s) { s.new_windows = {NewWindowKind::None}; }, Kind::Install,
                     ErrorCode::UiNotSupported, {"phase=checking_permission", "phase=opening_chrome"},
                     {"new_window=none windows=0 before=0 role/subrole="}},
        StraightCase{"restored_tabs_are_never_fresh",
                     [](ChromeScenario& s) { s.new_windows = {NewWindowKind::RestoredTabs}; }, Kind::Install,
                     ErrorCode::ProfileSelectionRequired,
                     {"phase=checking_permission", "phase=opening_chrome", "phase=awaiting_profile",
                      "paused=PROFILE_SELECTION_REQUIRED", "paused=PROFILE_SELECTION_REQUIRED",
                      "paused=PROFILE_SELECTION_REQUIRED"},
                     {"fresh=no strips=1 children=2 tabs=2", "window=not_fresh"}},
        StraightCase{"web_page_window_is_not_fresh",
                     [](ChromeScenario& s) { s.new_windows = {NewWindowKind::WebPage, NewWindowKind::Fresh}; },
                     Kind::Install, std::nullopt,
                     {"phase=checking_permission", "phase=opening_chrome", "phase=awaiting_profile",
                      "paused=PROFILE_SELECTION_REQUIRED", "phase=checking_developer_mode", "phase=loading_extension",
                      "phase=verifying", "phase=completed"},
                     {"fresh=no tabs=1 url=other", "window=not_fresh"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(WorkflowRun, InstallLeavesTheCardAndTheWindowAReloadClosesItsWindow) {
  start({});
  ASSERT_TRUE(run().ok);
  ASSERT_EQ(chrome->extensions().size(), 1u);
  EXPECT_EQ(chrome->extensions()[0].id, kExtensionId);
  ASSERT_EQ(chrome->windows().size(), 1u);
  EXPECT_EQ(chrome->url(chrome->windows()[0]), "chrome://extensions/");
  EXPECT_TRUE(chrome->developer_mode());

  // The same extension again, as a reload: the card's control, then the window closes.
  operation.kind = Kind::Reload;
  channel.lines.clear();
  ASSERT_TRUE(run().ok);
  EXPECT_EQ(chrome->extensions()[0].reloads, 1);
  EXPECT_EQ(chrome->windows().size(), 1u);  // the first run's window is still there; the second is gone
}

TEST_F(WorkflowRun, ReloadWithNoBrowserRunningSucceedsWithoutId) {
  start({});
  operation.kind = Kind::Reload;
  const auto result = run();
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.extension_id.has_value());
  EXPECT_EQ(sent(), (std::vector<std::string>{"phase=checking_permission", "phase=completed"}));
  EXPECT_TRUE(logged("chrome=not_running"));
  EXPECT_TRUE(world.runs().empty());  // no browser was started
}

TEST_F(WorkflowRun, InvalidPackageSendsNothingButTheResult) {
  start({});
  operation.expected_id = "Abcdefghijklmnopabcdefghijklmnop";
  const auto result = run();
  EXPECT_EQ(result.error_code, ErrorCode::PackageInvalid);
  EXPECT_TRUE(channel.lines.empty());
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0], "[browser-helper] op=op-1 result=PACKAGE_INVALID ms=0\n");
  EXPECT_TRUE(world.runs().empty());
}

TEST_F(WorkflowRun, PrivateWindowsEndInProfileSelectionRequiredAfterThreePauses) {
  ChromeScenario scenario;
  scenario.new_windows = {NewWindowKind::Private};
  start(scenario);
  const auto result = run();
  EXPECT_EQ(result.error_code, ErrorCode::ProfileSelectionRequired);
  EXPECT_EQ(sent(), (std::vector<std::string>{"phase=checking_permission", "phase=opening_chrome",
                                              "paused=PROFILE_SELECTION_REQUIRED", "paused=PROFILE_SELECTION_REQUIRED",
                                              "paused=PROFILE_SELECTION_REQUIRED"}));
  EXPECT_TRUE(logged("window=unusable off_record=true omnibox=true"));
  // After each pause the workflow looks for a window the user opened, then opens another one.
  EXPECT_TRUE(logged("choice_window=none"));
  EXPECT_EQ(chrome->opens(), 4);
  EXPECT_EQ(app_flag("AXManualAccessibility"), "false");
}

TEST_F(WorkflowRun, ProfileChooserThenTheUsersChoiceIsTaken) {
  ChromeScenario scenario;
  scenario.new_windows = {NewWindowKind::ProfilePicker};
  start(scenario);
  int pauses = 0;
  channel.on_wait = [&] {
    if (channel.lines.back().find("PROFILE_SELECTION_REQUIRED") != std::string::npos) {
      ++pauses;
      chrome->user_chooses_profile();
    }
    return false;
  };
  const auto result = run();
  EXPECT_TRUE(result.ok) << log_text();
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(logged("window=unusable off_record=false omnibox=false"));
  EXPECT_FALSE(logged("choice_window=none"));
  EXPECT_EQ(chrome->opens(), 1);  // the chosen profile's window was taken, none opened after it
}

TEST_F(WorkflowRun, FocusRegainedAfterAPauseGoesOn) {
  ChromeScenario scenario;
  scenario.focus_stays_elsewhere = true;
  start(scenario);
  channel.on_wait = [&] {
    if (channel.lines.back().find("FOCUS_LOST") != std::string::npos) chrome->set_focus_stays_elsewhere(false);
    return false;
  };
  const auto result = run();
  EXPECT_TRUE(result.ok) << log_text();
  const auto events = sent();
  EXPECT_EQ(std::count(events.begin(), events.end(), "paused=FOCUS_LOST"), 1);
}

TEST_F(WorkflowRun, CancelWhileAwaitingTheProfileRestoresOnlyTheFlagsItSet) {
  ChromeScenario scenario;
  scenario.running = true;
  scenario.existing_windows = 1;
  start(scenario);
  // Someone else (an assistive tool) already turned the accessibility tree on.
  world.set(world.app_element(*chrome->browser_pid()), "AXManualAccessibility", ax::AxValue{true});
  channel.waits = {true};  // cancel at the profile wait

  const auto result = run();
  EXPECT_EQ(result.error_code, ErrorCode::Cancelled);
  EXPECT_EQ(sent(), (std::vector<std::string>{"phase=checking_permission", "phase=opening_chrome",
                                              "phase=awaiting_profile"}));
  EXPECT_EQ(app_flag("AXManualAccessibility"), "true");  // not ours to clear
  EXPECT_EQ(app_flag("AXEnhancedUserInterface"), "false");
}

TEST_F(WorkflowRun, CancelWhileAwaitingTheProfileClearsTheFlagItTurnedOn) {
  ChromeScenario scenario;
  scenario.running = true;
  start(scenario);
  channel.waits = {true};
  EXPECT_EQ(run().error_code, ErrorCode::Cancelled);
  EXPECT_TRUE(logged("manual_ax=0"));
  EXPECT_EQ(app_flag("AXManualAccessibility"), "false");
}

TEST_F(WorkflowRun, AccessibilityPermissionPausesThreeTimesAtMost) {
  ChromeScenario scenario;
  scenario.trusted = false;
  start(scenario);
  const auto denied = run();
  EXPECT_EQ(denied.error_code, ErrorCode::AccessibilityDenied);
  EXPECT_EQ(sent(), (std::vector<std::string>{"phase=checking_permission", "paused=awaiting_permission",
                                              "paused=awaiting_permission", "paused=awaiting_permission"}));
  EXPECT_EQ(channel.wait_count, 3);

  // Granted after the second pause: the run goes on.
  channel.lines.clear();
  int waits = 0;
  channel.on_wait = [&] {
    if (++waits == 2) world.set_trusted(true);
    return false;
  };
  EXPECT_TRUE(run().ok) << log_text();
  EXPECT_EQ(sent()[2], "paused=awaiting_permission");
  EXPECT_EQ(sent()[3], "phase=opening_chrome");
}

TEST_F(WorkflowRun, CancelDuringPollingEndsTheStep) {
  start({});
  // The desktop product cancels after a few polls: well inside the browser steps.
  int polls = 0;
  struct CancellingChannel final : Channel {
    browser_helper_test::ScriptedChannel& inner;
    int& polls;
    CancellingChannel(browser_helper_test::ScriptedChannel& c, int& p) : inner(c), polls(p) {}
    void send(protocol::Outgoing message) override { inner.send(std::move(message)); }
    Pending poll() override { return ++polls > 12 ? Pending::Cancel : Pending::Nothing; }
    bool wait() override { return inner.wait(); }
  } cancelling(channel, polls);
  const auto result = workflow::run(operation, ax, clock, cancelling, diagnostics);
  EXPECT_EQ(result.error_code, ErrorCode::Cancelled);
  EXPECT_EQ(app_flag("AXManualAccessibility"), "false");
}

}  // namespace
}  // namespace workflow
