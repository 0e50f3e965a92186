#pragma once
// Runs one input device through the hardware layer and hands its samples on, mixed to
// mono or interleaved, stamped with host-clock nanoseconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio {

// A microphone input. Start and stop are called from the owner's serial queue; the
// callbacks run on the input's IO queue and must only hand the samples on.
class MicIO {
 public:
  using MonoCallback = std::function<void(std::vector<float> samples, double rate, std::uint64_t hostNs)>;
  using DeliveryCallback =
      std::function<void(std::vector<float> samples, int channels, double rate, std::uint64_t hostNs)>;

  virtual ~MicIO() = default;
  // Each cycle's buffers mixed to mono.
  virtual std::optional<CaptureError> start(const InputDevice& device, MonoCallback callback) = 0;
  // Each cycle's buffers interleaved over all channels.
  virtual std::optional<CaptureError> startInterleaved(const InputDevice& device, DeliveryCallback callback) = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

class HALInput final : public MicIO {
 public:
  explicit HALInput(std::shared_ptr<IAudioHardware> hardware);
  ~HALInput() override;
  HALInput(const HALInput&) = delete;
  HALInput& operator=(const HALInput&) = delete;

  std::optional<CaptureError> start(const InputDevice& device, MonoCallback callback) override;
  std::optional<CaptureError> startInterleaved(const InputDevice& device, DeliveryCallback callback) override;
  void stop() override;
  bool isRunning() const override { return procID_.has_value(); }

  // The average of all channels of all buffers; nothing when the first buffer has no
  // channels or fewer samples than channels.
  static std::optional<std::vector<float>> mono(std::span<const AudioBuffer> buffers);
  // Frames of every buffer's channels side by side, in buffer order; a buffer without
  // samples leaves its channels silent.
  static std::optional<std::pair<std::vector<float>, int>> interleave(std::span<const AudioBuffer> buffers);

  // The rate as the start failure names it: the shortest text that reads back the same,
  // with ".0" on whole numbers.
  static std::string rate_text(double rate);

 private:
  using RawCallback = std::function<void(std::span<const AudioBuffer>, std::uint64_t hostNs, double rate)>;
  std::optional<CaptureError> install(const InputDevice& device, RawCallback callback);

  std::shared_ptr<IAudioHardware> hardware_;
  std::shared_ptr<DispatchQueue> ioQueue_;
  AudioObjectID deviceID_ = 0;
  std::optional<AudioDeviceIOProcID> procID_;
};

}  // namespace qmaudio
