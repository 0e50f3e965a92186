#pragma once
// Simulated camera sessions and screen streams. A camera paints a moving test picture at
// its locked rate and stamps it on a clock of its own, offset from the host clock, so that
// the conversion onto the host clock is exercised. A display paints its windows as
// flat-coloured rectangles (a left-out window is simply not painted), sends idle frames
// while nothing changed, and a window stream paints the window alone. Both run on a
// time source, so a test that moves the clock by hand decides when each frame comes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture-server/src/os/camera_devices.h"
#include "capture-server/src/os/screen_content.h"
#include "capture-server/src/os/time_source.h"

namespace qmaudio::platform {

// How a simulated camera's session behaves.
struct SimulatedCameraBehaviour {
  enum class Clock { host, offset, none };
  std::optional<std::string> inputError;  // the input cannot be created, with this text
  bool refusesInput = false;
  bool refusesOutput = false;
  std::optional<std::string> lockError;  // locking for configuration fails with this text
  bool failsToStart = false;
  Clock clock = Clock::offset;
  std::int64_t clockOffsetNs = 7'000'000'000;  // the camera's clock ahead of the host clock
};

// A flat colour in video-range Y, Cb, Cr.
struct SimulatedColour {
  std::uint8_t y = 16, cb = 128, cr = 128;
  bool operator==(const SimulatedColour&) const = default;
};

// The colour a window is painted in unless a test chose one.
SimulatedColour default_window_colour(std::uint32_t id);
inline constexpr SimulatedColour kDesktopColour{40, 128, 128};

class SimulatedCameraSession final : public ICameraSession, public std::enable_shared_from_this<SimulatedCameraSession> {
 public:
  SimulatedCameraSession(CameraDevice device, SimulatedCameraBehaviour behaviour, std::shared_ptr<TimeSource> time);
  ~SimulatedCameraSession() override;

  bool addOutput(Output output) override;
  std::optional<std::string> lockFormat(int formatIndex, std::optional<MediaTime> frameDuration) override;
  std::shared_ptr<const IMediaClockSource> clock() const override;
  void observe(Notices notices) override;
  void removeNotices() override;
  bool startRunning() override;
  void stopRunning() override;

  const std::string& uid() const { return device_.uid; }
  // What the simulation can do to a running camera.
  void disconnect();
  void runtimeError(std::int64_t code);
  void setDelivering(bool delivering);
  void setTimed(bool timed);  // untimed frames carry an invalid presentation time
  void dropFrame();

 private:
  void tick();
  Notices notices() const;

  const CameraDevice device_;
  const SimulatedCameraBehaviour behaviour_;
  const std::shared_ptr<TimeSource> time_;
  std::shared_ptr<const IMediaClockSource> clock_;
  mutable std::mutex lock_;
  Output output_;
  bool hasOutput_ = false;
  int formatIndex_ = 0;
  std::uint64_t frameNs_ = 1'000'000'000 / 30;
  Notices notices_;
  std::shared_ptr<ScheduledWork> timer_;
  bool delivering_ = true;
  bool timed_ = true;
  std::int64_t index_ = 0;
};

// The screen as a stream sees it at one moment.
struct SimulatedScreenState {
  ShareableContent content;
  std::map<std::uint32_t, SimulatedColour> colours;
  std::map<std::uint32_t, bool> animated;  // displays whose picture changes every frame
  std::uint64_t version = 0;               // changes whenever the content or a colour does
  bool access = false;
};

class SimulatedScreenStream final : public IScreenStream, public std::enable_shared_from_this<SimulatedScreenStream> {
 public:
  using StateReader = std::function<SimulatedScreenState()>;

  SimulatedScreenStream(ScreenFilter filter, ScreenStreamConfiguration configuration,
                        std::function<void(const ScreenContentError&)> stoppedWithError, StateReader state,
                        std::shared_ptr<TimeSource> time);
  ~SimulatedScreenStream() override;

  std::optional<ScreenContentError> addOutput(ScreenOutputType type, std::shared_ptr<DispatchQueue> queue,
                                              std::function<void(const ScreenSample&)> handler) override;
  void startCapture(std::function<void(std::optional<ScreenContentError>)> completion) override;
  void stopCapture(std::function<void()> completion) override;

  // The stream ends with the framework's error, as when access is revoked.
  void stopWithError(const ScreenContentError& error);
  // The next `count` frames come without a status.
  void sendIncomplete(int count);

  // The picture of the filter's content at the configured size.
  static std::shared_ptr<NV12Image> paint(const ScreenFilter& filter, const SimulatedScreenState& state, int width,
                                          int height, std::int64_t frameIndex);

 private:
  void tick();
  void halt();

  const ScreenFilter filter_;
  const ScreenStreamConfiguration configuration_;
  const std::function<void(const ScreenContentError&)> stoppedWithError_;
  const StateReader state_;
  const std::shared_ptr<TimeSource> time_;
  std::mutex lock_;
  std::shared_ptr<DispatchQueue> queue_;
  std::function<void(const ScreenSample&)> handler_;
  std::shared_ptr<ScheduledWork> timer_;
  std::optional<std::uint64_t> paintedVersion_;
  std::int64_t index_ = 0;
  int incomplete_ = 0;
};

// The user's refusal as the framework reports it.
ScreenContentError simulated_declined();

}  // namespace qmaudio::platform
