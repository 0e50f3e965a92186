#include "browser-helper/src/workflow/flow.h"

#include <gtest/gtest.h>

#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/platform/sim/sim_world.h"
#include "browser-helper/src/ax/real_ax.h"
#include "tests/browser-helper/scripted_channel.h"

namespace workflow {
namespace {

using browser_helper_test::ScriptedChannel;
using platform::sim::ElementId;
using platform::sim::ManualClock;
using platform::sim::SimWorld;
using protocol::ErrorCode;

class FlowTest : public ::testing::Test {
 protected:
  FlowTest() {
    pid = world.add_process("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    root = world.app_element(pid);
  }

  ax::Handle root_handle() { return ax.app(pid); }
  ElementId add(ElementId parent, const char* role, const char* identifier = nullptr, const char* dom = nullptr) {
    const ElementId id = world.add_element(parent, role);
    if (identifier) world.set(id, "AXIdentifier", ax::AxValue{std::string(identifier)});
    if (dom) world.set(id, "AXDOMIdentifier", ax::AxValue{std::string(dom)});
    world.set(id, "AXTitle", ax::AxValue{"#" + std::to_string(id)});
    return id;
  }
  std::vector<std::string> titles(const std::vector<ax::Handle>& handles) {
    std::vector<std::string> out;
    for (const auto handle : handles) out.push_back(ax.attr(handle, "AXTitle").value_or("?"));
    return out;
  }
  std::string title(ElementId id) { return "#" + std::to_string(id); }

  ManualClock clock{1000};
  SimWorld world{clock};
  ax::RealAx ax{world.platform()};
  ScriptedChannel channel;
  std::vector<std::string> log_lines;
  Diagnostics diagnostics{[this](std::string_view line) { log_lines.emplace_back(line); }};
  protocol::Operation operation{.operation_id = "op-7", .kind = protocol::Kind::Install, .folder = "", .expected_id = "",
                                .name = "", .version = "", .extensions_root = ""};
  Flow flow{operation, ax, clock, channel, diagnostics};
  std::int32_t pid = 0;
  ElementId root = 0;
};

TEST_F(FlowTest, StartsWithTheRunsInitialState) {
  EXPECT_EQ(flow.target_url, "chrome://extensions");
  EXPECT_FALSE(flow.enhanced_app.has_value());
  EXPECT_EQ(flow.focus_pauses, 0u);
  EXPECT_EQ(flow.profile_pauses, 0u);
  EXPECT_TRUE(flow.front_source.empty());
}

TEST_F(FlowTest, UntilPollsEvery150MsUpToTheDeadline) {
  int evaluations = 0;
  const auto polled = flow.until(clock.now_ms() + 500, [&] {
    ++evaluations;
    return false;
  });
  EXPECT_TRUE(polled.timed_out());
  // Conditions at 0, 150, 300, 450 and 600 ms: the deadline test follows each one.
  EXPECT_EQ(evaluations, 5);
  EXPECT_EQ(clock.now_ms(), 1600u);
  EXPECT_EQ(channel.poll_count, 5);
}

TEST_F(FlowTest, UntilEvaluatesOnceEvenPastTheDeadline) {
  const auto held = flow.until(0, [] { return std::optional<int>(42); });
  ASSERT_TRUE(held.held());
  EXPECT_EQ(*held.value, 42);
  int evaluations = 0;
  const auto missed = flow.until(0, [&] {
    ++evaluations;
    return std::optional<int>();
  });
  EXPECT_TRUE(missed.timed_out());
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(clock.now_ms(), 1000u);
}

TEST_F(FlowTest, UntilDiscardsContinueAndStopsOnCancelBeforeTheCondition) {
  channel.polls = {Pending::Nothing, Pending::Continue, Pending::Continue, Pending::Nothing, Pending::Cancel};
  int evaluations = 0;
  const auto polled = flow.until(clock.now_ms() + 10000, [&] {
    ++evaluations;
    return false;
  });
  EXPECT_TRUE(polled.cancelled);
  EXPECT_FALSE(polled.timed_out());
  EXPECT_EQ(evaluations, 2);  // the cancel arrived during the second cycle's sleep
  EXPECT_EQ(clock.now_ms(), 1300u);
}

TEST_F(FlowTest, PhaseChecksCancelLogsAndSends) {
  ASSERT_TRUE(flow.phase(protocol::Phase::CheckingDeveloperMode).ok());
  EXPECT_EQ(log_lines, std::vector<std::string>{"[browser-helper] op=op-7 phase=CheckingDeveloperMode\n"});
  EXPECT_EQ(channel.lines, std::vector<std::string>{"{\"type\":\"phase\",\"phase\":\"checking_developer_mode\"}\n"});

  channel.polls = {Pending::Cancel};
  const auto cancelled = flow.phase(protocol::Phase::Verifying);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), ErrorCode::Cancelled);
  EXPECT_EQ(channel.lines.size(), 1u);
}

TEST_F(FlowTest, PauseWaitsForContinueAndAStaleContinueDoesNotEndIt) {
  // A continue that arrived before the pause is discarded by its cancel check; the pause still waits.
  channel.polls = {Pending::Continue};
  channel.waits = {false, true};
  EXPECT_TRUE(flow.pause(protocol::PauseReason::AwaitingPermission).ok());
  EXPECT_EQ(channel.wait_count, 1);
  const auto cancelled = flow.pause(protocol::PauseReason::FocusLost);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), ErrorCode::Cancelled);
  EXPECT_EQ(channel.lines, (std::vector<std::string>{"{\"type\":\"paused\",\"reason\":\"awaiting_permission\"}\n",
                                                     "{\"type\":\"paused\",\"reason\":\"FOCUS_LOST\"}\n"}));
  EXPECT_EQ(log_lines[1], "[browser-helper] op=op-7 paused=FocusLost\n");
  // A closed connection (no more answers) counts as cancel.
  EXPECT_EQ(flow.pause(protocol::PauseReason::ProfileSelectionRequired).error(), ErrorCode::Cancelled);
}

