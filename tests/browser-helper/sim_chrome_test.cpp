// The simulated browser, driven the way the workflow drives a real one: through the accessibility
// layer, the search primitives and polling on the workflow's clock.
#include "browser-helper/platform/sim/sim_chrome.h"

#include <gtest/gtest.h>

#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/src/ax/real_ax.h"
#include "browser-helper/src/workflow/flow.h"
#include "tests/browser-helper/scripted_channel.h"

namespace platform::sim {
namespace {

using workflow::patterns::AnyButton;
using workflow::patterns::AnyTextField;
using workflow::patterns::CardGroup;
using workflow::patterns::DevModeToggle;
using workflow::patterns::DevReloadButton;
using workflow::patterns::LoadUnpackedButton;
using workflow::patterns::OkButton;
using workflow::patterns::OpenPanelSheet;
using workflow::patterns::PathField;
using workflow::patterns::StaticText;
using workflow::patterns::TabStrip;
using workflow::patterns::WebArea;
using workflow::patterns::WherePopup;

constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kFolder = "/Users/user/Library/Quillmarsh/extensions/quillmarsh-ext";

class SimChromeTest : public ::testing::Test {
 protected:
  void start(ChromeScenario scenario) {
    scenario.loadable_folders[kFolder] = kExtensionId;
    chrome = std::make_unique<SimChrome>(world, std::move(scenario));
  }

  // The first standard window of the browser, polled for up to `wait_ms`.
  std::optional<ax::Handle> wait_for_window(std::uint64_t wait_ms = 5000) {
    const auto polled = flow.until(clock.now_ms() + wait_ms, [&]() -> std::optional<ax::Handle> {
      for (const auto pid : ax.chrome_pids()) {
        for (const auto window : ax.elements(ax.app(pid), "AXWindows")) {
          if (ax.attr(window, "AXSubrole") == "AXStandardWindow") {
            flow.pid = pid;
            flow.app = ax.app(pid);
            return window;
          }
        }
      }
      return std::nullopt;
    });
    return polled.value;
  }

  std::optional<ax::Handle> extensions_page(ax::Handle window) {
    for (const auto web : flow.find_all(window, 60, WebArea, false, 4)) {
      const auto url = ax.attr(web, "AXURL");
      if (url && url->rfind("chrome://extensions", 0) == 0) return web;
    }
    return std::nullopt;
  }

  ax::Handle navigate_to_extensions(ax::Handle window) {
    const auto field = flow.find_all(window, 30, AnyTextField, true, 1);
    EXPECT_EQ(field.size(), 1u);
    EXPECT_EQ(ax.set_bool(field.at(0), "AXFocused", true), ax::kSuccess);
    EXPECT_EQ(ax.set_string(field.at(0), "AXValue", "chrome://extensions"), ax::kSuccess);
    ax.post_key(flow.pid, false);
    const auto page = flow.until(clock.now_ms() + 10000, [&] { return extensions_page(window); });
    EXPECT_TRUE(page.held());
    return page.value.value_or(0);
  }

