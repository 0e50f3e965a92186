#pragma once
// A system whose devices, applications, permissions and version are described by a test:
// set in-process, or read from a scenario file by the built program. Speech and audio
// files stay the real system's: the scenario describes hardware and permissions only.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/platform/simulated/simulated_capture.h"
#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/system_services.h"

namespace qmaudio::platform {

class SimulatedSystem final : public IHostInfo,
                              public IWorkspace,
                              public ICaptureAuthorization,
                              public ICameraDevices,
                              public IScreenContent,
                              public IScreenCaptureAccess,
                              public std::enable_shared_from_this<SimulatedSystem> {
 public:
  SimulatedSystem();

  // Scenario members (all optional):
  // - "os": "14.2.0" (absent: the running kernel's release, as on the real system);
  // - "microphone", "camera": a permission word or raw state;
  // - "answers": {"microphone": bool, "camera": bool}: how a request is answered (absent:
  //   never), after "answerDelayMs" (default 0);
  // - "openSettings": whether opening a settings location succeeds (default true);
  // - "inputs": [{"id", "uid", "name", "transport" (four characters or a number),
  //   "nominalRate", "streams" (channels per input stream), "format" ({"float": bool,
  //   "bits": n}, or null when unreadable), "alive", "ioProcStatus", "startStatus" (four
  //   characters or a number), "signal" ({"kind": "sine" | "silence" | "none",
  //   "frequency", "amplitude", "bufferFrames"})}];
  // - "defaultInput": a device id; "defaultOutput": a device id;
  // - "processes": [{"id" (an object id apart from the devices'), "pid", "bundleId",
  //   "runningOutput", "runningInput", "frequency", "amplitude" (the sine it plays)}];
  // - "tap": {"createStatus", "aggregateStatus", "describeStatus" (four characters or a
  //   number), "rate", "aggregateRate", "bufferFrames"}: how process taps behave;
  // - "changes": [{"afterMs", and one of "alive" with "device", "defaultInput",
  //   "removeDevice", "nominalRate" with "device", "defaultOutput", "addProcess" (a
  //   process), "removeProcess" (an id), "process" (an id) with "runningOutput" and/or
  //   "runningInput", "disconnectCamera" (a uid), "cameraRuntimeError" (a uid) with "code",
  //   "stopCamera" (a uid: it stops delivering), "revokeScreenAccess": true}]: applied that
  //   long after the scenario was read;
  // - "applications": [{"pid", "bundleId", "name", "policy"}];
  // - "cameras": [{"uid", "name", "deviceType", "model", "transport" (four characters or a
  //   number), "continuity": bool, "position": "back" | "front", "formats": [{"width",
  //   "height", "ranges": [[minFps, maxFps], …]}], "capture": {"inputError" (text),
  //   "refusesInput", "refusesOutput", "lockError" (text), "failsToStart", "clock": "host" |
  //   "offset" | "none", "clockOffsetMs"}}]: cameras deliver a moving picture when opened;
  // - "displays": [{"id", "width", "height" (pixels; absent: no mode), "pointWidth",
  //   "pointHeight", "animated": bool (the picture changes every frame)}], "mainDisplay": an id;
  // - "windows": [{"id", "x", "y", "width", "height", "layer", "title", "app": {"name",
  //   "bundleId", "pid"}, "colour": [y, cb, cr]}]: painted as flat rectangles when captured;
  // - "screenAccess": "granted" or "denied" (default); "answers": {"screen": bool} is how
  //   the access request is answered (absent: denied);
  // - "contentDelayMs": how long a content query takes; "contentError": {"code",
  //   "description"}: the query fails with that error.
  static std::variant<std::shared_ptr<SimulatedSystem>, std::string> from_scenario(const JsonObject& scenario);

  SystemServices services();
  const std::shared_ptr<SimulatedAudioHardware>& audio() const { return audio_; }

  void set_os_version(OSVersion version);
  void set_devices(std::vector<SimulatedDevice> devices) { audio_->set_devices(std::move(devices)); }
  void set_default_input(std::optional<std::uint32_t> id) { audio_->set_default_input(id); }
  void set_applications(std::vector<RunningApplication> applications);
  void set_status(MediaType media, int status);
  // How the user answers a request, and after how long; nothing: never.
  void set_request_answer(MediaType media, std::optional<bool> granted,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  int requests(MediaType media) const;
  void set_open_result(bool opened);
  std::vector<std::string> opened_locations() const;

  void set_cameras(std::vector<CameraDevice> cameras);
  void set_screen_content(ShareableContent content, std::uint32_t main_display = 0);
  // A query that fails with this error instead; nothing: it succeeds.
  void set_screen_content_error(std::optional<ScreenContentError> error);
  void set_content_delay(std::chrono::milliseconds delay);
  void set_screen_access(bool granted);
  void set_screen_request_answer(bool granted);
  int screen_requests() const;
  int content_queries() const;

  // Capture: what the simulated cameras and screens run on (the host clock by default).
  void set_time_source(std::shared_ptr<TimeSource> time);
  void set_camera_behaviour(const std::string& uid, SimulatedCameraBehaviour behaviour);
  // Applied to every open session of the camera.
  void disconnect_camera(const std::string& uid);
  void camera_runtime_error(const std::string& uid, std::int64_t code);
  void set_camera_delivering(const std::string& uid, bool delivering);
  void set_camera_timed(const std::string& uid, bool timed);
  void drop_camera_frame(const std::string& uid);
  int open_camera_sessions(const std::string& uid) const;
  void set_window_colour(std::uint32_t window, SimulatedColour colour);
  void set_display_animated(std::uint32_t display, bool animated);
  // Takes screen-capture access away; running streams stop with the user's refusal.
  void revoke_screen_access();
  void send_incomplete_screen_frames(int count);

  OSVersion os_version() const override;
  std::vector<CameraDevice> discover(const std::vector<std::string>& deviceTypes) const override;
  void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, Completion completion) override;
  std::uint32_t mainDisplayId() const override;
  ScreenFilter displayFilter(const ScreenDisplay& display, const std::vector<std::uint32_t>& excluded) override;
  ScreenFilter windowFilter(const ScreenWindow& window) override;
  std::shared_ptr<IScreenStream> makeStream(const ScreenFilter& filter, const ScreenStreamConfiguration& configuration,
                                            std::function<void(const ScreenContentError&)> stoppedWithError) override;
  std::optional<CameraDevice> device(const std::string& uid) const override;
  std::variant<std::shared_ptr<ICameraSession>, std::string> openSession(const std::string& uid) override;
  bool preflight() const override;
  bool request() override;
  std::vector<RunningApplication> running_applications() const override;
  bool open_location(const std::string& location) override;
  int status(MediaType media) const override;
  void request(MediaType media, std::function<void(bool)> answer) override;

 private:
  struct Answer {
    std::optional<bool> granted;
    std::chrono::milliseconds delay{0};
  };

  std::shared_ptr<SimulatedAudioHardware> audio_;
  mutable std::mutex lock_;
  OSVersion version_{14, 2, 0};
  std::vector<RunningApplication> applications_;
  std::map<MediaType, int> status_{{MediaType::audio, authorization_authorized},
                                   {MediaType::video, authorization_authorized}};
  std::map<MediaType, Answer> answers_;
  std::map<MediaType, int> requests_;
  bool open_result_ = true;
  std::vector<std::string> opened_;
  std::vector<CameraDevice> cameras_;
  ShareableContent content_;
  std::uint32_t main_display_ = 0;
  std::optional<ScreenContentError> content_error_;
  std::chrono::milliseconds content_delay_{0};
  bool screen_access_ = false;
  bool screen_answer_ = false;
  int screen_requests_ = 0;
  int content_queries_ = 0;

  SimulatedScreenState screenState() const;
  std::vector<std::shared_ptr<SimulatedCameraSession>> sessionsOf(const std::string& uid) const;
  std::vector<std::shared_ptr<SimulatedScreenStream>> liveStreams() const;

  std::shared_ptr<TimeSource> time_;
  std::map<std::string, SimulatedCameraBehaviour> camera_behaviours_;
  std::vector<std::weak_ptr<SimulatedCameraSession>> sessions_;
  std::vector<std::weak_ptr<SimulatedScreenStream>> streams_;
  std::map<std::uint32_t, SimulatedColour> window_colours_;
  std::map<std::uint32_t, bool> animated_displays_;
  std::uint64_t screen_version_ = 0;
};

// A frame-rate range with the frame durations a camera reports for those rates.
CameraFrameRateRange simulated_range(double min_fps, double max_fps);

// Reads a scenario file; an error text when it cannot be read or is not a scenario.
std::variant<std::shared_ptr<SimulatedSystem>, std::string> load_scenario_file(const std::string& path);

}  // namespace qmaudio::platform
