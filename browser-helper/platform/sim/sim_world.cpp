#include "browser-helper/platform/sim/sim_world.h"

#include <algorithm>
#include <cmath>

namespace platform::sim {

struct SimWorld::Attribute {
  std::optional<ax::AxValue> value;
  ax::Status read_status = ax::kSuccess;
  bool settable = false;
  Reader reader;
  Writer writer;
};

struct SimWorld::Element {
  ElementId id = 0;
  std::int32_t pid = 0;
  ElementId parent = 0;
  std::vector<ElementId> children;
  bool attached = true;  // false once removed, or for elements that never joined a tree
  bool dead = false;     // messages fail as sent to an invalid element
  bool hung = false;
  std::optional<float> timeout;
  std::map<std::string, Attribute, std::less<>> attributes;
  std::map<std::string, Action, std::less<>> actions;
};

struct SimWorld::Process {
  std::int32_t pid = 0;
  std::string path;
  std::optional<std::int32_t> responsible;
  ElementId app = 0;
  bool alive = true;
  bool hung = false;
  bool path_readable = true;
  KeyHandler on_key;
};

struct SimWorld::Scheduled {
  std::uint64_t due = 0;
  std::uint64_t sequence = 0;
  std::function<void()> change;
};

SimWorld::SimWorld(workflow::Clock& clock) : clock_(clock) {
  elements_.push_back(nullptr);  // id 0 names nothing
  system_wide_ = new_element(0, "AXSystemWide");
  at(system_wide_).attached = false;
}

SimWorld::~SimWorld() = default;

// --- Scene -------------------------------------------------------------------------------------

ElementId SimWorld::new_element(std::int32_t pid, std::string_view role) {
  auto element = std::make_unique<Element>();
  element->id = elements_.size();
  element->pid = pid;
  element->attributes["AXRole"].value = ax::AxValue{std::string(role)};
  elements_.push_back(std::move(element));
  return elements_.size() - 1;
}

SimWorld::Element* SimWorld::find(ElementId element) {
  if (element == 0 || element >= elements_.size()) return nullptr;
  return elements_[element].get();
}

SimWorld::Element& SimWorld::at(ElementId element) { return *elements_.at(element); }
const SimWorld::Element& SimWorld::at(ElementId element) const { return *elements_.at(element); }

SimWorld::Process* SimWorld::process(std::int32_t pid) {
  for (auto& entry : processes_) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

const SimWorld::Process* SimWorld::process(std::int32_t pid) const {
  for (const auto& entry : processes_) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

std::int32_t SimWorld::add_process(std::string path, std::optional<std::int32_t> responsible) {
  Process entry;
  entry.pid = next_pid_;
  next_pid_ += 7;  // ids with gaps, as a real process list has
  entry.path = std::move(path);
  entry.responsible = responsible;
  entry.app = new_element(entry.pid, "AXApplication");
  at(entry.app).attached = false;
  processes_.push_back(std::move(entry));
  return processes_.back().pid;
}

void SimWorld::end_process(std::int32_t pid) {
  if (auto* entry = process(pid)) entry->alive = false;
  for (auto& element : elements_) {
    if (element && element->pid == pid) element->dead = true;
  }
  if (workspace_front_ == pid) workspace_front_.reset();
  if (focused_application_ == pid) focused_application_.reset();
}

ElementId SimWorld::app_element(std::int32_t pid) const {
  const auto* entry = process(pid);
  return entry ? entry->app : 0;
}

void SimWorld::set_process_hung(std::int32_t pid, bool hung) {
  if (auto* entry = process(pid)) entry->hung = hung;
}

void SimWorld::set_path_readable(std::int32_t pid, bool readable) {
  if (auto* entry = process(pid)) entry->path_readable = readable;
}

void SimWorld::on_key(std::int32_t pid, KeyHandler handler) {
  if (auto* entry = process(pid)) entry->on_key = std::move(handler);
}

ElementId SimWorld::add_element(ElementId parent_id, std::string_view role) {
  const std::int32_t pid = at(parent_id).pid;
  const ElementId id = new_element(pid, role);
  at(id).parent = parent_id;
  at(parent_id).children.push_back(id);
  return id;
}

ElementId SimWorld::add_detached_element(std::int32_t pid, std::string_view role) {
  const ElementId id = new_element(pid, role);
  at(id).attached = false;
  return id;
}

void SimWorld::remove_element(ElementId element) {
  auto& entry = at(element);
  if (entry.parent != 0) {
    auto& siblings = at(entry.parent).children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), element), siblings.end());
  }
  entry.parent = 0;
  entry.attached = false;
  entry.dead = true;
  for (const ElementId child : std::vector<ElementId>(entry.children)) remove_element(child);
}

