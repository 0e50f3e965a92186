#pragma once
// The recorder of a camera source: asks for the camera permission, opens the camera in a
// capture session at the format nearest to the requested size and rate, stamps every
// frame on the host clock and hands it to its frame sink, which feeds the monitor and,
// while a segment records, the segment's movie. Everything it learns about the device and
// every failure goes into the source's statistics; a disconnected camera or a session's
// runtime error stops it, finishing the current file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture-server/src/os/camera_devices.h"
#include "capture-server/src/os/capture_authorization.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/movie_files.h"
#include "capture-server/src/video/frame_sink.h"
#include "capture-server/src/video/screen_geometry.h"
#include "capture-server/src/video/video_capture_spec.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio {

class CameraRecorder final : public VideoSourceRecorder {
 public:
  struct Services {
    std::shared_ptr<ICaptureAuthorization> authorization;
    std::shared_ptr<ICameraDevices> cameras;
    std::shared_ptr<IMovieFiles> movies;
    std::shared_ptr<IImageEncoder> images;  // for the monitor's preview; none: no preview
  };
  struct Want {
    int width = 1920;
    int height = 1080;
    int fps = 30;
  };

  // Reasons of its own, beyond those every recorder shares.
  static constexpr const char* kDenied = "camera_denied";
  static constexpr const char* kPromptUnavailable = "camera_prompt_unavailable";
  static constexpr const char* kNotFound = "device_not_found";
  static constexpr const char* kNoUsableFormat = "no_usable_format";
  static constexpr const char* kUnavailable = "device_unavailable";
  static constexpr const char* kDisconnected = "device_disconnected";
  static constexpr const char* kRuntimeError = "runtime_error";

  // `url` is the first segment's file.
  CameraRecorder(std::shared_ptr<SourceStats> stats, const VideoCaptureSpec::Camera& source, std::string url,
                 Services services);

  const std::shared_ptr<SourceStats>& stats() const override { return stats_; }
  const std::shared_ptr<SourceMonitor>& monitor() const override { return monitor_; }
  void open() override;
  void beginWriting(std::uint64_t t0Ns) override;
  void cut(double timeout, const std::string& next) override;
  void stop(double timeout) override;
  void willEnd(std::uint64_t) override {}

  const Want& want() const { return want_; }

 private:
  std::shared_ptr<CameraRecorder> self();
  void answered(bool granted);
  void configure();
  void installWriter();
  void failMidway(const std::string& reason);
  void delivered(const CameraSample& sample);
  void diagnose(const std::string& text) const;
  std::optional<std::uint64_t> endOf(const MovieWriter& writer) const;
  void setInfo(const std::string& key, JsonValue value);

  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<SourceMonitor> monitor_;
  const Services services_;
  FrameSink sink_;  // on the data queue only
  const std::string uid_;
  const Want want_;
  std::string url_;
  const std::shared_ptr<DispatchQueue> control_;
  const std::shared_ptr<DispatchQueue> data_;
  // On the control queue; `clock_` is set before the session starts and only read after.
  std::shared_ptr<ICameraSession> session_;
  std::optional<ScreenGeometry::Size> geometry_;
  int fps_ = 30;
  std::optional<std::uint64_t> t0Ns_;
  bool writing_ = false;
  bool stopped_ = false;
  std::shared_ptr<const IMediaClockSource> clock_;
};

}  // namespace qmaudio
