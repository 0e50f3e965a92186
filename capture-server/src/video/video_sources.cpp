/*
 * Builds the JSON that describes recordable sources and handles the request for screen-capture
 * access. json() gathers the parts: screen content first, then cameras, microphones and system
 * sound, all in one object. Cameras pass from discover() through choiceFormats() and formats(),
 * which turn device formats into a short, sorted list of sizes. Screen content arrives
 * asynchronously, so screenContent() waits on a heap-allocated state shared with the completion,
 * and whichever side sets its answered flag first decides the result. The object's own mutable
 * state is askedScreen_, which limits requestScreenAccess() to one system request per VideoSources
 * object.
 */
#include "capture-server/src/video/video_sources.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/hundredths.h"

namespace qmaudio {

namespace {

constexpr std::int64_t kUserDeclined = -3801;

// Packs four characters into one integer with the first in the top byte, so "usb " becomes
// 0x75736220. The parameter type admits exactly four characters plus the terminator; a
// three-letter tag without its trailing space does not compile.
std::uint32_t code(const char (&four)[5]) {
  return (static_cast<std::uint32_t>(four[0]) << 24) | (static_cast<std::uint32_t>(four[1]) << 16) |
         (static_cast<std::uint32_t>(four[2]) << 8) | static_cast<std::uint32_t>(four[3]);
}

}  // namespace

// The decline code settles the answer by itself, and preflight() is asked just for other codes.
// While access is missing, an error of whatever code therefore counts as a denial.
std::string screen_permission_reason(const ScreenContentError& error, const IScreenCaptureAccess& access) {
  return error.code == kUserDeclined || !access.preflight() ? "screen_denied" : "start_failed";
}

// Checks run in order of precedence: the Continuity flag, the device type, then the transport
// code. A Continuity or Desk View camera keeps its label even when its transport code says
// something else.
std::string VideoSources::transport(const CameraDevice& device) {
  if (device.continuityCamera) return "continuity";
  if (device.deviceType == kCameraTypeContinuity || device.deviceType == kCameraTypeDeskView) return "continuity";
  if (device.deviceType == kCameraTypeBuiltInWideAngle) return "builtIn";
  static const std::map<std::uint32_t, std::string> kTransports{{code("bltn"), "builtIn"},
                                                                {code("ccwd"), "continuity"},
                                                                {code("ccwl"), "continuity"},
                                                                {code("usb "), "usb"},
                                                                {code("virt"), "virtual"}};
  // A code outside the table gives "unknown" rather than an error.
  auto it = kTransports.find(device.transportType);
  return it == kTransports.end() ? "unknown" : it->second;
}

// Folds the frame-rate ranges of a format into one span: ranges 1–30 and 15–60 become 1–60.
std::vector<CameraFormatChoice::Format> VideoSources::choiceFormats(const CameraDevice& device) {
  std::vector<CameraFormatChoice::Format> result;
  for (const CameraFormatDescription& format : device.formats) {
    CameraFormatChoice::Format choice{format.width, format.height, 0, 0};
    for (std::size_t i = 0; i < format.ranges.size(); ++i) {
      const CameraFrameRateRange& range = format.ranges[i];
      // The first range replaces the initial zeros; taking the minimum with 0 would pin minFps at
      // 0.
      choice.maxFps = i == 0 ? range.maxFps : std::max(choice.maxFps, range.maxFps);
      choice.minFps = i == 0 ? range.minFps : std::min(choice.minFps, range.minFps);
    }
    // A format without ranges is still pushed, with both rates 0, because dropping it would shift
    // the indices after it. formats() filters it out later.
    result.push_back(choice);
  }
  return result;
}

// For example, 1920x1080 at 1–30 and 1920x1080 at 5–60 become a single 1920x1080 entry with 1–60.
JsonArray VideoSources::formats(const std::vector<CameraFormatChoice::Format>& choices) {
  std::vector<CameraFormatChoice::Format> groups;
  std::map<std::string, std::size_t> positions;
  for (const CameraFormatChoice::Format& choice : choices) {
    // The negated comparison also rejects a NaN rate, which a test for maxFps <= 0 would let
    // through.
    if (choice.width < 1 || choice.height < 1 || !(choice.maxFps > 0)) continue;
    const std::string key = std::to_string(choice.width) + "x" + std::to_string(choice.height);
    // Offers the index the next group would get. If the size is already known, emplace() leaves
    // the map alone and hands back the earlier index. Indices stay valid while groups grows, which
    // references into the vector would not.
    auto [it, added] = positions.emplace(key, groups.size());
    if (added) {
      groups.push_back(choice);
      continue;
    }
    CameraFormatChoice::Format& group = groups[it->second];
    group.maxFps = std::max(group.maxFps, choice.maxFps);
    group.minFps = std::min(group.minFps, choice.minFps);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    // Widened before multiplying, so that large dimensions cannot overflow a narrower type. Of two
    // sizes with equal area the wider comes first.
    const std::int64_t area_a = static_cast<std::int64_t>(a.width) * a.height;
    const std::int64_t area_b = static_cast<std::int64_t>(b.width) * b.height;
    if (area_a != area_b) return area_a > area_b;
    if (a.width != b.width) return a.width > b.width;
    return a.maxFps > b.maxFps;
  });
  // Has to follow the sort, so that the cut removes the smallest sizes. The minimum keeps resize()
  // from padding a shorter list with blank entries.
  groups.resize(std::min<std::size_t>(groups.size(), 24));
  JsonArray entries(groups.size());
  std::transform(groups.begin(), groups.end(), entries.begin(), [](const CameraFormatChoice::Format& group) {
    JsonObject entry;
    entry["width"] = group.width;
    entry["height"] = group.height;
    entry["minFps"] = round_to_hundredths(group.minFps);
    entry["maxFps"] = round_to_hundredths(group.maxFps);
    return JsonValue(std::move(entry));
  });
  return entries;
}

