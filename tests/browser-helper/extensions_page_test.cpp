// The extensions page on hand-built pages: ids as the page shows them, the card search with its
// climb and fallback, and the developer-mode switch's readings.
#include <gtest/gtest.h>

#include "browser-helper/src/workflow/extension_id.h"
#include "tests/browser-helper/flow_harness.h"

namespace workflow {
namespace {

using browser_helper_test::kExtensionId;
using platform::sim::ElementId;
using protocol::ErrorCode;

constexpr const char* kOtherId = "ponmlkjihgfedcbaponmlkjihgfedcba";

TEST(ExtensionId, FoundOnlyAsAWholeRunOf32LettersFromAToP) {
  const std::string id = kExtensionId;
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"ID: " + id + "\n", id},
      {id, id},
      {"(" + id + ")", id},
      {"é" + id, id},                 // a non-ASCII letter before is no ASCII letter or digit
      {id + "a", std::nullopt},       // 33 letters
      {"X" + id, std::nullopt},       // an upper-case letter before
      {"7" + id, std::nullopt},       // a digit before
      {id + "q", std::nullopt},       // a letter after (q is no id letter, but a letter)
      {id.substr(1), std::nullopt},   // 31
      {"x" + id + " " + std::string(kOtherId), std::string(kOtherId)},  // the first run is cut by x
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_extension_id(c.text), c.id) << c.text;

  EXPECT_TRUE(is_extension_id(id));
  EXPECT_FALSE(is_extension_id(id.substr(1)));
  EXPECT_FALSE(is_extension_id("qbcdefghijklmnopabcdefghijklmnop"));
}

