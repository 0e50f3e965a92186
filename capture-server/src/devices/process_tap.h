#pragma once
// Taps on the sound that chosen processes play. `CoreAudioTap` builds a private process
// tap over a set of process objects, wraps it in a private aggregate device, runs an IO
// procedure on it and hands every cycle on mixed to mono 32-bit float, with its host time
// and the sample rate in use, reporting format facts on the way. `UnavailableTap` stands
// where the system has no process taps and refuses to start.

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
#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/time_source.h"

namespace qmaudio {

class TapIO {
 public:
  // Mono samples, their rate in Hz and the host-clock time of the first one.
  using Deliver = std::function<void(std::vector<float> samples, double rate, std::uint64_t hostNs)>;
  using OnFormat = std::function<void(JsonObject facts)>;

  virtual ~TapIO() = default;
  // Whether audio is being delivered.
  virtual bool running() const = 0;
  virtual std::optional<CaptureError> start(const std::vector<AudioObjectID>& processes, Deliver deliver,
                                            OnFormat onFormat) = 0;
  // Changes the tapped processes of a running tap.
  virtual void update(const std::vector<AudioObjectID>& processes) = 0;
  // Harmless when nothing runs.
  virtual void stop() = 0;
};

class UnavailableTap final : public TapIO {
 public:
  bool running() const override { return false; }
  std::optional<CaptureError> start(const std::vector<AudioObjectID>&, Deliver, OnFormat) override {
    return CaptureError{"process taps need macOS 14.2 or later"};
  }
  void update(const std::vector<AudioObjectID>&) override {}
  void stop() override {}
};

class CoreAudioTap final : public TapIO, public std::enable_shared_from_this<CoreAudioTap> {
 public:
  // The UID prefix of the aggregate devices this server makes; input listings skip it.
  static constexpr const char* kAggregateUIDPrefix = TapDevice::kAggregateUIDPrefix;
  static constexpr const char* kName = "Quillmarsh capture";

  explicit CoreAudioTap(std::shared_ptr<IAudioHardware> hardware, std::shared_ptr<TimeSource> time = TimeSource::host());
  ~CoreAudioTap() override;
  CoreAudioTap(const CoreAudioTap&) = delete;
  CoreAudioTap& operator=(const CoreAudioTap&) = delete;

  // Start, update and stop come from the owner's serial queue, one at a time.
  bool running() const override { return device_.procID().has_value(); }
  std::optional<CaptureError> start(const std::vector<AudioObjectID>& processes, Deliver deliver,
                                    OnFormat onFormat) override;
  void update(const std::vector<AudioObjectID>& processes) override;
  void stop() override;

  // One cycle's buffers mixed to mono: non-interleaved buffers are averaged sample by
  // sample over the first buffer's length; an interleaved first buffer has its channels
  // averaged per frame. Nothing when an interleaved buffer holds no whole frame.
  static std::optional<std::vector<float>> mono(std::span<const AudioBuffer> buffers, std::uint32_t channels,
                                                bool nonInterleaved);

 private:
  std::optional<CaptureError> start_io(Deliver deliver);
  void refresh_rate(const char* reason);

  const std::shared_ptr<IAudioHardware> hardware_;
  const std::shared_ptr<TimeSource> time_;
  TapDevice device_;
  const std::shared_ptr<DispatchQueue> ioQueue_;
  const std::shared_ptr<DispatchQueue> ctl_;
  const std::shared_ptr<Locked<double>> rate_;
  std::shared_ptr<CA::Listener> rateListener_;
  Locked<OnFormat> onFormat_;  // the last start's; the rate listener reads it on `ctl_`
};

}  // namespace qmaudio