void SimWorld::move_element(ElementId element, ElementId new_parent, std::optional<std::size_t> index) {
  auto& entry = at(element);
  if (entry.parent != 0) {
    auto& siblings = at(entry.parent).children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), element), siblings.end());
  }
  entry.parent = new_parent;
  auto& children_of_new = at(new_parent).children;
  const std::size_t position = std::min(index.value_or(children_of_new.size()), children_of_new.size());
  children_of_new.insert(children_of_new.begin() + static_cast<std::ptrdiff_t>(position), element);
}

std::vector<ElementId> SimWorld::children(ElementId element) const { return at(element).children; }
ElementId SimWorld::parent(ElementId element) const { return at(element).parent; }

bool SimWorld::attached(ElementId element) const {
  const auto& entry = at(element);
  if (entry.dead) return false;
  if (entry.parent == 0) return entry.id == app_element(entry.pid);
  return attached(entry.parent);
}

std::int32_t SimWorld::pid_of(ElementId element) const { return at(element).pid; }

void SimWorld::set(ElementId element, std::string_view name, ax::AxValue value) {
  auto& attribute = at(element).attributes[std::string(name)];
  attribute.value = std::move(value);
  attribute.read_status = ax::kSuccess;
}

void SimWorld::set_no_value(ElementId element, std::string_view name) {
  auto& attribute = at(element).attributes[std::string(name)];
  attribute.value.reset();
  attribute.read_status = ax::kSuccess;
}

void SimWorld::set_read_status(ElementId element, std::string_view name, ax::Status status) {
  at(element).attributes[std::string(name)].read_status = status;
}

void SimWorld::remove_attribute(ElementId element, std::string_view name) {
  auto& attributes = at(element).attributes;
  if (const auto found = attributes.find(name); found != attributes.end()) attributes.erase(found);
}

void SimWorld::set_settable(ElementId element, std::string_view name, bool settable) {
  at(element).attributes[std::string(name)].settable = settable;
}

void SimWorld::on_write(ElementId element, std::string_view name, Writer writer) {
  at(element).attributes[std::string(name)].writer = std::move(writer);
}

void SimWorld::on_read(ElementId element, std::string_view name, Reader reader) {
  at(element).attributes[std::string(name)].reader = std::move(reader);
}

void SimWorld::on_action(ElementId element, std::string_view action, Action handler) {
  at(element).actions[std::string(action)] = std::move(handler);
}

void SimWorld::set_hung(ElementId element, bool hung) { at(element).hung = hung; }

std::optional<ax::AxValue> SimWorld::value(ElementId element, std::string_view name) const {
  const auto& attributes = at(element).attributes;
  const auto found = attributes.find(name);
  if (found == attributes.end()) return std::nullopt;
  return found->second.value;
}

std::optional<std::string> SimWorld::text(ElementId element, std::string_view name) const {
  const auto stored = value(element, name);
  if (!stored) return std::nullopt;
  return ax::describe(*stored);
}

void SimWorld::set_frame(ElementId element, const ax::Rect& frame) {
  constexpr std::uint64_t kAxValueTypeId = 107;
  set(element, "AXPosition", ax::AxValue{ax::StructValue{ax::StructKind::Point, frame.x, frame.y, 0, 0, kAxValueTypeId}});
  set(element, "AXSize", ax::AxValue{ax::StructValue{ax::StructKind::Size, 0, 0, frame.width, frame.height, kAxValueTypeId}});
}