class ExtensionsPage : public ::testing::Test, protected browser_helper_test::FlowHarness {
 protected:
  ExtensionsPage() {
    pid = world.add_process("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    const ElementId window = world.add_element(world.app_element(pid), "AXWindow");
    web = world.add_element(window, "AXWebArea");
    world.set(web, "AXURL", ax::AxValue{ax::UrlValue{"chrome://extensions/"}});
    flow.pid = pid;
    flow.app = ax.app(pid);
    flow.window = ax.elements(flow.app, "AXWindows").at(0);
  }

  ElementId group(ElementId parent) { return world.add_element(parent, "AXGroup"); }
  // A card group showing `id` in a text, below `parent`.
  ElementId id_group(ElementId parent, const std::string& id) {
    const ElementId element = group(parent);
    world.set(element, "AXDOMIdentifier", ax::AxValue{std::string("extension-id")});
    world.set(world.add_element(element, "AXStaticText"), "AXValue", ax::AxValue{"ID: " + id});
    return element;
  }
  ElementId reload_button(ElementId parent) {
    const ElementId button = world.add_element(parent, "AXButton");
    world.set(button, "AXDOMIdentifier", ax::AxValue{std::string("dev-reload-button")});
    return button;
  }
  ElementId checkbox(ElementId parent, const char* dom_id, ax::AxValue value) {
    const ElementId box = world.add_element(parent, "AXCheckBox");
    world.set(box, "AXDOMIdentifier", ax::AxValue{std::string(dom_id)});
    world.set(box, "AXValue", std::move(value));
    return box;
  }

  std::int32_t pid = 0;
  ElementId web = 0;
};

TEST_F(ExtensionsPage, CardWithItsOwnReloadControl) {
  const ElementId list = group(web);
  const ElementId card = group(list);
  id_group(card, kExtensionId);
  world.set(reload_button(group(card)), "AXTitle", ax::AxValue{std::string("ours")});
  const ElementId other = group(list);
  id_group(other, kOtherId);
  world.set(reload_button(other), "AXTitle", ax::AxValue{std::string("other")});

  const CardState state = flow.card(true);
  ASSERT_EQ(state.kind, CardState::Kind::ReloadControl);
  EXPECT_EQ(ax.attr(state.reload_control, "AXTitle"), "ours");
  EXPECT_TRUE(logged("card=present reload=card levels=1")) << log_text();
}

TEST_F(ExtensionsPage, ClimbStopsAtAnotherExtensionsCard) {
  // The reload controls sit outside the cards, so the climb from ours meets the other card first.
  const ElementId list = group(web);
  id_group(group(list), kExtensionId);
  id_group(group(list), kOtherId);
  reload_button(group(web));
  reload_button(group(web));

  EXPECT_EQ(flow.card(true).kind, CardState::Kind::NoReloadControl);
  EXPECT_TRUE(logged("card=present reload=none levels=2 stop=more_ids cards=2 id_groups=2 unreadable=0"))
      << log_text();
  log_lines.clear();
  flow.card(false);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(ExtensionsPage, OnlyExtensionOnThePageUsesThePagesOnlyReloadControl) {
  const ElementId card = group(group(web));
  id_group(card, kExtensionId);
  reload_button(group(web));
  world.set_no_value(card, "AXParent");  // the climb cannot leave the card

  const CardState state = flow.card(true);
  EXPECT_EQ(state.kind, CardState::Kind::ReloadControl);
  EXPECT_TRUE(logged("card=present reload=only_one_on_page levels=1 stop=parent_none id_groups=1")) << log_text();
}

TEST_F(ExtensionsPage, ClimbGivesUpAfterSixteenLevels) {
  ElementId deep = group(web);
  for (int i = 0; i < 20; ++i) deep = group(deep);
  id_group(deep, kExtensionId);
  reload_button(web);
  EXPECT_EQ(flow.card(true).kind, CardState::Kind::ReloadControl);
  EXPECT_TRUE(logged("reload=only_one_on_page levels=16 stop=limit")) << log_text();
}

TEST_F(ExtensionsPage, UnreadableCardGroupsBlockTheFallback) {
  const ElementId card = group(group(web));
  id_group(card, kExtensionId);
  world.set_no_value(card, "AXParent");
  const ElementId blank = group(web);
  world.set(blank, "AXDOMIdentifier", ax::AxValue{std::string("extension-id")});
  reload_button(web);

  EXPECT_EQ(flow.card(true).kind, CardState::Kind::NoReloadControl);
  EXPECT_TRUE(logged("stop=parent_none cards=1 id_groups=2 unreadable=1")) << log_text();
}

TEST_F(ExtensionsPage, CardAbsentWhenNoGroupShowsTheId) {
  id_group(group(web), kOtherId);
  EXPECT_EQ(flow.card(true).kind, CardState::Kind::Absent);
  world.set(web, "AXURL", ax::AxValue{ax::UrlValue{"chrome://settings/"}});
  EXPECT_EQ(flow.card(true).kind, CardState::Kind::Absent);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(ExtensionsPage, DeveloperModeReadings) {
  struct Case {
    ax::AxValue value;
    std::optional<ErrorCode> error;
    const char* line;
  };
  const Case cases[] = {
      {ax::AxValue{1.0}, std::nullopt, "devmode=1"},
      {ax::AxValue{std::string("1")}, std::nullopt, "devmode=1"},
      {ax::AxValue{2.0}, ErrorCode::UiNotSupported, "devmode=other"},
      {ax::AxValue{std::string("10")}, ErrorCode::UiNotSupported, "devmode=other"},
      {ax::AxValue{true}, ErrorCode::UiNotSupported, "devmode=other"},
  };
  const ElementId toggle = checkbox(web, "devMode", ax::AxValue{1.0});
  for (const auto& c : cases) {
    log_lines.clear();
    world.set(toggle, "AXValue", c.value);
    const Step step = flow.developer_mode();
    EXPECT_EQ(step.ok() ? std::nullopt : std::optional(step.error()), c.error) << c.line;
    EXPECT_TRUE(logged(c.line)) << log_text();
  }
  log_lines.clear();
  world.set_read_status(toggle, "AXValue", ax::kCannotComplete);
  EXPECT_EQ(flow.developer_mode().error(), ErrorCode::UiNotSupported);
  EXPECT_TRUE(logged("devmode=unreadable"));
}

TEST_F(ExtensionsPage, DeveloperModeThatCannotBeSwitchedOn) {
  const ElementId toggle = checkbox(web, "devMode", ax::AxValue{0.0});
  world.set(toggle, "AXEnabled", ax::AxValue{false});
  int presses = 0;
  world.on_action(toggle, "AXPress", [&] {
    ++presses;
    return ax::kSuccess;
  });
  EXPECT_EQ(flow.developer_mode().error(), ErrorCode::DeveloperModeBlocked);
  EXPECT_EQ(presses, 0);  // a disabled switch is not pressed

  // Enabled, pressed, but it never reads 1.
  world.set(toggle, "AXEnabled", ax::AxValue{true});
  const std::uint64_t pressed_at = clock.now_ms();
  EXPECT_EQ(flow.developer_mode().error(), ErrorCode::DeveloperModeBlocked);
  EXPECT_EQ(presses, 1);
  EXPECT_GE(clock.now_ms() - pressed_at, 5000u);

  // No switch at all.
  world.remove_element(toggle);
  EXPECT_EQ(flow.developer_mode().error(), ErrorCode::UiNotSupported);
}

TEST_F(ExtensionsPage, DetailsPageWithThreeReloadControlsIsNotSupported) {
  // The address field the details navigation types into.
  const ElementId field = world.add_element(world.parent(web), "AXTextField");
  world.set(field, "AXFocused", ax::AxValue{false});
  world.set_settable(field, "AXFocused");
  world.set(field, "AXValue", ax::AxValue{std::string()});
  world.set_settable(field, "AXValue");
  world.bring_to_front(pid);
  world.set(world.app_element(pid), "AXFocusedWindow", ax::AxValue{ax::ElementRef{world.parent(web)}});
  world.set(web, "AXURL", ax::AxValue{ax::UrlValue{std::string("chrome://extensions/?id=") + kExtensionId}});
  for (int i = 0; i < 3; ++i) reload_button(web);

  const auto result = flow.details_reload();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ErrorCode::UiNotSupported);
  EXPECT_TRUE(logged("details=loaded reload_buttons=3"));
  EXPECT_EQ(flow.target_url, std::string("chrome://extensions/?id=") + kExtensionId);
  EXPECT_EQ(world.keys().size(), 2u);  // Return, down and up

  // A details page of another extension is not ours.
  log_lines.clear();
  world.set(web, "AXURL", ax::AxValue{ax::UrlValue{std::string("chrome://extensions/?id=") + kOtherId}});
  EXPECT_EQ(flow.details_reload().error(), ErrorCode::UiNotSupported);
  EXPECT_TRUE(logged("details=not_ours"));
}

}  // namespace
}  // namespace workflow
