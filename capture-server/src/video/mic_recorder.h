#pragma once
// The recorder of a microphone source: checks the microphone permission, resolves the
// input device (by UID or the system's default), chooses the channels to keep, runs the
// hardware input and watches that the device stays, and hands every buffer to its sink,
// which meters it and, while a segment records, writes the chosen channels into the
// segment's WAV file. An empty channel list meters the device and writes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/os/audio_files.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/time_source.h"
#include "capture-server/src/permissions/mic_authorization.h"
#include "capture-server/src/video/mic_sink.h"
#include "capture-server/src/video/video_capture_spec.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio {

class MicRecorder final : public VideoSourceRecorder {
 public:
  struct Services {
    std::shared_ptr<MicAuthorization> auth;
    std::shared_ptr<InputDeviceProvider> devices;
    std::shared_ptr<IAudioHardware> hardware;  // resolves the default input, reports liveness
    std::shared_ptr<MicIO> io;
    std::shared_ptr<IAudioFiles> converters;  // the sink's rate converters
    std::shared_ptr<TimeSource> time = TimeSource::host();
    WavIO disk = WavIO::posix();
  };

  static constexpr const char* kDenied = "microphone_denied";
  static constexpr const char* kNotFound = "device_not_found";
  static constexpr const char* kChannelOutOfRange = "channel_out_of_range";
  static constexpr const char* kStartFailed = "start_failed";
  static constexpr const char* kDisconnected = "device_disconnected";

  // `url` is the first segment's file.
  MicRecorder(std::shared_ptr<SourceStats> stats, const VideoCaptureSpec::Microphone& source, std::string url,
              Services services);

  const std::shared_ptr<SourceStats>& stats() const override { return stats_; }
  const std::shared_ptr<SourceMonitor>& monitor() const override { return monitor_; }
  void open() override;
  void beginWriting(std::uint64_t t0Ns) override;
  void cut(double timeout, const std::string& next) override;
  void stop(double timeout) override;
  void willEnd(std::uint64_t) override {}

 private:
  std::shared_ptr<MicRecorder> self();
  void begin();
  void deviceGone();
  void installWriter();
  void setInfo(const std::string& key, JsonValue value);

  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<SourceMonitor> monitor_;
  const Services services_;
  const std::shared_ptr<MicSink> sink_;
  const std::optional<std::string> uid_;
  const std::optional<std::vector<int>> wanted_;
  const bool writesFile_;
  const std::shared_ptr<DispatchQueue> q_;
  // On `q_` only.
  std::string url_;
  std::optional<std::uint64_t> t0Ns_;
  bool writing_ = false;
  bool stopped_ = false;
  std::vector<int> chosen_;
  std::shared_ptr<CA::Listener> aliveListener_;
  std::optional<InputDevice> device_;
};

}  // namespace qmaudio