JsonArray VideoSources::cameras() const {
  JsonArray list;
  for (const CameraDevice& device : cameras_.discover(
           {kCameraTypeBuiltInWideAngle, kCameraTypeExternal, kCameraTypeContinuity, kCameraTypeDeskView})) {
    JsonObject entry;
    entry["uid"] = device.uid;
    entry["name"] = device.name;
    entry["transport"] = transport(device);
    entry["deviceType"] = device.deviceType;
    entry["model"] = device.model;
    entry["formats"] = formats(choiceFormats(device));
    // The key is left out for other positions, so readers must treat it as optional.
    if (device.position == CameraPosition::back) entry["position"] = "back";
    if (device.position == CameraPosition::front) entry["position"] = "front";
    list.emplace_back(std::move(entry));
  }
  return list;
}

VideoSources::ScreenListing VideoSources::screenContent(std::chrono::milliseconds timeout) const {
  // Without access the answer is already known, and the query is not started.
  if (!access_.preflight()) return {"denied", {}, {}};

  // Shared with the completion, which may arrive after this call has given up.
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    ScreenListing listing{"unknown", {}, {}};
  };
  // Owned by both this frame and the completion, so a completion that runs after a time-out still
  // finds a live mutex and flag.
  auto shared = std::make_shared<Shared>();
  // Read up front and captured by value, so the completion does not have to touch this object.
  const std::uint32_t main_display = screen_.mainDisplayId();
  IScreenCaptureAccess& access = access_;
  screen_.shareableContent(true, true, [shared, main_display, &access](std::optional<ShareableContent> content,
                                                                         std::optional<ScreenContentError> error) {
    // Filled as a local, so that the conversion and the log write below happen without holding the
    // lock.
    ScreenListing listing{"unknown", {}, {}};
    if (content) {
      listing.permission = "granted";
      for (const ScreenDisplay& display : content->displays) {
        JsonObject entry;
        entry["id"] = display.id;
        entry["width"] = display.pixelWidth.value_or(display.pointWidth);
        entry["height"] = display.pixelHeight.value_or(display.pointHeight);
        entry["pointWidth"] = display.pointWidth;
        entry["pointHeight"] = display.pointHeight;
        entry["isMain"] = display.id == main_display;
        listing.displays.emplace_back(std::move(entry));
      }
      for (const ScreenWindow& window : content->windows) {
        // Menu bars, overlays, slivers and windows without an application are not pickable.
        if (window.layer != 0 || window.width < 50 || window.height < 50 || !window.owner) continue;
        JsonObject entry;
        entry["id"] = window.id;
        entry["title"] = window.title.value_or("");
        entry["app"] = window.owner->name;
        entry["bundleId"] = window.owner->bundleId;
        entry["pid"] = window.owner->pid;
        // Sizes are whole points, fractions cut off.
        entry["width"] = static_cast<long long>(window.width);
        entry["height"] = static_cast<long long>(window.height);
        listing.windows.emplace_back(std::move(entry));
      }
    } else {
      write_standard_error("[audio] video-sources: shareable content: " +
                           (error ? error->description : std::string("none")) + "\n");
    }
    std::lock_guard guard(shared->lock);
    // After a time-out the caller, and the access object it lent, may be gone.
    if (shared->answered) return;
    // With answered still false under the lock, the caller is still inside its wait, so the access
    // reference is valid here. An error that is no denial leaves the permission "unknown".
    if (!content && error && screen_permission_reason(*error, access) == "screen_denied") listing.permission = "denied";
    shared->listing = std::move(listing);
    shared->answered = true;
    shared->done.notify_all();
  });

  // Locked only after the query was started: a completion that runs inside that call takes the
  // same mutex and would otherwise deadlock.
  std::unique_lock guard(shared->lock);
  // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
  // The lock is held again on return, so setting the flag after a time-out cannot race with the
  // completion.
  if (!shared->done.wait_for(guard, timeout, [&] { return shared->answered; })) {
    shared->answered = true;  // a late completion leaves the listing alone
    return {"unknown", {}, {}};
  }
  return shared->listing;
}

