#pragma once
// A simulated Google Chrome inside a `SimWorld`: its processes, windows (standard, private, the
// profile picker), address field, tab strip, the extensions list and details pages, developer
// mode, and the folder chooser with its panel-service process. It answers actions, attribute
// writes and key presses the way the browser's interface does, with delays on the world's clock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser-helper/platform/sim/sim_world.h"

namespace platform::sim {

inline constexpr const char* kChromeExecutable = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
inline constexpr const char* kFinderExecutable = "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder";
inline constexpr const char* kPanelServiceExecutable =
    "/System/Library/Frameworks/AppKit.framework/Versions/C/XPCServices/"
    "com.apple.appkit.xpc.openAndSavePanelService.xpc/Contents/MacOS/com.apple.appkit.xpc.openAndSavePanelService";

// What a window opened by the browser shows.
enum class NewWindowKind {
  Fresh,          // one new-tab page
  Private,        // an incognito window
  ProfilePicker,  // the profile chooser instead of a browser window
  RestoredTabs,   // two tabs
  WebPage,        // one tab showing a web page
  None,           // nothing appears
};

struct SimExtension {
  std::string id;
  std::string name;
  std::string folder;           // the unpacked folder it was loaded from
  bool enabled = true;
  bool card_reload = true;      // the card shows its own reload control
  int reloads = 0;
};

struct ChromeScenario {
  bool trusted = true;
  bool installed = true;
  bool running = false;             // a browser process exists from the start
  int existing_windows = 0;         // standard windows it already shows (each a web page)
  bool launch_fails = false;        // the launcher exits with status 1
  std::vector<NewWindowKind> new_windows{NewWindowKind::Fresh};  // per open, the last one repeats
  std::uint64_t window_delay_ms = 400;
  std::uint64_t navigation_delay_ms = 200;
  bool developer_mode = false;
  bool developer_mode_locked = false;  // the switch reads AXEnabled false and does not move
  std::vector<SimExtension> extensions;
  std::map<std::string, std::string> loadable_folders;  // folder path -> id the browser assigns
  std::uint64_t chooser_delay_ms = 300;  // from the load-unpacked press to the chooser's sheet
  bool panel_service = true;         // the chooser runs in its own service process
  bool slash_opens_go_to_folder = true;
  std::uint64_t load_delay_ms = 500;
  bool dialog_after_load = false;    // a dialog shows before the card does
  std::uint64_t dialog_duration_ms = 3000;
  bool focus_stays_elsewhere = false;  // another application keeps the front
  bool enable_toggle_locked = false;   // the details page's enable switch reads AXEnabled false
  int details_reload_buttons = 1;      // reload controls the details page shows for an enabled extension
};

class SimChrome {
 public:
  SimChrome(SimWorld& world, ChromeScenario scenario);
  ~SimChrome();
  SimChrome(const SimChrome&) = delete;
  SimChrome& operator=(const SimChrome&) = delete;

  SimWorld& world() { return world_; }
  std::optional<std::int32_t> browser_pid() const { return browser_pid_; }
  std::int32_t finder_pid() const { return finder_pid_; }
  std::optional<std::int32_t> panel_service_pid() const { return service_pid_; }
  const std::vector<SimExtension>& extensions() const { return scenario_.extensions; }
  bool developer_mode() const { return scenario_.developer_mode; }
  // Windows in opening order (closed ones are dropped), and the URL a window shows.
  std::vector<ElementId> windows() const;
  std::optional<std::string> url(ElementId window) const;
  int opens() const { return opens_; }
  // Lets the user move another application in front, as a click elsewhere would.
  void user_activates_finder();
  // Whether another application keeps the front even when the browser is asked to come forward.
  void set_focus_stays_elsewhere(bool elsewhere);
  // The user picks a profile in the profile chooser: it closes and a fresh window opens.
  void user_chooses_profile();

 private:
  struct Window;

  void start_browser();
  void open_window();
  Window& create_window(NewWindowKind kind);
  void close_window(ElementId window);
  void focus_window(ElementId window);
  void navigate(Window& window, const std::string& address);
  void build_page(Window& window);
  void build_extensions_list(Window& window, ElementId page);
  void fill_extensions_list(Window& window);
  void build_details(Window& window, ElementId page, const std::string& id);
  void fill_details(Window& window);
  // Brings every extensions page up to date, keeping the elements a page keeps when it updates.
  void refresh_extension_pages();
  ElementId add_checkbox(ElementId parent, const char* dom_id, bool on, bool enabled, std::function<void()> toggle);
  ElementId add_reload_button(ElementId parent, const std::string& id);
  void open_chooser(Window& window);
  void close_chooser(bool confirmed);
  void on_browser_key(const ax::IGraphicsServices::KeyEvent& event);
  void on_panel_key(const ax::IGraphicsServices::KeyEvent& event);
  Window* window_of(ElementId element);
  Window* focused_window();
  SimExtension* extension(const std::string& id);

  SimWorld& world_;
  ChromeScenario scenario_;
  std::int32_t finder_pid_ = 0;
  std::optional<std::int32_t> browser_pid_;
  std::optional<std::int32_t> service_pid_;
  std::vector<std::unique_ptr<Window>> windows_;
  int opens_ = 0;
  int next_window_number_ = 1;
  // The open chooser: its sheet, the go-to-folder field, the folder it shows, and its window.
  ElementId sheet_ = 0;
  ElementId path_field_ = 0;
  ElementId where_popup_ = 0;
  ElementId chooser_window_ = 0;
  std::string chooser_folder_;
};

// The scene the program runs on when it is given a scenario; see `load_chrome_scenario`.
struct SimSystem {
  explicit SimSystem(workflow::Clock& clock, ChromeScenario scenario)
      : world(clock), chrome(world, std::move(scenario)) {}
  SimWorld world;
  SimChrome chrome;
};

}  // namespace platform::sim