  ManualClock clock;
  SimWorld world{clock};
  std::unique_ptr<SimChrome> chrome;
  ax::RealAx ax{world.platform()};
  browser_helper_test::ScriptedChannel channel;
  workflow::Diagnostics diagnostics{[](std::string_view) {}};
  protocol::Operation operation{.operation_id = "op", .kind = protocol::Kind::Install, .folder = kFolder,
                                .expected_id = kExtensionId, .name = "quillmarsh-ext", .version = "1.0",
                                .extensions_root = "/Users/user/Library/Quillmarsh/extensions"};
  workflow::Flow flow{operation, ax, clock, channel, diagnostics};
};

TEST_F(SimChromeTest, LaunchesAFreshWindowThatTakesAnAddress) {
  start({});
  EXPECT_TRUE(ax.chrome_pids().empty());
  EXPECT_EQ(ax.open_new_chrome_window(false), ax::LaunchOutcome::Launched);
  ASSERT_EQ(ax.chrome_pids().size(), 1u);  // the helper process is not the browser
  const auto window = wait_for_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_GE(clock.now_ms(), 400u);

  const auto strips = flow.find_all(*window, 30, TabStrip, true, 2);
  ASSERT_EQ(strips.size(), 1u);
  EXPECT_EQ(ax.elements(strips[0], "AXChildren").size(), 1u);
  const auto web = flow.find(*window, 60, WebArea);
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(ax.attr(*web, "AXURL"), "chrome://newtab/");
  EXPECT_TRUE(ax.same(*ax.element(flow.app, "AXFocusedWindow"), *window));
  EXPECT_EQ(ax.front(flow.pid, flow.app).kind, ax::FrontKind::Ours);

  const auto page = navigate_to_extensions(*window);
  EXPECT_EQ(ax.attr(page, "AXURL"), "chrome://extensions/");
}

TEST_F(SimChromeTest, InstallsThroughTheFolderChooser) {
  start({});
  ax.open_new_chrome_window(false);
  const auto window = wait_for_window();
  ASSERT_TRUE(window.has_value());
  const auto page = navigate_to_extensions(*window);

  // Developer mode first: the load-unpacked button shows only with it on.
  EXPECT_FALSE(flow.find(page, 20, LoadUnpackedButton).has_value());
  const auto toggle = flow.find(page, 20, DevModeToggle);
  ASSERT_TRUE(toggle.has_value());
  EXPECT_EQ(ax.attr(*toggle, "AXValue"), "0");
  EXPECT_EQ(ax.perform(*toggle, "AXPress"), ax::kSuccess);
  const auto button = flow.until(clock.now_ms() + 5000, [&] {
    const auto current = extensions_page(*window);
    return current ? flow.find(*current, 20, LoadUnpackedButton) : std::nullopt;
  });
  ASSERT_TRUE(button.held());

  EXPECT_EQ(ax.perform(*button.value, "AXPress"), ax::kSuccess);
  const auto sheet = flow.until(clock.now_ms() + 15000, [&] { return flow.find(*window, 3, OpenPanelSheet); });
  ASSERT_TRUE(sheet.held());
  const auto frame = ax.frame(*sheet.value);
  ASSERT_TRUE(frame.has_value());
  const auto service = ax.panel_service_pid(flow.pid, frame);
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service, chrome->panel_service_pid());
  ASSERT_TRUE(flow.find(*sheet.value, 6, OkButton).has_value());
  ASSERT_TRUE(flow.find(*sheet.value, 6, WherePopup).has_value());
  EXPECT_TRUE(ax.same(*ax.element(flow.app, "AXFocusedWindow"), *sheet.value));

  ax.post_key(*service, true);
  const auto field = flow.find(*sheet.value, 4, PathField);
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(ax.set_string(*field, "AXValue", kFolder), ax::kSuccess);
  EXPECT_EQ(ax.attr(*field, "AXFocused"), "true");
  ax.post_key(*service, false);
  EXPECT_EQ(ax.attr(*flow.find(*sheet.value, 6, WherePopup), "AXValue"), "quillmarsh-ext");
  EXPECT_EQ(ax.perform(*flow.find(*sheet.value, 6, OkButton), "AXPress"), ax::kSuccess);
  EXPECT_FALSE(ax.panel_service_pid(flow.pid, frame).has_value());

  const auto card = flow.until(clock.now_ms() + 10000, [&]() -> std::optional<ax::Handle> {
    const auto current = extensions_page(*window);
    if (!current) return std::nullopt;
    const auto groups = flow.find_all(*current, 40, CardGroup, false, 200);
    if (groups.empty()) return std::nullopt;
    return groups.front();
  });
  ASSERT_TRUE(card.held());
  const auto texts = flow.find_all(*card.value, 3, StaticText, false, 4);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(ax.attr(texts[0], "AXValue"), std::string("ID: ") + kExtensionId);

