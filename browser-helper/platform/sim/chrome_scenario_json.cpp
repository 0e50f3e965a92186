#include "browser-helper/platform/sim/chrome_scenario_json.h"

#include <array>
#include <charconv>
#include <functional>

#include "browser-helper/src/protocol/json_reader.h"

namespace platform::sim {
namespace {

using protocol::JsonValue;
using Apply = std::function<bool(ChromeScenario&, const JsonValue&)>;

Apply flag(bool ChromeScenario::*field) {
  return [field](ChromeScenario& scenario, const JsonValue& value) {
    if (!value.as_bool()) return false;
    scenario.*field = *value.as_bool();
    return true;
  };
}

std::optional<std::uint64_t> whole_number(const JsonValue& value) {
  const auto* number = value.as_number();
  if (!number) return std::nullopt;
  std::uint64_t parsed = 0;
  const auto& text = number->text;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return parsed;
}

// A small count, at most `most`.
Apply count(int ChromeScenario::*field, std::uint64_t most) {
  return [field, most](ChromeScenario& scenario, const JsonValue& value) {
    const auto parsed = whole_number(value);
    if (!parsed || *parsed > most) return false;
    scenario.*field = static_cast<int>(*parsed);
    return true;
  };
}

Apply milliseconds(std::uint64_t ChromeScenario::*field) {
  return [field](ChromeScenario& scenario, const JsonValue& value) {
    const auto parsed = whole_number(value);
    if (!parsed) return false;
    scenario.*field = *parsed;
    return true;
  };
}

std::optional<NewWindowKind> window_kind(const JsonValue& value) {
  static constexpr std::array<std::pair<std::string_view, NewWindowKind>, 6> kKinds = {{
      {"fresh", NewWindowKind::Fresh},
      {"private", NewWindowKind::Private},
      {"profile_picker", NewWindowKind::ProfilePicker},
      {"restored_tabs", NewWindowKind::RestoredTabs},
      {"web_page", NewWindowKind::WebPage},
      {"none", NewWindowKind::None},
  }};
  const auto* text = value.as_string();
  if (!text) return std::nullopt;
  for (const auto& [name, kind] : kKinds) {
    if (name == *text) return kind;
  }
  return std::nullopt;
}

std::optional<SimExtension> extension(const JsonValue& value) {
  const auto* members = value.as_object();
  if (!members) return std::nullopt;
  SimExtension parsed;
  for (const auto& [key, member] : *members) {
    const auto* text = member.as_string();
    const auto* on = member.as_bool();
    if (key == "id" && text) parsed.id = *text;
    else if (key == "name" && text) parsed.name = *text;
    else if (key == "folder" && text) parsed.folder = *text;
    else if (key == "enabled" && on) parsed.enabled = *on;
    else if (key == "cardReload" && on) parsed.card_reload = *on;
    else return std::nullopt;
  }
  return parsed;
}

const std::array<std::pair<std::string_view, Apply>, 21>& members() {
  static const std::array<std::pair<std::string_view, Apply>, 21> kMembers = {{
      {"trusted", flag(&ChromeScenario::trusted)},
      {"installed", flag(&ChromeScenario::installed)},
      {"running", flag(&ChromeScenario::running)},
      {"existingWindows", count(&ChromeScenario::existing_windows, 16)},
      {"launchFails", flag(&ChromeScenario::launch_fails)},
      {"newWindows",
       [](ChromeScenario& scenario, const JsonValue& value) {
         const auto* items = value.as_array();
         if (!items) return false;
         scenario.new_windows.clear();
         for (const auto& item : *items) {
           const auto kind = window_kind(item);
           if (!kind) return false;
           scenario.new_windows.push_back(*kind);
         }
         return true;
       }},
      {"windowDelayMs", milliseconds(&ChromeScenario::window_delay_ms)},
      {"navigationDelayMs", milliseconds(&ChromeScenario::navigation_delay_ms)},
      {"developerMode", flag(&ChromeScenario::developer_mode)},
      {"developerModeLocked", flag(&ChromeScenario::developer_mode_locked)},
      {"extensions",
       [](ChromeScenario& scenario, const JsonValue& value) {
         const auto* items = value.as_array();
         if (!items) return false;
         for (const auto& item : *items) {
           auto parsed = extension(item);
           if (!parsed) return false;
           scenario.extensions.push_back(std::move(*parsed));
         }
         return true;
       }},
      {"loadableFolders",
       [](ChromeScenario& scenario, const JsonValue& value) {
         const auto* folders = value.as_object();
         if (!folders) return false;
         for (const auto& [folder, id] : *folders) {
           if (!id.as_string()) return false;
           scenario.loadable_folders[folder] = *id.as_string();
         }
         return true;
       }},
      {"chooserDelayMs", milliseconds(&ChromeScenario::chooser_delay_ms)},
      {"panelService", flag(&ChromeScenario::panel_service)},
      {"slashOpensGoToFolder", flag(&ChromeScenario::slash_opens_go_to_folder)},
      {"loadDelayMs", milliseconds(&ChromeScenario::load_delay_ms)},
      {"dialogAfterLoad", flag(&ChromeScenario::dialog_after_load)},
      {"dialogDurationMs", milliseconds(&ChromeScenario::dialog_duration_ms)},
      {"focusStaysElsewhere", flag(&ChromeScenario::focus_stays_elsewhere)},
      {"enableToggleLocked", flag(&ChromeScenario::enable_toggle_locked)},
      {"detailsReloadButtons", count(&ChromeScenario::details_reload_buttons, 8)},
  }};
  return kMembers;
}

}  // namespace

std::optional<ChromeScenario> parse_chrome_scenario(std::string_view json) {
  const auto document = protocol::read_json(json);
  if (!document || !document->as_object()) return std::nullopt;
  ChromeScenario scenario;
  for (const auto& [key, value] : *document->as_object()) {
    bool applied = false;
    for (const auto& [name, apply] : members()) {
      if (name == key) {
        applied = apply(scenario, value);
        break;
      }
    }
    if (!applied) return std::nullopt;
  }
  return scenario;
}

}  // namespace platform::sim
