#pragma once
// The recorder of one source of a video monitor (a camera, a screen or window, a
// microphone, the system sound): the only way the monitor touches a source. The monitor
// opens it once, then for each segment arms it with the segment's start and cuts it, and
// at last stops it; every call returns without an error, and what went wrong shows in the
// source's statistics. Each recorder serialises its state on its own queue, so any thread
// may call it.

#include <cstdint>
#include <memory>
#include <string>

#include "capture-server/src/video/source_monitor.h"
#include "capture-server/src/video/source_stats.h"

namespace qmaudio {

// The states recorders set in their statistics.
namespace RecorderState {
inline constexpr const char* opening = "opening";        // at creation
inline constexpr const char* monitoring = "monitoring";  // the device runs
inline constexpr const char* recording = "recording";    // the segment's first sample is written
inline constexpr const char* stopped = "stopped";
inline constexpr const char* failed = "failed";
}  // namespace RecorderState

// Failure reasons every recorder that writes movies shares; each recorder adds its own.
namespace RecorderFailure {
inline constexpr const char* stoppedBeforeStart = "stopped_before_start";  // stopped while armed, before any writer
inline constexpr const char* exists = "exists";                            // the segment's file was already there
inline constexpr const char* writerFailed = "writer_failed";
inline constexpr const char* finaliseTimeout = "finalise_timeout";
inline constexpr const char* noSamples = "no_samples";  // a segment reason, not a failure of the source
}  // namespace RecorderFailure

// Recorders are shared: the monitor, the factory's list and the recorder's own queued
// work and device callbacks all hold them, so only shared objects can be recorders.
class VideoSourceRecorder : public std::enable_shared_from_this<VideoSourceRecorder> {
 public:
  virtual ~VideoSourceRecorder() = default;
  VideoSourceRecorder(const VideoSourceRecorder&) = delete;
  VideoSourceRecorder& operator=(const VideoSourceRecorder&) = delete;

  // The same statistics for the recorder's whole life, made by the monitor for the source;
  // changed only under their lock.
  virtual const std::shared_ptr<SourceStats>& stats() const = 0;
  // Readiness, levels and the newest frame for the monitor's view.
  virtual const std::shared_ptr<SourceMonitor>& monitor() const = 0;

  // Once, after the monitor is registered. Returns at once; success shows as "monitoring",
  // failure as "failed" with a reason.
  virtual void open() = 0;
  // Arms the current segment: everything captured at or after t0Ns (host ns) goes into its
  // file. Ignored when stopped or already armed.
  virtual void beginWriting(std::uint64_t t0Ns) = 0;
  // Finishes the current file within `timeout` seconds, records the outcome, disarms, and
  // takes `next` as the following segment's file. Ignored when stopped.
  virtual void cut(double timeout, const std::string& next) = 0;
  // Stops the device and finishes the current file within `timeout` seconds; "stopped"
  // unless failed. A second call does nothing.
  virtual void stop(double timeout) = 0;
  // Where the current segment ends (host ns), told right before `cut` and, when known,
  // before `stop`.
  virtual void willEnd(std::uint64_t atNs) = 0;

 protected:
  VideoSourceRecorder() = default;
};

}  // namespace qmaudio