  // The card's own reload control reloads it.
  const auto reload = flow.find(*extensions_page(*window), 40, DevReloadButton);
  ASSERT_TRUE(reload.has_value());
  EXPECT_EQ(ax.perform(*reload, "AXPress"), ax::kSuccess);
  ASSERT_EQ(chrome->extensions().size(), 1u);
  EXPECT_EQ(chrome->extensions()[0].reloads, 1);
}

TEST_F(SimChromeTest, PrivateWindowsPickersAndLockedDeveloperMode) {
  ChromeScenario scenario;
  scenario.running = true;
  scenario.existing_windows = 1;
  scenario.new_windows = {NewWindowKind::Private, NewWindowKind::ProfilePicker};
  scenario.developer_mode_locked = true;
  start(scenario);
  const auto pid = ax.chrome_pids().at(0);
  EXPECT_EQ(ax.elements(ax.app(pid), "AXWindows").size(), 1u);

  ax.open_new_chrome_window(true);
  clock.advance(1000);
  auto windows = ax.elements(ax.app(pid), "AXWindows");
  ASSERT_EQ(windows.size(), 2u);
  bool incognito = false;
  for (const auto button : flow.find_all(windows[1], 12, AnyButton, true, 64)) {
    incognito = incognito || ax.attr(button, "AXDescription") == "Incognito";
  }
  EXPECT_TRUE(incognito);

  ax.open_new_chrome_window(true);
  clock.advance(1000);
  windows = ax.elements(ax.app(pid), "AXWindows");
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_TRUE(flow.find_all(windows[2], 30, AnyTextField, true, 1).empty());
  EXPECT_TRUE(flow.find_all(windows[2], 30, TabStrip, true, 1).empty());

  // Developer mode cannot be switched on.
  flow.pid = pid;
  flow.app = ax.app(pid);
  ax.perform(windows[0], "AXRaise");
  const auto page = navigate_to_extensions(windows[0]);
  const auto toggle = flow.find(page, 20, DevModeToggle);
  ASSERT_TRUE(toggle.has_value());
  EXPECT_EQ(ax.attr(*toggle, "AXEnabled"), "false");
  ax.perform(*toggle, "AXPress");
  clock.advance(1000);
  EXPECT_FALSE(chrome->developer_mode());
}

TEST_F(SimChromeTest, ClosingAndFocusElsewhere) {
  ChromeScenario scenario;
  scenario.running = true;
  scenario.existing_windows = 2;
  scenario.focus_stays_elsewhere = true;
  start(scenario);
  const auto pid = ax.chrome_pids().at(0);
  const auto app = ax.app(pid);
  EXPECT_EQ(ax.front(pid, app).kind, ax::FrontKind::OtherApp);
  EXPECT_EQ(ax.set_bool(app, "AXFrontmost", true), ax::kSuccess);
  EXPECT_EQ(ax.front(pid, app).kind, ax::FrontKind::OtherApp);  // the other application keeps the front

  const auto windows = ax.elements(app, "AXWindows");
  ASSERT_EQ(windows.size(), 2u);
  const auto close = ax.element(windows[1], "AXCloseButton");
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(ax.perform(*close, "AXPress"), ax::kSuccess);
  EXPECT_EQ(ax.elements(app, "AXWindows").size(), 1u);
  EXPECT_EQ(std::get<ax::Status>(ax.attr_code(windows[1], "AXRole")), ax::kInvalidElement);
}

TEST_F(SimChromeTest, NotInstalledStartsNothing) {
  ChromeScenario scenario;
  scenario.installed = false;
  start(scenario);
  EXPECT_EQ(ax.open_new_chrome_window(false), ax::LaunchOutcome::NotInstalled);
  EXPECT_TRUE(world.runs().empty());
}

}  // namespace
}  // namespace platform::sim