// --- System state ------------------------------------------------------------------------------

void SimWorld::set_focused_application(std::optional<std::int32_t> pid, ax::Status status) {
  focused_application_ = pid;
  focused_application_status_ = status;
}

void SimWorld::bring_to_front(std::int32_t pid) {
  workspace_front_ = pid;
  focused_application_ = pid;
}

void SimWorld::install_application(std::string bundle_id, std::string url) {
  applications_[std::move(bundle_id)].push_back(std::move(url));
}

void SimWorld::set_launcher(std::string program, Launcher launcher) { launchers_[std::move(program)] = std::move(launcher); }

void SimWorld::add_window_entry(std::int32_t owner_pid, ElementId tracks) {
  window_entries_.push_back(WindowEntry{owner_pid, tracks, std::nullopt});
}

void SimWorld::add_raw_window_entry(WindowDescription description) {
  window_entries_.push_back(WindowEntry{0, 0, std::move(description)});
}

std::optional<float> SimWorld::messaging_timeout(ElementId element) const { return at(element).timeout; }

void SimWorld::schedule(std::uint64_t delay_ms, std::function<void()> change) {
  scheduled_.push_back(Scheduled{clock_.now_ms() + delay_ms, schedule_sequence_++, std::move(change)});
}

void SimWorld::settle() {
  if (settling_) return;
  settling_ = true;
  while (true) {
    const std::uint64_t now = clock_.now_ms();
    auto next = scheduled_.end();
    for (auto it = scheduled_.begin(); it != scheduled_.end(); ++it) {
      if (it->due > now) continue;
      if (next == scheduled_.end() || std::tie(it->due, it->sequence) < std::tie(next->due, next->sequence)) next = it;
    }
    if (next == scheduled_.end()) break;
    auto change = std::move(next->change);
    scheduled_.erase(next);
    change();
  }
  settling_ = false;
}

ax::AxPlatform SimWorld::platform() {
  return ax::AxPlatform{*this, *this, *this, *this, *this, *this, [this](std::uint32_t ms) { clock_.sleep_ms(ms); }};
}

// --- Accessibility -----------------------------------------------------------------------------

float SimWorld::effective_timeout(const Element& element) const {
  if (element.timeout) return *element.timeout;
  if (const auto* owner = process(element.pid); owner && at(owner->app).timeout) return *at(owner->app).timeout;
  if (at(system_wide_).timeout) return *at(system_wide_).timeout;
  return kDefaultMessagingTimeoutSeconds;
}

std::optional<ax::Status> SimWorld::message_failure(const Element& element) {
  if (!trusted_) return ax::kApiDisabled;
  if (element.dead) return ax::kInvalidElement;
  const auto* owner = process(element.pid);
  if (element.hung || (owner && owner->hung)) {
    // The caller blocks until the time-out runs out, then the call fails.
    const float seconds = effective_timeout(element);
    clock_.sleep_ms(static_cast<std::uint64_t>(std::llround(std::max(0.0f, seconds) * 1000.0f)));
    return ax::kCannotComplete;
  }
  return std::nullopt;
}

bool SimWorld::is_trusted() {
  settle();
  return trusted_;
}

bool SimWorld::is_trusted_with_prompt() {
  settle();
  if (!trusted_) ++trust_prompts_;
  return trusted_;
}

ax::ElementRef SimWorld::create_application(std::int32_t pid) {
  settle();
  if (const auto* entry = process(pid); entry && entry->alive) return ax::ElementRef{entry->app};
  const ElementId orphan = add_detached_element(pid, "AXApplication");
  at(orphan).dead = true;  // no such process: nothing answers
  return ax::ElementRef{orphan};
}

ax::ElementRef SimWorld::create_system_wide() {
  settle();
  return ax::ElementRef{system_wide_};
}

