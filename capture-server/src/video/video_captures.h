#pragma once
// Every open video monitor of the server, by identifier: the router's entry point for
// creating, deleting, starting, cutting and stopping monitors and stopping single sources.
// It adds the host time, one log line per event and the notice that the number of running
// recordings may have changed (the server's STATE line). A sweep every 5 s closes monitors
// nobody reads, forgets stopped ones and enforces each monitor's recording limit.
//
// Lock order: `lock_`, then a monitor's lock; never the reverse.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "capture-server/src/os/time_source.h"
#include "capture-server/src/video/video_capture.h"
#include "capture-server/src/video/video_capture_spec.h"

namespace qmaudio {

class VideoCaptures : public std::enable_shared_from_this<VideoCaptures> {
 public:
  // Builds the recorder of one source, writing the given file; it cannot fail (a recorder
  // that cannot work says so through its statistics).
  using Make = std::function<std::shared_ptr<VideoSourceRecorder>(
      const VideoCaptureSpec::Source&, std::shared_ptr<SourceStats>, const std::string& file)>;

  struct Started {
    std::uint64_t t0Ns = 0;
    int segment = 0;
  };

  // A fresh monitor identifier; nothing when the system's random source fails.
  using NewId = std::function<std::optional<std::string>()>;

  // Monitors open at once (created and neither stopped nor closed). Each holds its sources'
  // devices, queues and writers; beyond a few the machine cannot serve them all, and the
  // shutdown would not finalise them in time.
  static constexpr int kMaxOpen = 8;

  // The time source gives the host clock and runs the sweep and the recording-limit timers.
  static std::shared_ptr<VideoCaptures> make(Make make, std::shared_ptr<TimeSource> time = TimeSource::host(),
                                             NewId newId = randomId);
  static std::optional<std::string> randomId();
  ~VideoCaptures();

  // Called on the thread that changed the count of running recordings.
  void setOnRecordingCountChange(std::function<void()> handler);

  std::uint64_t clock() const { return time_->now_ns(); }
  std::shared_ptr<VideoCapture> byID(const std::string& id);

  // Refused when another monitor still open writes into the same directory (exists), when
  // kMaxOpen monitors are open (tooMany), or when no identifier can be made (failed); a
  // refused monitor is never registered and its recorders are never opened.
  std::variant<std::shared_ptr<VideoCapture>, VideoCaptureSpec::Refusal> create(const VideoCaptureSpec& spec);
  // False when the monitor has recorded (it stays, recording).
  bool deleteMonitor(const std::shared_ptr<VideoCapture>& monitor, double timeout);
  std::variant<Started, VideoCapture::StartRefusal> start(const std::shared_ptr<VideoCapture>& monitor);
  std::optional<JsonObject> cut(const std::shared_ptr<VideoCapture>& monitor, double timeout);
  std::optional<JsonObject> stop(const std::shared_ptr<VideoCapture>& monitor, const std::string& reason,
                                 double timeout);
  // The monitor's view after the stop; nothing for an unknown source.
  std::optional<JsonObject> stopSource(const std::shared_ptr<VideoCapture>& monitor, const std::string& name,
                                       double timeout);
  // Monitors started and not yet stopped.
  int recording();
  void sweep();
  // At shutdown: stops or closes every monitor, returning within timeout + 0.3 s.
  void finalizeAll(double timeout);

  static std::string armedSummary(const VideoCaptureSpec& spec);

  static constexpr std::uint64_t kUnreadNs = 30'000'000'000;
  static constexpr std::uint64_t kForgetNs = 300'000'000'000;

  VideoCaptures(Make make, std::shared_ptr<TimeSource> time, NewId newId);

 private:
  void notifyCountChange();
  void remove(const std::string& id);
  void armLimit(const std::shared_ptr<VideoCapture>& monitor);

  // Under lock_: why a monitor for this directory cannot be registered now, if it cannot.
  std::optional<VideoCaptureSpec::Refusal> refusalLocked(const std::string& dir) const;

  const Make make_;
  const std::shared_ptr<TimeSource> time_;
  const NewId newId_;
  const std::shared_ptr<DispatchQueue> housekeeping_;
  std::shared_ptr<ScheduledWork> sweeper_;

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<VideoCapture>> byID_;
  std::function<void()> onRecordingCountChange_;
};

}  // namespace qmaudio
