#pragma once
// The recorder of a screen source (one display) or a window source (one window). It
// captures at 30 frames per second, at most 1920 pixels wide, hands complete frames to its
// frame sink, counts idle and incomplete ones, and turns capture errors into permission or
// start failures. A display capture leaves out the desktop product's own windows whose
// titles the request lists. Since an unchanging screen sends no new frames, the sink
// carries the last written frame into each segment at its start, and each movie ends at
// the cut or stop time, so a segment's movie is as long as the segment.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/image_encoder.h"
#include "capture-server/src/os/movie_files.h"
#include "capture-server/src/os/screen_content.h"
#include "capture-server/src/os/time_source.h"
#include "capture-server/src/video/frame_sink.h"
#include "capture-server/src/video/screen_geometry.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio {

class ScreenRecorder final : public VideoSourceRecorder {
 public:
  struct Target {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    std::uint32_t id = 0;
  };
  struct Services {
    std::shared_ptr<IScreenContent> screen;
    std::shared_ptr<IScreenCaptureAccess> access;
    std::shared_ptr<IMovieFiles> movies;
    std::shared_ptr<IImageEncoder> images;  // for the monitor's preview; none: no preview
    std::shared_ptr<TimeSource> time;       // where cuts and stops read the host time
  };

  static constexpr int kFps = 30;
  static constexpr int kMaxWidth = 1920;

  // Reasons of its own, beyond those every recorder shares.
  static constexpr const char* kDenied = "screen_denied";
  static constexpr const char* kStartFailed = "start_failed";
  static constexpr const char* kWindowNotFound = "window_not_found";
  static constexpr const char* kDisplayNotFound = "display_not_found";
  static constexpr const char* kStreamStopped = "stream_stopped";

  // A screen source gives the titles to leave out and the desktop product's process id; a
  // window source gives neither. `url` is the first segment's file.
  ScreenRecorder(std::shared_ptr<SourceStats> stats, Target target, std::string url,
                 std::vector<std::string> excludeOwnWindowTitles, std::optional<std::int32_t> ownerPid,
                 Services services);

  const std::shared_ptr<SourceStats>& stats() const override { return stats_; }
  const std::shared_ptr<SourceMonitor>& monitor() const override { return monitor_; }
  void open() override;
  void beginWriting(std::uint64_t t0Ns) override;
  void cut(double timeout, const std::string& next) override;
  void stop(double timeout) override;
  void willEnd(std::uint64_t) override {}

  // "screen_denied" when the user declined or the process lacks capture access, else
  // "start_failed".
  std::string permissionReason(const ScreenContentError& error) const;

 private:
  std::shared_ptr<ScreenRecorder> self();
  void begin();
  std::optional<ScreenFilter> chooseContent(const ShareableContent& content);
  void installWriter();
  void sampled(const ScreenSample& sample);
  void streamStopped(const ScreenContentError& error);
  void count(std::int64_t SourceStats::*counter);
  void fail(const std::string& step, const ScreenContentError& error);
  void setInfo(const std::string& key, JsonValue value);

  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<SourceMonitor> monitor_;
  const Services services_;
  FrameSink sink_;  // on the data queue only
  const Target target_;
  std::string url_;
  const std::vector<std::string> excludeOwnWindowTitles_;
  const std::optional<std::int32_t> ownerPid_;
  const std::shared_ptr<DispatchQueue> control_;
  const std::shared_ptr<DispatchQueue> data_;
  // On the control queue.
  std::shared_ptr<IScreenStream> stream_;
  std::optional<ScreenGeometry::Size> geometry_;
  std::optional<std::uint64_t> t0Ns_;
  bool writing_ = false;
  bool stopped_ = false;
};

}  // namespace qmaudio