// Version 14.1 gives available false with a reason; 14.2 gives available true and no reason key.
JsonObject VideoSources::systemSound(const OSVersion& os) {
  JsonObject answer;
  answer["available"] = os.at_least(14, 2);
  if (!os.at_least(14, 2)) answer["reason"] = "macos_too_old";
  return answer;
}

JsonArray VideoSources::microphones(const InputDeviceProvider& inputs, const IAudioHardware& hardware) {
  // Without a default device this is empty, and the list marks no entry as default.
  const std::optional<AudioObjectID> defaultId = CA::defaultInputDevice(hardware);
  JsonArray list;
  for (const InputDevice& device : inputs.inputs()) {
    list.emplace_back(JsonObject{{"uid", device.uid},
                              {"name", device.name},
                              {"transport", device.transport},
                              {"isDefault", defaultId.has_value() && device.id == *defaultId},
                              {"channels", device.inputChannels}});
  }
  return list;
}

JsonObject VideoSources::json(const InputDeviceProvider& inputs, const IAudioHardware& hardware, const OSVersion& os,
                              const std::string& cameraPermission, const std::string& microphonePermission,
                              std::chrono::milliseconds timeout) const {
  // The one step here that waits on the time limit; its result supplies three of the keys below.
  ScreenListing screen = screenContent(timeout);
  return JsonObject{{"cameras", cameras()},
                    {"cameraPermission", cameraPermission},
                    {"microphonePermission", microphonePermission},
                    {"microphones", microphones(inputs, hardware)},
                    {"system", systemSound(os)},
                    {"screenPermission", screen.permission},
                    {"displays", std::move(screen.displays)},
                    {"windows", std::move(screen.windows)}};
}

JsonObject VideoSources::requestScreenAccess() {
  JsonObject answer;
  // Checked first, so that a process which already has access does not use up its single request.
  if (access_.preflight()) {
    answer["screenPermission"] = "granted";
    answer["asked"] = false;
    return answer;
  }
  // One exchange, so two requests arriving together cannot both ask the system.
  if (askedScreen_.exchange(true)) {
    answer["screenPermission"] = "denied";
    answer["asked"] = false;
    answer["restartNeeded"] = true;
    return answer;
  }
  const bool granted = access_.request();
  answer["screenPermission"] = granted ? "granted" : "denied";
  answer["asked"] = true;
  answer["restartNeeded"] = !granted;
  return answer;
}

}  // namespace qmaudio