TEST_F(FlowTest, DiagnosticLinesCannotBeForgedThroughTheOperationId) {
  operation.operation_id = "x\n[browser-helper] op=y result=ok\x1b[2K\\";
  flow.log("chrome=not_running");
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0], "[browser-helper] op=x\\x0a[browser-helper] op=y result=ok\\x1b[2K\\\\ chrome=not_running\n");
  EXPECT_EQ(escape_for_diagnostics("a\xC2\x85" "b\xE2\x80\xA8" "\xFF" "é"), "a\\u{0085}b\\u{2028}\\xffé");
}

TEST_F(FlowTest, FindAllSearchesBreadthFirstAndNeverMatchesTheRoot) {
  world.set(root, "AXIdentifier", ax::AxValue{std::string("OKButton")});
  const ElementId sheet = add(root, "AXSheet", "open-panel");
  const ElementId deep = add(add(sheet, "AXGroup"), "AXButton", "OKButton");
  const ElementId shallow = add(root, "AXButton", "OKButton");
  add(root, "AXButton", "CancelButton");

  const ax::Handle top = root_handle();
  EXPECT_EQ(titles(flow.find_all(top, 5, patterns::OkButton, false, 10)), (std::vector{title(shallow), title(deep)}));
  EXPECT_EQ(titles(flow.find_all(top, 5, patterns::OkButton, false, 1)), std::vector{title(shallow)});
  EXPECT_EQ(titles({*flow.find(top, 5, patterns::OkButton)}), std::vector{title(shallow)});
  // The application element itself would fit a pattern of its role, but the root never matches.
  EXPECT_TRUE(flow.find_all(top, 5, ElementPattern{"AXApplication", std::nullopt, std::nullopt}, false, 10).empty());
}

TEST_F(FlowTest, FindAllMatchesAtTheMaximumDepthButGoesNoDeeper) {
  const ElementId level1 = add(root, "AXGroup");
  const ElementId level2 = add(level1, "AXGroup");
  const ElementId level3 = add(level2, "AXGroup");
  add(level3, "AXGroup");
  const ElementPattern group{"AXGroup", std::nullopt, std::nullopt};
  EXPECT_EQ(titles(flow.find_all(root_handle(), 2, group, false, 10)), (std::vector{title(level1), title(level2)}));
  EXPECT_EQ(flow.find_all(root_handle(), 0, group, false, 10).size(), 1u);  // depth 0 still lists the root's children
}

TEST_F(FlowTest, SkipWebKeepsSearchesOutOfPageContent) {
  const ElementId web = add(add(root, "AXGroup"), "AXWebArea");
  const ElementId page_field = add(web, "AXTextField");
  const ElementId toolbar_field = add(add(root, "AXToolbar"), "AXTextField");
  EXPECT_EQ(titles(flow.find_all(root_handle(), 30, patterns::AnyTextField, true, 5)), std::vector{title(toolbar_field)});
  EXPECT_EQ(titles(flow.find_all(root_handle(), 30, patterns::AnyTextField, false, 5)),
            (std::vector{title(toolbar_field), title(page_field)}));
  // The web area itself can still be found with the flag on.
  EXPECT_EQ(flow.find_all(root_handle(), 30, patterns::WebArea, true, 5).size(), 1u);
}

TEST_F(FlowTest, UnreadableRoleIsNoMatchButItsChildrenAreVisited) {
  const ElementId broken = add(root, "AXGroup", nullptr, "devMode");
  world.set_read_status(broken, "AXRole", ax::kCannotComplete);
  const ElementId toggle = add(broken, "AXCheckBox", nullptr, "devMode");
  const ElementId unreadable_dom = add(root, "AXCheckBox");
  world.set_read_status(unreadable_dom, "AXDOMIdentifier", ax::kNoValue);
  EXPECT_EQ(titles(flow.find_all(root_handle(), 3, patterns::DevModeToggle, false, 5)), std::vector{title(toggle)});
  // Identifier and DOM identifier are both required when the pattern names them.
  world.set(toggle, "AXDOMIdentifier", ax::AxValue{std::string("devmode")});
  EXPECT_TRUE(flow.find_all(root_handle(), 3, patterns::DevModeToggle, false, 5).empty());
}

TEST_F(FlowTest, SearchStopsAfter30000ProcessedElements) {
  // The root, the holder, 29997 texts and the first match make 30000 processed elements: the
  // search stops there and never reaches the match one level further down.
  const ElementId holder = add(root, "AXGroup");
  for (int i = 0; i < 29997; ++i) world.add_element(holder, "AXStaticText");
  const ElementId found = add(holder, "AXButton", "OKButton");
  const ElementId beyond = add(add(holder, "AXGroup"), "AXButton", "OKButton");
  const auto matches = flow.find_all(root_handle(), 5, patterns::OkButton, false, 10);
  EXPECT_EQ(titles(matches), std::vector{title(found)});
  (void)beyond;
}

}  // namespace
}  // namespace workflow

namespace workflow {
namespace {

TEST(RealClock, CountsWholeMillisecondsFromItsCreation) {
  RealClock clock;
  const auto start = clock.now_ms();
  EXPECT_LT(start, 1000u);
  clock.sleep_ms(20);
  EXPECT_GE(clock.now_ms(), start + 20);
}

}  // namespace
}  // namespace workflow
