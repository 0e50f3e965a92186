#pragma once
// The recorder of the system-sound source: records what the machine plays as stereo 48 kHz
// WAV segments, leaving out the desktop product's own processes. It finds the audio
// processes of the product's process family, starts a system tap that excludes them, keeps
// the exclusions current as processes come and go (every second and on every change of
// the system's process list), notices when the tap has died and closes the file cleanly,
// and hands every buffer to its sink, which covers silence so that each file spans its
// segment exactly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/process_objects.h"
#include "capture-server/src/devices/system_tap.h"
#include "capture-server/src/os/audio_files.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/time_source.h"
#include "capture-server/src/video/mic_sink.h"
#include "capture-server/src/video/own_processes.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio {

class CapturePermissions;

class SystemSoundRecorder final : public VideoSourceRecorder {
 public:
  struct Services {
    std::int32_t root = 0;  // the process whose family counts as own
    std::shared_ptr<ProcessObjectProvider> provider;
    std::shared_ptr<ProcessLister> lister;
    std::shared_ptr<SystemTapIO> tap;
    std::shared_ptr<IAudioHardware> hardware;  // the process-list notices
    std::shared_ptr<IAudioFiles> converters;   // the sink's rate converters
    std::shared_ptr<TimeSource> time = TimeSource::host();
    WavIO disk = WavIO::posix();
    CapturePermissions* permissions = nullptr;  // none: the process-wide one
  };

  static constexpr const char* kTapFailed = "tap_failed";
  static constexpr const char* kTapDied = "tap_died";

  // `url` is the first segment's file.
  SystemSoundRecorder(std::shared_ptr<SourceStats> stats, std::string url, Services services);

  const std::shared_ptr<SourceStats>& stats() const override { return stats_; }
  const std::shared_ptr<SourceMonitor>& monitor() const override { return monitor_; }
  void open() override;
  void beginWriting(std::uint64_t t0Ns) override;
  void cut(double timeout, const std::string& next) override;
  void stop(double timeout) override;
  void willEnd(std::uint64_t atNs) override;

  // The process object ids the tap leaves out right now (read on the recorder's queue).
  std::vector<AudioObjectID> excluded();

 private:
  std::shared_ptr<SystemSoundRecorder> self();
  std::vector<AudioProcessInfo> own() const;
  void begin();
  void possiblyDead();
  void ask(int read, int gone);
  void died(std::uint64_t atNs);
  void refresh();
  void installWriter();
  void dropWatchers();
  bool failed();
  void setInfo(const std::string& key, JsonValue value);

  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<SourceMonitor> monitor_;
  const Services services_;
  const std::shared_ptr<MicSink> sink_;
  const std::shared_ptr<DispatchQueue> q_;
  // On `q_` only.
  std::string url_;
  std::optional<std::uint64_t> t0Ns_;
  bool writing_ = false;
  bool stopped_ = false;
  bool running_ = false;
  std::optional<std::uint64_t> suspectNs_;
  std::optional<std::uint64_t> endNs_;
  std::vector<AudioObjectID> excluded_;
  bool exclusionUpdateFailed_ = false;
  std::shared_ptr<CA::Listener> listener_;
  std::shared_ptr<ScheduledWork> poll_;
};

}  // namespace qmaudio
