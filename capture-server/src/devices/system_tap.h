#pragma once
// The mix of everything the machine plays except chosen processes, for the system-sound
// source of a video monitor. `CoreAudioSystemTap` builds a private, global stereo process
// tap that leaves out the given process objects, wraps it in a private aggregate device and
// hands on every IO cycle as interleaved 32-bit float frames with their host time; it can
// change its exclusions while running, says whether its device is alive, and calls back
// when the device or the audio service may have died. `UnavailableSystemTap` stands in
// where the system has no process taps.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/locked.h"
#include "capture-server/src/devices/tap_device.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/host_info.h"
#include "capture-server/src/os/time_source.h"

namespace qmaudio {

class SystemTapIO {
 public:
  // Interleaved samples, their channel count and rate, and the host time of the first frame.
  using Deliver = std::function<void(std::vector<float> samples, int channels, double rate, std::uint64_t hostNs)>;
  using OnDied = std::function<void()>;
  virtual ~SystemTapIO() = default;
  // Called (on the tap's own queue) when its device or the audio service may have gone;
  // kept across stop.
  virtual void setOnDied(OnDied onDied) = 0;
  // Whether the tap's device is alive; nothing when unknown.
  virtual std::optional<bool> alive() const = 0;
  virtual std::optional<CaptureError> start(const std::vector<AudioObjectID>& excluding, Deliver deliver) = 0;
  // Changes the exclusions of a running tap; false when refused (the old ones stay).
  virtual bool update(const std::vector<AudioObjectID>& excluding) = 0;
  // Harmless when nothing runs.
  virtual void stop() = 0;
};

class UnavailableSystemTap final : public SystemTapIO {
 public:
  static constexpr const char* kError = "system sound needs macOS 14.2 or later";
  void setOnDied(OnDied onDied) override { onDied_ = std::move(onDied); }
  std::optional<bool> alive() const override { return std::nullopt; }
  std::optional<CaptureError> start(const std::vector<AudioObjectID>&, Deliver) override {
    return CaptureError{kError};
  }
  bool update(const std::vector<AudioObjectID>&) override { return false; }
  void stop() override {}

 private:
  OnDied onDied_;  // stored, never called
};

class CoreAudioSystemTap final : public SystemTapIO, public std::enable_shared_from_this<CoreAudioSystemTap> {
 public:
  static constexpr const char* kName = "Quillmarsh system sound";

  explicit CoreAudioSystemTap(std::shared_ptr<IAudioHardware> hardware,
                              std::shared_ptr<TimeSource> time = TimeSource::host());
  ~CoreAudioSystemTap() override;
  CoreAudioSystemTap(const CoreAudioSystemTap&) = delete;
  CoreAudioSystemTap& operator=(const CoreAudioSystemTap&) = delete;

  // Start, update, stop and alive come from the owner's serial queue, one at a time.
  void setOnDied(OnDied onDied) override { onDied_->set(std::move(onDied)); }
  std::optional<bool> alive() const override;
  std::optional<CaptureError> start(const std::vector<AudioObjectID>& excluding, Deliver deliver) override;
  bool update(const std::vector<AudioObjectID>& excluding) override;
  void stop() override;

  // One cycle's buffers as interleaved frames: non-interleaved buffers go to their channel
  // over the first buffer's length (a missing or short channel stays silent); an
  // interleaved first buffer is taken as it is. Nothing without a whole frame.
  static std::optional<std::vector<float>> interleave(std::span<const AudioBuffer> buffers, std::uint32_t channels,
                                                      bool nonInterleaved);

 private:
  std::optional<CaptureError> startIO(Deliver deliver);
  void refreshRate(const char* reason);
  void died() const;

  const std::shared_ptr<IAudioHardware> hardware_;
  const std::shared_ptr<TimeSource> time_;
  TapDevice device_;
  const std::shared_ptr<DispatchQueue> ioQueue_;
  const std::shared_ptr<DispatchQueue> ctl_;
  const std::shared_ptr<Locked<double>> rate_;
  std::shared_ptr<CA::Listener> rateListener_;
  std::shared_ptr<CA::Listener> aliveListener_;
  std::shared_ptr<CA::Listener> restartListener_;
  const std::shared_ptr<Locked<OnDied>> onDied_;
};

// The system tap this system can run: a real one from 14.2.0 on, else the stand-in.
std::shared_ptr<SystemTapIO> makeSystemTap(const OSVersion& os, std::shared_ptr<IAudioHardware> hardware,
                                           std::shared_ptr<TimeSource> time = TimeSource::host());

}  // namespace qmaudio