std::optional<SimWorld::Copied> SimWorld::builtin_attribute(const Element& element, std::string_view name) {
  if (name == "AXChildren") {
    ax::ListValue list;
    for (const ElementId child : element.children) list.items.push_back(ax::AxValue{ax::ElementRef{child}});
    return Copied{ax::kSuccess, ax::AxValue{std::move(list)}};
  }
  if (name == "AXParent") {
    if (element.parent == 0) return Copied{ax::kSuccess, std::nullopt};
    return Copied{ax::kSuccess, ax::AxValue{ax::ElementRef{element.parent}}};
  }
  if (element.id == system_wide_ && name == "AXFocusedApplication") {
    const auto* front = focused_application_ ? process(*focused_application_) : nullptr;
    if (!front || !front->alive) return Copied{focused_application_status_, std::nullopt};
    return Copied{ax::kSuccess, ax::AxValue{ax::ElementRef{front->app}}};
  }
  const auto* owner = process(element.pid);
  if (!owner || owner->app != element.id) return std::nullopt;
  // Application elements.
  if (name == "AXFrontmost") return Copied{ax::kSuccess, ax::AxValue{workspace_front_ == element.pid}};
  if (name == "AXWindows" || name == "AXFocusedWindow" || name == "AXMainWindow") {
    ax::ListValue windows;
    for (const ElementId child : element.children) {
      if (text(child, "AXRole") == "AXWindow") windows.items.push_back(ax::AxValue{ax::ElementRef{child}});
    }
    if (name == "AXWindows") return Copied{ax::kSuccess, ax::AxValue{std::move(windows)}};
    if (windows.items.empty()) return Copied{ax::kSuccess, std::nullopt};
    return Copied{ax::kSuccess, windows.items.front()};
  }
  return std::nullopt;
}

SimWorld::Copied SimWorld::copy_attribute(ax::ElementRef ref, std::string_view name) {
  settle();
  Element* element = find(ref.id);
  if (!element) return {ax::kInvalidElement, std::nullopt};
  if (const auto failure = message_failure(*element)) return {*failure, std::nullopt};
  if (const auto found = element->attributes.find(name); found != element->attributes.end()) {
    const Attribute& attribute = found->second;
    if (attribute.reader) return attribute.reader();
    if (attribute.read_status != ax::kSuccess) return {attribute.read_status, std::nullopt};
    if (attribute.value || !attribute.writer) return {ax::kSuccess, attribute.value};
  }
  if (auto builtin = builtin_attribute(*element, name)) return std::move(*builtin);
  return {ax::kNoValue, std::nullopt};
}

ax::Status SimWorld::set_attribute(std::optional<ax::ElementRef> ref, std::string_view name, const ax::AxValue& value) {
  settle();
  Element* element = ref ? find(ref->id) : nullptr;
  if (!element) return ax::kInvalidElement;
  if (const auto failure = message_failure(*element)) return *failure;
  if (const auto found = element->attributes.find(name); found != element->attributes.end()) {
    Attribute& attribute = found->second;
    if (attribute.writer) return attribute.writer(value);
    if (attribute.settable) {
      attribute.value = value;
      attribute.read_status = ax::kSuccess;
      return ax::kSuccess;
    }
    return ax::kAttributeUnsupported;
  }
  const auto* owner = process(element->pid);
  if (owner && owner->app == element->id && name == "AXFrontmost") {
    // Asking an application to come forward works unless a test scripted otherwise.
    if (const bool* flag = std::get_if<bool>(&value.data); flag && *flag) bring_to_front(element->pid);
    return ax::kSuccess;
  }
  return ax::kAttributeUnsupported;
}

ax::Status SimWorld::perform_action(std::optional<ax::ElementRef> ref, std::string_view action) {
  settle();
  Element* element = ref ? find(ref->id) : nullptr;
  if (!element) return ax::kInvalidElement;
  if (const auto failure = message_failure(*element)) return *failure;
  const auto found = element->actions.find(action);
  if (found == element->actions.end()) return ax::kActionUnsupported;
  // The handler may change the scene, including this element's action table.
  const Action handler = found->second;
  return handler();
}

