#pragma once
// What every process tap of this server is built on: a private process tap from a
// description, its stream format (32-bit float only), a private aggregate device around it
// under this server's UID prefix, and an IO procedure on that device. Either all of it is
// made or, on a failure, nothing is left behind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/os/audio_hardware.h"

namespace qmaudio {

class TapDevice {
 public:
  // The UID prefix of the aggregate devices this server makes; input listings skip it.
  static constexpr const char* kAggregateUIDPrefix = "app.quillmarsh.audio.tap.";

  explicit TapDevice(std::shared_ptr<IAudioHardware> hardware) : hardware_(std::move(hardware)) {}

  // The tap (named as the description) and its aggregate device of the same name.
  std::optional<CaptureError> create(const CATapDescription& description);
  std::optional<CaptureError> startIO(std::shared_ptr<DispatchQueue> queue, AudioDeviceIOBlock block);
  // Writes the tap's description with another process list: the status of the write.
  OSStatus describe(const std::vector<AudioObjectID>& processes);
  // The IO procedure, the aggregate device and the tap, in that order; harmless when none.
  void destroy();

  bool hasDescription() const { return description_.has_value() && tapID_ != 0; }
  AudioObjectID aggregateID() const { return aggregateID_; }
  std::optional<AudioDeviceIOProcID> procID() const { return procID_; }
  const AudioStreamBasicDescription& format() const { return format_; }
  std::uint32_t channels() const { return std::max<std::uint32_t>(format_.mChannelsPerFrame, 1); }
  bool nonInterleaved() const { return (format_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0; }

  // The rate the tap's samples are taken at: the aggregate device's nominal rate when it gives
  // one, else the tap format's own.
  struct Rates {
    double aggregateNominal = 0.0;  // 0 when the aggregate does not say
    double used = 0.0;
  };
  Rates rates() const;

  static std::string statusText(OSStatus status);

 private:
  const std::shared_ptr<IAudioHardware> hardware_;
  AudioObjectID tapID_ = 0;
  AudioObjectID aggregateID_ = 0;
  std::optional<AudioDeviceIOProcID> procID_;
  std::optional<CATapDescription> description_;
  AudioStreamBasicDescription format_{};
};

}  // namespace qmaudio
