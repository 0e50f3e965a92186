#include "browser-helper/src/ax/real_ax.h"

#include <gtest/gtest.h>

#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/platform/sim/sim_world.h"

namespace ax {
namespace {

using platform::sim::ElementId;
using platform::sim::KeyPress;
using platform::sim::ManualClock;
using platform::sim::SimWorld;

constexpr const char* kChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr const char* kPanelService =
    "/System/Library/Frameworks/AppKit.framework/Versions/C/XPCServices/com.apple.appkit.xpc.openAndSavePanelService.xpc/"
    "Contents/MacOS/com.apple.appkit.xpc.openAndSavePanelService";

class RealAxTest : public ::testing::Test {
 protected:
  ManualClock clock;
  SimWorld world{clock};
  RealAx ax{world.platform()};
};

TEST_F(RealAxTest, DescribesAttributeValues) {
  const std::int32_t pid = world.add_process(kChrome);
  const ElementId app = world.app_element(pid);
  const ElementId child = world.add_element(app, "AXButton");
  struct Case {
    const char* name;
    AxValue value;
    const char* text;
  };
  const Case cases[] = {
      {"flag_on", AxValue{true}, "true"},
      {"flag_off", AxValue{false}, "false"},
      {"whole", AxValue{3.0}, "3"},
      {"negative_whole", AxValue{-7.0}, "-7"},
      {"half", AxValue{2.5}, "2.5"},
      {"tenth", AxValue{0.1}, "0.1"},
      {"large_whole", AxValue{1e20}, "9223372036854775807"},
      {"small", AxValue{1.5e-7}, "0.00000015"},
      {"url", AxValue{UrlValue{"chrome://extensions/"}}, "chrome://extensions/"},
      {"element", AxValue{ElementRef{child}}, "<element>"},
      {"string", AxValue{std::string("Load unpacked")}, "Load unpacked"},
      {"other", AxValue{OtherValue{42}}, "<cftype 42>"},
      {"point", AxValue{StructValue{StructKind::Point, 1, 2, 0, 0, 107}}, "<cftype 107>"},
  };
  const Handle handle = ax.app(pid);
  for (const auto& c : cases) {
    world.set(app, c.name, c.value);
    EXPECT_EQ(ax.attr(handle, c.name), c.text) << c.name;
    EXPECT_EQ(std::get<std::string>(ax.attr_code(handle, c.name)), c.text) << c.name;
  }
}

TEST_F(RealAxTest, ReportsStatusCodesOfFailedReads) {
  const std::int32_t pid = world.add_process(kChrome);
  const ElementId app = world.app_element(pid);
  world.set_no_value(app, "AXFocusedWindow");
  world.set_read_status(app, "AXTitle", kAttributeUnsupported);
  const Handle handle = ax.app(pid);

  EXPECT_EQ(std::get<Status>(ax.attr_code(handle + 5, "AXRole")), kInvalidElement);
  EXPECT_EQ(std::get<Status>(ax.attr_code(handle, "AXFocusedWindow")), kNoValue);
  EXPECT_EQ(std::get<Status>(ax.attr_code(handle, "AXTitle")), kAttributeUnsupported);
  EXPECT_EQ(ax.attr(handle, "AXTitle"), std::nullopt);
  EXPECT_EQ(ax.attr(handle + 5, "AXRole"), std::nullopt);
  EXPECT_EQ(ax.element(handle, "AXFocusedWindow"), std::nullopt);
}

TEST_F(RealAxTest, ElementsKeepsOnlyElementsInListOrder) {
  const std::int32_t pid = world.add_process(kChrome);
  const ElementId app = world.app_element(pid);
  const ElementId first = world.add_element(app, "AXWindow");
  const ElementId second = world.add_element(app, "AXWindow");
  world.set(app, "AXMixed", AxValue{ListValue{{AxValue{std::string("x")}, AxValue{ElementRef{second}}, AxValue{2.0},
                                               AxValue{ElementRef{first}}}}});
  world.set(app, "AXNotAList", AxValue{ElementRef{first}});
  const Handle handle = ax.app(pid);

  const auto mixed = ax.elements(handle, "AXMixed");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(ax.attr(mixed[0], "AXRole"), "AXWindow");
  EXPECT_TRUE(ax.same(mixed[0], ax.elements(handle, "AXChildren")[1]));
  EXPECT_TRUE(ax.same(mixed[1], ax.elements(handle, "AXChildren")[0]));
  EXPECT_TRUE(ax.elements(handle, "AXMissing").empty());
  EXPECT_TRUE(ax.elements(handle, "AXNotAList").empty());
  EXPECT_TRUE(ax.elements(handle + 100, "AXChildren").empty());
}

TEST_F(RealAxTest, HandlesOnlyGrowAndCompareThroughThePlatform) {
  const std::int32_t pid = world.add_process(kChrome);
  const Handle a = ax.app(pid);
  const Handle b = ax.app(pid);
  EXPECT_NE(a, b);
  EXPECT_TRUE(ax.same(a, b));
  EXPECT_FALSE(ax.same(a, b + 1));
  EXPECT_EQ(ax.table_size(), 2u);
}

TEST_F(RealAxTest, FindsBrowserProcessesByExecutablePath) {
  world.add_process("/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder");
  const std::int32_t chrome = world.add_process(kChrome);
  world.add_process(
      "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Framework.framework/Helpers/"
      "Google Chrome Helper.app/Contents/MacOS/Google Chrome Helper");
  const std::int32_t clone = world.add_process(
      "/private/var/folders/x/T/com.google.Chrome.code_sign_clone/code_sign_clone.abc123/"
      "Google Chrome.app.bundle/Contents/MacOS/Google Chrome");
  world.add_process("/tmp/code_sign_clone.x/Google Chrome.app.bundle/Contents/MacOS/Google Chrome");  // no clone directory
  world.add_process(std::string("/Applications/\xFF/Google Chrome.app/Contents/MacOS/Google Chrome"));  // not UTF-8
  const std::int32_t hidden = world.add_process(kChrome);
  world.set_path_readable(hidden, false);

  EXPECT_EQ(ax.chrome_pids(), (std::vector<std::int32_t>{chrome, clone}));
  EXPECT_EQ(ax.control_pid(), world.list_pids(10).front());
}

TEST_F(RealAxTest, OpensWindowsThroughTheLauncher) {
  EXPECT_EQ(ax.open_new_chrome_window(true), LaunchOutcome::NotInstalled);
  EXPECT_TRUE(world.runs().empty());

  world.install_application("com.google.Chrome", "file:///Applications/Google%20Chrome.app/");
  EXPECT_EQ(ax.open_new_chrome_window(false), LaunchOutcome::Failed);  // the launcher cannot be started
  int status = 0;
  world.set_launcher("/usr/bin/open", [&](const std::vector<std::string>&) { return std::optional<int>(status); });
  EXPECT_EQ(ax.open_new_chrome_window(true), LaunchOutcome::Launched);
  status = 1;
  EXPECT_EQ(ax.open_new_chrome_window(false), LaunchOutcome::Failed);

  ASSERT_EQ(world.runs().size(), 3u);
  EXPECT_EQ(world.runs()[1].program, "/usr/bin/open");
  EXPECT_EQ(world.runs()[1].args, (std::vector<std::string>{"-n", "-b", "com.google.Chrome", "--args", "--new-window"}));
  EXPECT_EQ(world.runs()[2].args, (std::vector<std::string>{"-b", "com.google.Chrome", "--args", "--new-window"}));
}

TEST_F(RealAxTest, FrontTriesWorkspaceThenFocusedApplicationThenTheAppElement) {
  const std::int32_t chrome = world.add_process(kChrome);
  const std::int32_t other = world.add_process("/Applications/Mail.app/Contents/MacOS/Mail");
  const Handle app = ax.app(chrome);

  world.set_workspace_front(chrome);
  const auto ours = ax.front(chrome, app);
  EXPECT_EQ(ours.kind, FrontKind::Ours);
  EXPECT_EQ(ours.source, "ws");
  EXPECT_EQ(ax.table_size(), 1u);  // the workspace answered: no element was created

  world.set_workspace_front(other);
  const auto other_ws = ax.front(chrome, app);
  EXPECT_EQ(other_ws.kind, FrontKind::OtherApp);
  EXPECT_EQ(other_ws.number, other);
  EXPECT_EQ(other_ws.source, "ws");

  world.set_workspace_front(std::nullopt);
  world.set_focused_application(chrome);
  EXPECT_EQ(ax.front(chrome, app).source, "ax");
  world.set_focused_application(other);
  const auto other_ax = ax.front(chrome, app);
  EXPECT_EQ(other_ax.kind, FrontKind::OtherApp);
  EXPECT_EQ(other_ax.number, other);

  // Focused application unreadable: the app element decides, else nothing is known.
  world.set_focused_application(std::nullopt, kCannotComplete);
  const auto not_front = ax.front(chrome, app);
  EXPECT_EQ(not_front.kind, FrontKind::NotFront);
  EXPECT_EQ(not_front.source, "app");
  world.set_read_status(world.app_element(chrome), "AXFrontmost", kCannotComplete);
  const auto unknown = ax.front(chrome, app);
  EXPECT_EQ(unknown.kind, FrontKind::Undetermined);
  EXPECT_EQ(unknown.number, kCannotComplete);
  world.set(world.app_element(chrome), "AXFrontmost", AxValue{true});
  EXPECT_EQ(ax.front(chrome, app).kind, FrontKind::Ours);
}

TEST_F(RealAxTest, PostsReturnOrSlashToTheProcessOnly) {
  const std::int32_t chrome = world.add_process(kChrome);
  const std::int32_t finder = world.add_process("/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder");
  world.bring_to_front(finder);

  ax.post_key(chrome, false);
  ax.post_key(chrome, true);
  const std::vector<KeyPress> expected = {
      {chrome, 36, true, std::nullopt}, {chrome, 36, false, std::nullopt}, {chrome, 0, true, U'/'}, {chrome, 0, false, U'/'}};
  EXPECT_EQ(world.keys(), expected);
  EXPECT_EQ(clock.now_ms(), 4u * 8u);

  world.set_key_events_creatable(false);
  ax.post_key(chrome, false);
  EXPECT_EQ(world.keys().size(), 4u);
  EXPECT_EQ(clock.now_ms(), 4u * 8u);  // no pause for events that were never made
}

TEST_F(RealAxTest, FrameNeedsPointAndSize) {
  const std::int32_t pid = world.add_process(kChrome);
  const ElementId window = world.add_element(world.app_element(pid), "AXWindow");
  world.add_element(world.app_element(pid), "AXWindow");  // no frame at all
  const ElementId swapped = world.add_element(world.app_element(pid), "AXWindow");
  world.set_frame(window, Rect{10, 20, 300, 200});
  world.set(swapped, "AXPosition", AxValue{StructValue{StructKind::Size, 0, 0, 1, 1, 107}});
  world.set(swapped, "AXSize", AxValue{StructValue{StructKind::Size, 0, 0, 1, 1, 107}});
  const auto windows = ax.elements(ax.app(pid), "AXWindows");
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(ax.frame(windows[0]), (Rect{10, 20, 300, 200}));
  EXPECT_EQ(ax.frame(windows[1]), std::nullopt);
  EXPECT_EQ(ax.frame(windows[2]), std::nullopt);
}

TEST_F(RealAxTest, PanelServiceByOverlappingWindowElseByResponsibleProcess) {
  const std::int32_t chrome = world.add_process(kChrome);
  const std::int32_t first = world.add_process(kPanelService, chrome);
  const std::int32_t second = world.add_process(kPanelService, 1);
  using Description = ax::IGraphicsServices::WindowDescription;
  world.add_raw_window_entry(Description{std::nullopt, {{"X", 0}, {"Y", 0}, {"Width", 5000}, {"Height", 5000}}});
  world.add_raw_window_entry(Description{static_cast<double>(chrome), {{"X", 0}, {"Y", 0}, {"Width", 5000}, {"Height", 5000}}});
  world.add_raw_window_entry(Description{static_cast<double>(second), {{"X", 300}, {"Y", 100}, {"Width", 400}, {"Height", 300}}});
  world.add_raw_window_entry(Description{static_cast<double>(first), {{"X", 2000}, {"Y", 100}, {"Width", 400}, {"Height", 300}}});

  // Only the second service's window overlaps: it wins although the first is the responsible one.
  EXPECT_EQ(ax.panel_service_pid(chrome, Rect{350, 150, 10, 10}), second);
  // Touching edges do not overlap; then the responsible-process test decides.
  EXPECT_EQ(ax.panel_service_pid(chrome, Rect{700, 100, 50, 50}), first);
  // Both overlap: not exactly one hit, so the responsible process decides.
  EXPECT_EQ(ax.panel_service_pid(chrome, Rect{0, 0, 3000, 3000}), first);
  EXPECT_EQ(ax.panel_service_pid(chrome, std::nullopt), first);
  world.set_responsibility_lookup(false);
  EXPECT_EQ(ax.panel_service_pid(chrome, std::nullopt), std::nullopt);
  // Missing bounds count as 0: a window at the origin, which the four strict tests still find
  // inside a rectangle around it.
  world.add_raw_window_entry(Description{static_cast<double>(first), {}});
  EXPECT_EQ(ax.panel_service_pid(chrome, Rect{-5, -5, 10, 10}), first);
  EXPECT_EQ(ax.panel_service_pid(chrome, Rect{0, 0, 10, 10}), std::nullopt);
}

TEST_F(RealAxTest, PanelServiceNeedsACandidateProcess) {
  const std::int32_t chrome = world.add_process(kChrome);
  EXPECT_EQ(ax.panel_service_pid(chrome, Rect{0, 0, 10, 10}), std::nullopt);
}

TEST_F(RealAxTest, UnansweringApplicationCostsItsMessagingTimeout) {
  const std::int32_t pid = world.add_process(kChrome);
  const ElementId window = world.add_element(world.app_element(pid), "AXWindow");
  const Handle app = ax.app(pid);
  const Handle window_handle = ax.elements(app, "AXWindows").front();
  world.set_process_hung(pid, true);

  EXPECT_EQ(std::get<Status>(ax.attr_code(window_handle, "AXRole")), kCannotComplete);
  EXPECT_EQ(clock.now_ms(), 6000u);
  ax.set_messaging_timeout(app, 5.0f);
  EXPECT_EQ(world.messaging_timeout(world.app_element(pid)), 5.0f);
  EXPECT_EQ(ax.perform(window_handle, "AXRaise"), kCannotComplete);
  EXPECT_EQ(clock.now_ms(), 11000u);
  ax.set_messaging_timeout(app + 40, 1.0f);  // no element: made without one, nothing changes
  EXPECT_EQ(world.messaging_timeout(window), std::nullopt);
}

TEST_F(RealAxTest, WritesAndActionsReportTheirStatus) {
  const std::int32_t pid = world.add_process(kChrome);
  const ElementId app = world.app_element(pid);
  world.set(app, "AXEnhancedUserInterface", AxValue{false});
  world.set_settable(app, "AXEnhancedUserInterface");
  bool pressed = false;
  world.on_action(app, "AXPress", [&] {
    pressed = true;
    return kSuccess;
  });
  const Handle handle = ax.app(pid);

  EXPECT_EQ(ax.set_bool(handle, "AXEnhancedUserInterface", true), kSuccess);
  EXPECT_EQ(ax.attr(handle, "AXEnhancedUserInterface"), "true");
  EXPECT_EQ(ax.set_string(handle, "AXTitle", "x"), kAttributeUnsupported);
  EXPECT_EQ(ax.perform(handle, "AXPress"), kSuccess);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(ax.perform(handle, "AXCancel"), kActionUnsupported);
  EXPECT_EQ(ax.perform(handle + 9, "AXPress"), kInvalidElement);
  EXPECT_EQ(ax.set_bool(handle + 9, "AXFocused", true), kInvalidElement);
}

TEST_F(RealAxTest, WithoutTrustNothingAnswers) {
  const std::int32_t pid = world.add_process(kChrome);
  world.set_trusted(false);
  const Handle app = ax.app(pid);
  EXPECT_FALSE(ax.trusted());
  EXPECT_EQ(std::get<Status>(ax.attr_code(app, "AXRole")), kApiDisabled);
  EXPECT_FALSE(request_trust(world));
  EXPECT_EQ(world.trust_prompts(), 1);
  world.set_trusted(true);
  EXPECT_TRUE(request_trust(world));
  EXPECT_EQ(world.trust_prompts(), 1);
}

}  // namespace
}  // namespace ax
