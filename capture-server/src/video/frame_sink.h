#pragma once
// Where a camera or screen recorder hands every captured frame. The sink feeds the
// source's monitor, lets through to the segment's movie only frames at or after the
// segment's start, holds up to four frames while the movie writer is being created, and
// counts what it writes and drops in the source's statistics. For screens it carries the
// last written frame into the next segment, restamped to its start, so every screen
// segment begins with a picture at its exact start time. Confined to the recorder's data
// queue; no lock of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/video/movie_writer.h"
#include "capture-server/src/video/source_monitor.h"
#include "capture-server/src/video/source_stats.h"
#include "capture-server/src/video/video_frame.h"

namespace qmaudio {

class FrameSink {
 public:
  static constexpr std::size_t kMaxHeld = 4;

  // `label` names the source in diagnostic lines: "camera <uid>" or "screen".
  FrameSink(std::shared_ptr<SourceStats> stats, std::shared_ptr<SourceMonitor> monitor, bool keepsLastFrame,
            std::string label);

  // One captured frame and its host time.
  void take(const VideoFrameRef& buffer, std::uint64_t ptsNs);
  // Opens the gate for a segment starting at t0Ns.
  void arm(std::uint64_t t0Ns);
  // The segment's writer, or nothing when it could not be created.
  void install(std::shared_ptr<MovieWriter> writer);
  // Ends the segment; the writer, if any, is the caller's to finish.
  std::shared_ptr<MovieWriter> disarm();
  // Ends the sink for good; the installed writer, if any, is the caller's to finish.
  std::shared_ptr<MovieWriter> close();

  // The frame with its presentation time moved to hostNs, its duration and picture kept;
  // nothing for a frame without a picture.
  static VideoFrameRef restamped(const VideoFrameRef& buffer, std::uint64_t hostNs);

  const std::shared_ptr<SourceStats> stats;
  const std::shared_ptr<SourceMonitor> monitor;
  const bool keepsLastFrame;
  const std::string label;

 private:
  struct Held {
    VideoFrameRef buffer;
    std::uint64_t ptsNs = 0;
    std::uint64_t arrivalNs = 0;
  };

  void append(const VideoFrameRef& buffer, std::uint64_t ptsNs, std::optional<std::uint64_t> arrivalNs,
              MovieWriter& writer);
  void letGoOfHeld();
  void countWriterDropped(std::int64_t n);
  void diagnose(const std::string& text) const;

  WriteGate gate_;
  std::shared_ptr<MovieWriter> writer_;
  bool writerFailed_ = false;
  VideoFrameRef last_;    // newest frame before the gate opened, while no writer is installed
  VideoFrameRef recent_;  // newest frame written
  std::vector<Held> held_;
  bool closed_ = false;
};

}  // namespace qmaudio
