/*
 * Opens a segment's movie file and turns the outcome of finishing it into fields of the shared
 * SourceStats. The writer that open returns goes to cut between segments or to stop at the end;
 * both block in its finish, then record a reason or move the end time. The statistics' lock is
 * taken here just for direct field changes, not while waiting.
 */
#include "capture-server/src/video/movie_segment.h"

#include <algorithm>
#include <exception>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio::MovieSegment {

std::shared_ptr<MovieWriter> open(IMovieFiles& files, const std::string& path, int width, int height, int fps,
                                  SourceStats& stats, const std::string& label) {
  std::string error;
  const char* reason = RecorderFailure::writerFailed;
  try {
    return std::make_shared<MovieWriter>(files, path, width, height, fps);
  } catch (const MovieWriter::Exists&) {
    error = "the file exists: " + path;
    reason = RecorderFailure::exists;
  } catch (const CaptureError& failure) {
    error = failure.description;
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  write_standard_error("[audio] " + label + ": " + error + "\n");
  // The caller gets a null writer after this, which cut and stop accept.
  stats.fail(reason);
  return nullptr;
}

namespace {

void moveEnd(SourceStats& stats, std::optional<std::uint64_t> endedNs) {
  if (!endedNs) return;
  std::lock_guard guard(stats.lock);
  // The end can't move backwards: with 9 s stored, an end of 7 s leaves 9 s.
  stats.endNs = std::max(stats.endNs.value_or(0), *endedNs);
}

void markNoSamples(SourceStats& stats) {
  std::lock_guard guard(stats.lock);
  // A reason already set for the segment is kept.
  if (!stats.segmentReason) stats.segmentReason = RecorderFailure::noSamples;
}

}  // namespace

void cut(SourceStats& stats, const std::shared_ptr<MovieWriter>& writer, bool armed,
         std::optional<std::uint64_t> endAtNs, std::optional<std::uint64_t> endedNs, double timeout) {
  if (writer) {
    const auto result = writer->finish(endAtNs, timeout);
    if (!result) return moveEnd(stats, endedNs);
    if (*result == MovieWriter::kNoSamples) return markNoSamples(stats);
    return stats.fail(*result);
  }
  if (!armed) return;
  {
    // The inner scope releases the lock before markNoSamples takes it again.
    std::lock_guard guard(stats.lock);
    if (stats.state == RecorderState::failed) return;
  }
  markNoSamples(stats);
}

void stop(SourceStats& stats, const std::shared_ptr<MovieWriter>& writer, bool armed,
          std::optional<std::uint64_t> endAtNs, std::optional<std::uint64_t> endedNs, double timeout) {
  if (writer) {
    if (const auto result = writer->finish(endAtNs, timeout)) {
      stats.fail(*result);
    } else {
      moveEnd(stats, endedNs);
    }
  } else if (armed) {
    stats.fail(RecorderFailure::stoppedBeforeStart);
  }
  std::lock_guard guard(stats.lock);
  // An earlier failure, or one recorded just above, stays the final state.
  if (stats.state != RecorderState::failed) stats.state = RecorderState::stopped;
}

std::string nextPath(const std::string& current, const std::string& next) {
  if (next.find('/') != std::string::npos) return next;
  const auto slash = current.rfind('/');
  // The slash is kept: "/a/one.mp4" with "two.mp4" gives "/a/two.mp4".
  return slash == std::string::npos ? next : current.substr(0, slash + 1) + next;
}

}  // namespace qmaudio::MovieSegment
