#include "browser-helper/platform/sim/sim_chrome.h"

#include <algorithm>

namespace platform::sim {
namespace {

constexpr const char* kChromeHelperExecutable =
    "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Framework.framework/Helpers/"
    "Google Chrome Helper.app/Contents/MacOS/Google Chrome Helper";
constexpr std::uint16_t kReturnKey = 36;
constexpr std::uint64_t kPageUpdateDelayMs = 100;

ax::AxValue text_value(std::string text) { return ax::AxValue{std::move(text)}; }
ax::AxValue number_value(bool on) { return ax::AxValue{on ? 1.0 : 0.0}; }

std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct SimChrome::Window {
  ElementId element = 0;
  NewWindowKind kind = NewWindowKind::Fresh;
  ElementId omnibox = 0;
  ElementId web_area = 0;
  std::string url;
  // Elements of an extensions page that stay while the page updates, as the page's own elements
  // do: the switches, and the groups whose content is rebuilt.
  ElementId toolbar = 0;
  ElementId dev_toggle = 0;
  ElementId load_button = 0;
  ElementId list = 0;
  std::string details_id;
  ElementId details_controls = 0;
  ElementId details_toggle = 0;
  std::vector<ElementId> details_reloads;
};

SimChrome::SimChrome(SimWorld& world, ChromeScenario scenario) : world_(world), scenario_(std::move(scenario)) {
  world_.set_trusted(scenario_.trusted);
  finder_pid_ = world_.add_process(kFinderExecutable);
  world_.bring_to_front(finder_pid_);
  if (scenario_.installed) world_.install_application("com.google.Chrome", "file:///Applications/Google%20Chrome.app/");
  world_.set_launcher("/usr/bin/open", [this](const std::vector<std::string>& args) -> std::optional<int> {
    const bool names_chrome = std::find(args.begin(), args.end(), "com.google.Chrome") != args.end();
    if (!names_chrome || !scenario_.installed || scenario_.launch_fails) return 1;
    open_window();
    return 0;
  });
  if (scenario_.running) {
    start_browser();
    for (int i = 0; i < scenario_.existing_windows; ++i) focus_window(create_window(NewWindowKind::WebPage).element);
  }
}

SimChrome::~SimChrome() = default;

std::vector<ElementId> SimChrome::windows() const {
  std::vector<ElementId> ids;
  for (const auto& window : windows_) ids.push_back(window->element);
  return ids;
}

std::optional<std::string> SimChrome::url(ElementId window) const {
  for (const auto& entry : windows_) {
    if (entry->element == window) return entry->url;
  }
  return std::nullopt;
}

void SimChrome::user_activates_finder() { world_.bring_to_front(finder_pid_); }

void SimChrome::set_focus_stays_elsewhere(bool elsewhere) { scenario_.focus_stays_elsewhere = elsewhere; }

void SimChrome::user_chooses_profile() {
  std::vector<ElementId> pickers;
  for (const auto& window : windows_) {
    if (window->kind == NewWindowKind::ProfilePicker) pickers.push_back(window->element);
  }
  for (const ElementId picker : pickers) close_window(picker);
  world_.schedule(scenario_.window_delay_ms, [this]() {
    if (!browser_pid_) return;
    Window& window = create_window(NewWindowKind::Fresh);
    focus_window(window.element);
    if (!scenario_.focus_stays_elsewhere) world_.bring_to_front(*browser_pid_);
  });
}

SimExtension* SimChrome::extension(const std::string& id) {
  for (auto& entry : scenario_.extensions) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

SimChrome::Window* SimChrome::window_of(ElementId element) {
  for (auto& window : windows_) {
    if (window->element == element) return window.get();
  }
  return nullptr;
}

SimChrome::Window* SimChrome::focused_window() {
  if (!browser_pid_) return nullptr;
  const auto focused = world_.value(world_.app_element(*browser_pid_), "AXFocusedWindow");
  if (!focused) return nullptr;
  const auto* ref = std::get_if<ax::ElementRef>(&focused->data);
  return ref ? window_of(ref->id) : nullptr;
}

void SimChrome::start_browser() {
  browser_pid_ = world_.add_process(kChromeExecutable);
  const ElementId app = world_.app_element(*browser_pid_);
  world_.set(app, "AXTitle", text_value("Google Chrome"));
  for (const char* flag : {"AXEnhancedUserInterface", "AXManualAccessibility"}) {
    world_.set(app, flag, ax::AxValue{false});
    world_.set_settable(app, flag);
  }
  world_.set_no_value(app, "AXFocusedWindow");
  world_.on_write(app, "AXFrontmost", [this](const ax::AxValue& value) {
    const bool* flag = std::get_if<bool>(&value.data);
    if (flag && *flag && !scenario_.focus_stays_elsewhere) world_.bring_to_front(*browser_pid_);
    return ax::kSuccess;
  });
  world_.on_read(app, "AXFrontmost", [this]() {
    return ax::IAccessibilityApi::Copied{ax::kSuccess, ax::AxValue{world_.workspace_front() == *browser_pid_}};
  });
  world_.on_key(*browser_pid_, [this](const ax::IGraphicsServices::KeyEvent& event) { on_browser_key(event); });
  world_.add_process(kChromeHelperExecutable, *browser_pid_);
}

void SimChrome::open_window() {
  const NewWindowKind kind =
      scenario_.new_windows.empty()
          ? NewWindowKind::Fresh
          : scenario_.new_windows[std::min<std::size_t>(static_cast<std::size_t>(opens_), scenario_.new_windows.size() - 1)];
  ++opens_;
  if (!browser_pid_) start_browser();
  if (kind == NewWindowKind::None) return;
  world_.schedule(scenario_.window_delay_ms, [this, kind]() {
    if (!browser_pid_) return;
    Window& window = create_window(kind);
    focus_window(window.element);
    if (!scenario_.focus_stays_elsewhere) world_.bring_to_front(*browser_pid_);
  });
}

SimChrome::Window& SimChrome::create_window(NewWindowKind kind) {
  auto window = std::make_unique<Window>();
  window->kind = kind;
  const int number = next_window_number_++;
  const ElementId app = world_.app_element(*browser_pid_);
  const ElementId element = world_.add_element(app, "AXWindow");
  window->element = element;
  world_.set(element, "AXSubrole", text_value("AXStandardWindow"));
  world_.set(element, "AXTitle", text_value(kind == NewWindowKind::ProfilePicker ? "Google Chrome" : "New Tab"));
  world_.set_frame(element, ax::Rect{100.0 + 20 * number, 80.0 + 20 * number, 1200, 800});
  for (const char* flag : {"AXMain", "AXFocused"}) {
    world_.set(element, flag, ax::AxValue{false});
    world_.set_settable(element, flag);
  }
  world_.on_action(element, "AXRaise", [this, element]() {
    focus_window(element);
    return ax::kSuccess;
  });
  const ElementId close = world_.add_element(element, "AXButton");
  world_.set(close, "AXSubrole", text_value("AXCloseButton"));
  world_.on_action(close, "AXPress", [this, element]() {
    close_window(element);
    return ax::kSuccess;
  });
  world_.set(element, "AXCloseButton", ax::AxValue{ax::ElementRef{close}});

  if (kind != NewWindowKind::ProfilePicker) {
    const ElementId tabs = world_.add_element(element, "AXTabGroup");
    const int tab_count = kind == NewWindowKind::RestoredTabs ? 2 : 1;
    for (int i = 0; i < tab_count; ++i) world_.set(world_.add_element(tabs, "AXRadioButton"), "AXTitle", text_value("Tab"));
    const ElementId toolbar = world_.add_element(element, "AXToolbar");
    if (kind == NewWindowKind::Private) {
      world_.set(world_.add_element(toolbar, "AXButton"), "AXDescription", text_value("Incognito"));
    }
    const ElementId omnibox = world_.add_element(toolbar, "AXTextField");
    window->omnibox = omnibox;
    world_.set(omnibox, "AXDescription", text_value("Address and search bar"));
    world_.set(omnibox, "AXValue", text_value(""));
    world_.set_settable(omnibox, "AXValue");
    world_.set(omnibox, "AXFocused", ax::AxValue{false});
    world_.set_settable(omnibox, "AXFocused");
  }
  const ElementId content = world_.add_element(element, "AXGroup");
  window->web_area = world_.add_element(content, "AXWebArea");
  world_.add_window_entry(*browser_pid_, element);

  windows_.push_back(std::move(window));
  Window& created = *windows_.back();
  switch (kind) {
    case NewWindowKind::WebPage: navigate(created, "https://example.com/"); break;
    case NewWindowKind::ProfilePicker: navigate(created, "chrome://profile-picker/"); break;
    case NewWindowKind::RestoredTabs: navigate(created, "https://example.com/restored"); break;
    default: navigate(created, "chrome://newtab/"); break;
  }
  return created;
}

void SimChrome::close_window(ElementId element) {
  if (element == chooser_window_) close_chooser(false);
  world_.remove_element(element);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [element](const auto& window) { return window->element == element; }),
                 windows_.end());
  if (browser_pid_ && !windows_.empty()) focus_window(windows_.back()->element);
  else if (browser_pid_) world_.set_no_value(world_.app_element(*browser_pid_), "AXFocusedWindow");
}

void SimChrome::focus_window(ElementId element) {
  world_.set(world_.app_element(*browser_pid_), "AXFocusedWindow", ax::AxValue{ax::ElementRef{element}});
  for (const auto& window : windows_) world_.set(window->element, "AXMain", ax::AxValue{window->element == element});
}

void SimChrome::navigate(Window& window, const std::string& address) {
  std::string url = address;
  if (url == "chrome://extensions") url = "chrome://extensions/";
  window.url = url;
  if (window.omnibox) world_.set(window.omnibox, "AXValue", text_value(url));
  build_page(window);
}

void SimChrome::build_page(Window& window) {
  for (const ElementId child : world_.children(window.web_area)) world_.remove_element(child);
  window.toolbar = window.dev_toggle = window.load_button = window.list = 0;
  window.details_controls = window.details_toggle = 0;
  window.details_reloads.clear();
  window.details_id.clear();
  world_.set(window.web_area, "AXURL", ax::AxValue{ax::UrlValue{window.url}});
  const ElementId page = world_.add_element(window.web_area, "AXGroup");
  for (const char* prefix : {"chrome://extensions/?id=", "chrome://extensions?id="}) {
    if (window.url.rfind(prefix, 0) == 0) {
      build_details(window, page, window.url.substr(std::string(prefix).size()));
      return;
    }
  }
  if (window.url.rfind("chrome://extensions", 0) == 0) {
    build_extensions_list(window, page);
    return;
  }
  // Any other page: some text and a text field of its own, which searches for browser controls
  // must not mistake for the address field.
  world_.set(world_.add_element(page, "AXStaticText"), "AXValue", text_value(window.url));
  world_.add_element(page, "AXTextField");
}

ElementId SimChrome::add_checkbox(ElementId parent, const char* dom_id, bool on, bool enabled, std::function<void()> toggle) {
  const ElementId box = world_.add_element(parent, "AXCheckBox");
  world_.set(box, "AXDOMIdentifier", text_value(dom_id));
  world_.set(box, "AXValue", number_value(on));
  world_.set(box, "AXEnabled", ax::AxValue{enabled});
  world_.on_action(box, "AXPress", [this, enabled, toggle = std::move(toggle)]() {
    if (enabled) world_.schedule(kPageUpdateDelayMs, toggle);
    return ax::kSuccess;
  });
  return box;
}

ElementId SimChrome::add_reload_button(ElementId parent, const std::string& id) {
  const ElementId reload = world_.add_element(parent, "AXButton");
  world_.set(reload, "AXDOMIdentifier", text_value("dev-reload-button"));
  world_.on_action(reload, "AXPress", [this, id]() {
    if (SimExtension* target = extension(id)) ++target->reloads;
    world_.schedule(kPageUpdateDelayMs, [this]() { refresh_extension_pages(); });
    return ax::kSuccess;
  });
  return reload;
}

void SimChrome::build_extensions_list(Window& window, ElementId page) {
  window.toolbar = world_.add_element(page, "AXGroup");
  window.dev_toggle = add_checkbox(window.toolbar, "devMode", scenario_.developer_mode, !scenario_.developer_mode_locked,
                                   [this]() {
                                     scenario_.developer_mode = !scenario_.developer_mode;
                                     refresh_extension_pages();
                                   });
  window.list = world_.add_element(page, "AXGroup");
  fill_extensions_list(window);
}

void SimChrome::fill_extensions_list(Window& window) {
  world_.set(window.dev_toggle, "AXValue", number_value(scenario_.developer_mode));
  if (window.load_button != 0) world_.remove_element(window.load_button);
  window.load_button = 0;
  if (scenario_.developer_mode) {
    window.load_button = world_.add_element(window.toolbar, "AXButton");
    world_.set(window.load_button, "AXDOMIdentifier", text_value("loadUnpacked"));
    world_.set(window.load_button, "AXTitle", text_value("Load unpacked"));
    const ElementId window_element = window.element;
    world_.on_action(window.load_button, "AXPress", [this, window_element]() {
      world_.schedule(scenario_.chooser_delay_ms, [this, window_element]() {
        if (Window* target = window_of(window_element)) open_chooser(*target);
      });
      return ax::kSuccess;
    });
  }
  for (const ElementId card : world_.children(window.list)) world_.remove_element(card);
  for (const auto& entry : scenario_.extensions) {
    const ElementId card = world_.add_element(window.list, "AXGroup");
    world_.set(world_.add_element(card, "AXStaticText"), "AXValue", text_value(entry.name));
    const ElementId id_group = world_.add_element(card, "AXGroup");
    world_.set(id_group, "AXDOMIdentifier", text_value("extension-id"));
    world_.set(world_.add_element(id_group, "AXStaticText"), "AXValue", text_value("ID: " + entry.id));
    const ElementId controls = world_.add_element(card, "AXGroup");
    if (scenario_.developer_mode && entry.enabled && entry.card_reload) add_reload_button(controls, entry.id);
    const std::string id = entry.id;
    add_checkbox(controls, "enableToggle", entry.enabled, true, [this, id]() {
      if (SimExtension* target = extension(id)) target->enabled = !target->enabled;
      refresh_extension_pages();
    });
  }
}

void SimChrome::build_details(Window& window, ElementId page, const std::string& id) {
  const SimExtension* entry = extension(id);
  if (!entry) {
    world_.set(world_.add_element(page, "AXStaticText"), "AXValue", text_value("No such extension"));
    return;
  }
  window.details_id = id;
  world_.set(world_.add_element(page, "AXStaticText"), "AXValue", text_value(entry->name));
  window.details_controls = world_.add_element(page, "AXGroup");
  window.details_toggle = add_checkbox(window.details_controls, "enableToggle", entry->enabled,
                                       !scenario_.enable_toggle_locked, [this, id]() {
                                         if (SimExtension* target = extension(id)) target->enabled = !target->enabled;
                                         refresh_extension_pages();
                                       });
  fill_details(window);
}

void SimChrome::fill_details(Window& window) {
  const SimExtension* entry = extension(window.details_id);
  if (!entry) return;
  world_.set(window.details_toggle, "AXValue", number_value(entry->enabled));
  for (const ElementId reload : window.details_reloads) world_.remove_element(reload);
  window.details_reloads.clear();
  if (scenario_.developer_mode && entry->enabled) {
    for (int i = 0; i < scenario_.details_reload_buttons; ++i) {
      window.details_reloads.push_back(add_reload_button(window.details_controls, entry->id));
    }
  }
}

void SimChrome::refresh_extension_pages() {
  for (auto& window : windows_) {
    if (window->dev_toggle != 0) fill_extensions_list(*window);
    else if (window->details_toggle != 0) fill_details(*window);
  }
}

void SimChrome::open_chooser(Window& window) {
  if (sheet_ != 0) return;
  chooser_window_ = window.element;
  chooser_folder_ = "/Users/user/Downloads";
  sheet_ = world_.add_element(window.element, "AXSheet");
  world_.set(sheet_, "AXIdentifier", text_value("open-panel"));
  const auto window_position = world_.value(window.element, "AXPosition");
  const auto& origin = std::get<ax::StructValue>(window_position->data);
  world_.set_frame(sheet_, ax::Rect{origin.x + 200, origin.y + 30, 800, 500});
  const ElementId navigation = world_.add_element(sheet_, "AXGroup");
  where_popup_ = world_.add_element(navigation, "AXPopUpButton");
  world_.set(where_popup_, "AXIdentifier", text_value("where popup"));
  world_.set(where_popup_, "AXValue", text_value(last_component(chooser_folder_)));
  const ElementId buttons = world_.add_element(sheet_, "AXGroup");
  const ElementId cancel = world_.add_element(buttons, "AXButton");
  world_.set(cancel, "AXIdentifier", text_value("CancelButton"));
  world_.on_action(cancel, "AXPress", [this]() {
    close_chooser(false);
    return ax::kSuccess;
  });
  const ElementId ok = world_.add_element(buttons, "AXButton");
  world_.set(ok, "AXIdentifier", text_value("OKButton"));
  world_.on_action(ok, "AXPress", [this]() {
    close_chooser(true);
    return ax::kSuccess;
  });
  world_.set(world_.app_element(*browser_pid_), "AXFocusedWindow", ax::AxValue{ax::ElementRef{sheet_}});
  if (scenario_.panel_service) {
    service_pid_ = world_.add_process(kPanelServiceExecutable, *browser_pid_);
    world_.add_window_entry(*service_pid_, sheet_);
    world_.on_key(*service_pid_, [this](const ax::IGraphicsServices::KeyEvent& event) { on_panel_key(event); });
  }
}

void SimChrome::close_chooser(bool confirmed) {
  if (sheet_ == 0) return;
  world_.remove_element(sheet_);
  sheet_ = path_field_ = where_popup_ = 0;
  if (service_pid_) world_.end_process(*service_pid_);
  service_pid_.reset();
  if (window_of(chooser_window_)) focus_window(chooser_window_);
  chooser_window_ = 0;
  if (!confirmed) return;
  const auto found = scenario_.loadable_folders.find(chooser_folder_);
  if (found == scenario_.loadable_folders.end()) return;
  SimExtension loaded{found->second, last_component(found->first), found->first, true, true, 0};
  const auto add_card = [this, loaded]() {
    if (!extension(loaded.id)) scenario_.extensions.push_back(loaded);
    refresh_extension_pages();
  };
  if (!scenario_.dialog_after_load) {
    world_.schedule(scenario_.load_delay_ms, add_card);
    return;
  }
  world_.schedule(scenario_.load_delay_ms, [this, add_card]() {
    Window* target = focused_window();
    if (!target) return;
    const ElementId dialog = world_.add_element(target->element, "AXDialog");
    world_.schedule(scenario_.dialog_duration_ms, [this, dialog, add_card]() {
      world_.remove_element(dialog);
      add_card();
    });
  });
}

void SimChrome::on_browser_key(const ax::IGraphicsServices::KeyEvent& event) {
  if (!event.key_down || event.virtual_key != kReturnKey || event.unicode_text) return;
  Window* window = focused_window();
  if (!window || !window->omnibox || world_.text(window->omnibox, "AXFocused") != "true") return;
  const auto address = world_.text(window->omnibox, "AXValue").value_or("");
  world_.set(window->omnibox, "AXFocused", ax::AxValue{false});
  const ElementId element = window->element;
  world_.schedule(scenario_.navigation_delay_ms, [this, element, address]() {
    if (Window* target = window_of(element)) navigate(*target, address);
  });
}

void SimChrome::on_panel_key(const ax::IGraphicsServices::KeyEvent& event) {
  if (!event.key_down || sheet_ == 0) return;
  if (event.unicode_text == U'/') {
    if (!scenario_.slash_opens_go_to_folder || path_field_ != 0) return;
    path_field_ = world_.add_element(sheet_, "AXTextField");
    world_.set(path_field_, "AXIdentifier", text_value("PathTextField"));
    world_.set(path_field_, "AXValue", text_value("/"));
    world_.set_settable(path_field_, "AXValue");
    world_.set(path_field_, "AXFocused", ax::AxValue{true});
    world_.set_settable(path_field_, "AXFocused");
    return;
  }
  if (event.virtual_key == kReturnKey && path_field_ != 0 && world_.text(path_field_, "AXFocused") == "true") {
    chooser_folder_ = world_.text(path_field_, "AXValue").value_or("");
    world_.set(where_popup_, "AXValue", text_value(last_component(chooser_folder_)));
    world_.remove_element(path_field_);
    path_field_ = 0;
  }
}

}  // namespace platform::sim
