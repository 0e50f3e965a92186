/*
 * Validates permission requests from JSON bodies, asks the user for undecided permissions, and
 * opens privacy settings panes. The parsers return nothing for a malformed or unknown value, so a
 * caller can refuse it before acting. A request handles its kinds one after another, blocking the
 * calling thread while the system's callback delivers each answer through a shared slot, and all
 * kinds draw on one time budget.
 */
#include "capture-server/src/permissions/privacy_access.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <utility>

#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/standard_streams.h"

namespace qmaudio {

namespace {

constexpr std::string_view kPrivacyPane = "x-apple.systempreferences:com.apple.preference.security?";

const std::array<std::pair<std::string_view, std::string_view>, 4> kPanes{{
    {"microphone", "Privacy_Microphone"},
    {"camera", "Privacy_Camera"},
    {"screen", "Privacy_ScreenCapture"},
    // System sound is recorded under the screen-recording permission.
    {"system", "Privacy_ScreenCapture"},
}};

constexpr std::array<std::string_view, 2> kKinds{"microphone", "camera"};

bool is_kind(const std::string& text) {
  for (std::string_view kind : kKinds)
    if (text == kind) return true;
  return false;
}

// One kind's answer: filled at most once by the system's callback, on its own thread.
struct AnswerSlot {
  std::mutex lock;
  std::optional<bool> answer;
  DispatchSemaphore answered;
};

// Whole seconds print without a fraction: 2000 ms gives "2", while 1500 ms gives "1.5".
std::string budget_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(timeout.count()) / 1000.0);
  return text;
}

}  // namespace

PrivacyAccess::PrivacyAccess(std::shared_ptr<MicAuthorization> microphone_permission,
                             std::shared_ptr<MicAuthorization> camera_permission, Opener opener,
                             std::chrono::milliseconds budget)
    : microphone(std::move(microphone_permission)),
      camera(std::move(camera_permission)),
      open(std::move(opener)),
      timeout(budget) {}

std::optional<std::vector<std::string>> PrivacyAccess::parseKinds(std::string_view body) {
  auto object = read_json_object(body);
  if (!object) return std::nullopt;
  const JsonValue* member = find_member(*object, "kinds");
  const JsonArray* list = member ? member->as_array() : nullptr;
  // An absent member, a non-array and an empty list are all refused. As duplicates are refused
  // below, a valid list cannot be longer than the table of kinds.
  if (!list || list->empty() || list->size() > kKinds.size()) return std::nullopt;
  std::vector<std::string> kinds;
  for (const JsonValue& entry : *list) {
    const std::string* kind = entry.as_string();
    if (!kind || !is_kind(*kind)) return std::nullopt;
    for (const std::string& seen : kinds)
      if (seen == *kind) return std::nullopt;
    kinds.push_back(*kind);
  }
  return kinds;
}

std::optional<std::string> PrivacyAccess::parsePane(std::string_view body) {
  auto object = read_json_object(body);
  if (!object) return std::nullopt;
  const JsonValue* member = find_member(*object, "pane");
  const std::string* pane = member ? member->as_string() : nullptr;
  // Looks the pane up in the same table that opening uses, so a name accepted here has a location
  // there.
  if (!pane || !settingsURL(*pane)) return std::nullopt;
  return *pane;
}

std::optional<std::string> PrivacyAccess::settingsURL(const std::string& pane) {
  for (const auto& [name, section] : kPanes)
    if (pane == name) return std::string(kPrivacyPane) + std::string(section);
  return std::nullopt;
}

JsonObject PrivacyAccess::request(const std::vector<std::string>& kinds) const {
  // Fixed once for the whole call: with a 10 s budget, a first answer that takes 7 s leaves about
  // 3 s for the second kind.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  JsonObject states;
  for (const std::string& kind : kinds) {
    MicAuthorization& permission = kind == "camera" ? *camera : *microphone;
    auto slot = std::make_shared<AnswerSlot>();
    // A permission already decided is not asked for again. Once the budget is spent, a remaining
    // undecided kind is not asked for either and just reports its current state.
    if (permission.status() == "not_determined" && std::chrono::steady_clock::now() < deadline) {
      // The answer may come after this call gave up; the slot outlives it.
      permission.request([slot](bool granted) {
        {
          std::lock_guard guard(slot->lock);
          // The first answer stands; a repeated callback changes nothing.
          if (!slot->answer) slot->answer = granted;
        }
        // Signalled after the inner block has released the lock, so the woken thread does not find
        // it still held.
        slot->answered.signal();
      });
      auto left = deadline - std::chrono::steady_clock::now();
      // A time-out is only logged. The system's request is not withdrawn, and the loop goes on to
      // report this kind's state.
      if (!slot->answered.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(left)))
        write_standard_error("[audio] video-sources: " + kind + " access request not answered within the " +
                             budget_text(timeout) + " s budget\n");
    }
    bool granted = false;
    {
      // The lock is needed even after a time-out, because the callback may be writing the answer
      // at this moment.
      std::lock_guard guard(slot->lock);
      granted = slot->answer.value_or(false);
    }
    // A positive answer is reported directly. After a refusal, a time-out or no request at all,
    // the state is read afresh, so an already granted permission still reports "granted".
    states[kind] = granted ? std::string("granted") : permission.status();
  }
  return states;
}

bool PrivacyAccess::openSettings(const std::string& pane) const {
  auto location = settingsURL(pane);
  // An unknown pane or an empty opener gives false; calling an empty std::function would throw.
  if (!location || !open) return false;
  return open(*location);
}

}  // namespace qmaudio
