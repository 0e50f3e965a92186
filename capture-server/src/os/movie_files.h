#pragma once
// The system's movie writer: one H.264 video track in an MPEG-4 file, fed frames in real
// time. Its calls follow the platform's asset writer so that the movie writer's rules
// (session start and end, drops, finishing with a time-out) stay in the logic: a writer
// is created over a file, given one video input, started, fed, and finished or cancelled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture-server/src/video/video_frame.h"

namespace qmaudio {

struct MovieVideoSettings {
  int width = 0;
  int height = 0;
  int expectedFrameRate = 0;        // as the caller gave it
  std::int64_t averageBitRate = 0;  // bit/s
  int maxKeyFrameInterval = 0;      // frames
  bool allowFrameReordering = false;
  // H.264 High profile, the level left to the encoder.
};

class IMovieFileWriter {
 public:
  enum class Status { unknown, writing, completed, failed, cancelled };

  virtual ~IMovieFileWriter() = default;
  virtual bool canAddVideoInput(const MovieVideoSettings& settings) const = 0;
  virtual void addVideoInput(const MovieVideoSettings& settings) = 0;
  virtual bool startWriting() = 0;
  virtual Status status() const = 0;
  // What made the writer fail, when it says.
  virtual std::optional<std::string> errorDescription() const = 0;

  // The movie's time 0 is this frame time.
  virtual void startSession(std::uint64_t atNs) = 0;
  // False while the encoder is behind real time; a frame offered then is better dropped.
  virtual bool readyForMoreMediaData() const = 0;
  // False when the frame was not taken (the writer may have failed).
  virtual bool append(VideoFrameRef frame) = 0;
  virtual void markAsFinished() = 0;
  // The movie ends here instead of at the last frame's end.
  virtual void endSession(std::uint64_t atNs) = 0;
  // Flushes the encoder and completes the file on a worker, then calls `completion` there;
  // the writer keeps itself alive until then.
  virtual void finishWriting(std::function<void()> completion) = 0;
  // Stops at once; what was written stays in the file.
  virtual void cancelWriting() = 0;
};

class IMovieFiles {
 public:
  virtual ~IMovieFiles() = default;
  // A writer over `fd` (an empty file opened for writing), which it takes over whether
  // or not it succeeds; the error's description otherwise.
  virtual std::variant<std::shared_ptr<IMovieFileWriter>, std::string> makeWriter(int fd) = 0;
};

}  // namespace qmaudio
