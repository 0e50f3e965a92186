#pragma once
// One segment of a camera or screen source: an H.264 video track in an MPEG-4 file. The
// file is created exclusively, never through a link, and is readable only by its owner
// from its first byte. The writing session starts at the first frame appended and ends at
// the last frame's end or at the segment's end time; frames come in real time, so a frame
// the encoder is not ready for is dropped rather than waited for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture-server/src/os/movie_files.h"
#include "capture-server/src/video/video_frame.h"

namespace qmaudio {

class MovieWriter {
 public:
  // Thrown when the file is already there.
  struct Exists {};
  enum class Append { appended, dropped, aborted };

  // Reasons `finish` gives.
  static constexpr const char* kNoSamples = "no_samples";
  static constexpr const char* kWriterFailed = "writer_failed";
  static constexpr const char* kFinaliseTimeout = "finalise_timeout";

  // Creates the file and starts writing. Throws Exists, or CaptureError with the
  // writer's own description of what failed; a file that this call created is removed
  // again when it fails.
  MovieWriter(IMovieFiles& files, std::string path, int width, int height, int fps);
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // 0.13 bit per pixel per second, at least 1,000,000 bit/s.
  static std::int64_t averageBitRate(int width, int height, int fps);
  static MovieVideoSettings settings(int width, int height, int fps);

  Append append(const VideoFrameRef& buffer);
  // Nothing when the file is complete; else "no_samples" (no frame was ever appended:
  // the file is removed), "writer_failed" or "finalise_timeout" (the writer may still
  // complete later).
  std::optional<std::string> finish(std::optional<std::uint64_t> endAtNs, double timeout);

  // The writer's description of its failure, when it gives one.
  std::optional<std::string> errorDescription() const { return writer_->errorDescription(); }
  const std::string& path() const { return path_; }
  // The newest appended frame's time; nothing before the first.
  std::optional<std::uint64_t> lastPTS() const { return lastPTS_; }

 private:
  std::string path_;
  std::shared_ptr<IMovieFileWriter> writer_;
  bool started_ = false;
  std::optional<std::uint64_t> lastPTS_;
};

}  // namespace qmaudio