SimWorld::Pid SimWorld::get_pid(ax::ElementRef ref) {
  settle();
  Element* element = find(ref.id);
  if (!element) return {ax::kInvalidElement, 0};
  if (const auto failure = message_failure(*element)) return {*failure, 0};
  return {ax::kSuccess, element->pid};
}

ax::Status SimWorld::set_messaging_timeout(std::optional<ax::ElementRef> ref, float seconds) {
  settle();
  Element* element = ref ? find(ref->id) : nullptr;
  if (!element) return ax::kInvalidElement;
  element->timeout = seconds;
  return ax::kSuccess;
}

bool SimWorld::equal(ax::ElementRef a, ax::ElementRef b) { return a.id == b.id && a.id != 0; }

// --- Window server -----------------------------------------------------------------------------

bool SimWorld::post_key_to_pid(std::int32_t pid, const KeyEvent& event) {
  settle();
  if (!key_events_creatable_) return false;
  keys_.push_back(KeyPress{pid, event.virtual_key, event.key_down, event.unicode_text});
  if (auto* target = process(pid); target && target->alive && target->on_key) {
    const KeyHandler handler = target->on_key;
    handler(event);
  }
  return true;
}

std::optional<std::vector<SimWorld::WindowDescription>> SimWorld::on_screen_windows() {
  settle();
  if (!window_list_available_) return std::nullopt;
  std::vector<WindowDescription> windows;
  for (const auto& entry : window_entries_) {
    if (entry.raw) {
      windows.push_back(*entry.raw);
      continue;
    }
    const auto* owner = process(entry.owner_pid);
    if (!owner || !owner->alive || !attached(entry.tracks)) continue;
    WindowDescription description;
    description.owner_pid = entry.owner_pid;
    const auto position = value(entry.tracks, "AXPosition");
    const auto size = value(entry.tracks, "AXSize");
    if (position && size) {
      const auto& point = std::get<ax::StructValue>(position->data);
      const auto& extent = std::get<ax::StructValue>(size->data);
      description.bounds = {{"X", point.x}, {"Y", point.y}, {"Width", extent.width}, {"Height", extent.height}};
    }
    windows.push_back(std::move(description));
  }
  return windows;
}

// --- Launch Services, workspace, processes, programs -------------------------------------------

std::vector<std::string> SimWorld::application_urls(std::string_view bundle_id) {
  settle();
  const auto found = applications_.find(bundle_id);
  if (found == applications_.end()) return {};
  return found->second;
}

void SimWorld::run_loop_once(double) { settle(); }

std::optional<std::int64_t> SimWorld::frontmost_pid() {
  settle();
  return workspace_front_;
}

std::vector<std::int32_t> SimWorld::list_pids(std::size_t capacity) {
  settle();
  std::vector<std::int32_t> pids;
  for (const auto& entry : processes_) {
    if (entry.alive && pids.size() < capacity) pids.push_back(entry.pid);
  }
  return pids;
}

std::optional<std::string> SimWorld::pid_path(std::int32_t pid, std::size_t capacity) {
  settle();
  const auto* entry = process(pid);
  if (!entry || !entry->alive || !entry->path_readable || entry->path.size() >= capacity) return std::nullopt;
  return entry->path;
}

bool SimWorld::has_responsibility_lookup() { return responsibility_lookup_; }

std::int32_t SimWorld::responsible_pid(std::int32_t pid) {
  settle();
  const auto* entry = process(pid);
  if (!entry) return pid;
  return entry->responsible.value_or(pid);  // a process with no other responsible one answers itself
}

std::optional<int> SimWorld::run(std::string_view program, const std::vector<std::string>& args, Streams) {
  settle();
  runs_.push_back(ProgramRun{std::string(program), args});
  const auto found = launchers_.find(program);
  if (found == launchers_.end()) return std::nullopt;  // cannot be started
  const Launcher launcher = found->second;
  return launcher(args);
}

}  // namespace platform::sim
