/*
 * Writes one movie file through the platform writer, from exclusive creation to completion. The
 * constructor leaves the writer running or throws; append then opens the session at the first
 * frame's time and lets later frames through only in rising time order; finish closes the session
 * and waits for the asynchronous completion. The writer's status is checked on entry to append, so
 * a writer that has stopped writing shows up as aborted.
 */
#include "capture-server/src/video/movie_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/files/recording_file.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio {

std::int64_t MovieWriter::averageBitRate(int width, int height, int fps) {
  // Widened to 64 bits before multiplying, and a rate below 1 counts as 1. 1920x1080 at 30 gives
  // 62,208,000 pixels and about 8.09 Mbit/s; 320x240 at 10 gives about 0.1 Mbit/s and is raised to
  // the minimum.
  const std::int64_t pixelsPerSecond =
      static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height) * std::max(fps, 1);
  const auto rate = static_cast<std::int64_t>(static_cast<double>(pixelsPerSecond) * 0.13);
  return rate > 1'000'000 ? rate : 1'000'000;
}

MovieVideoSettings MovieWriter::settings(int width, int height, int fps) {
  MovieVideoSettings s;
  s.width = width;
  s.height = height;
  s.expectedFrameRate = fps;
  s.averageBitRate = averageBitRate(width, height, fps);
  // Counted in frames, so key frames are at most about two seconds apart at the nominal rate.
  s.maxKeyFrameInterval = 2 * fps;
  s.allowFrameReordering = false;
  return s;
}

MovieWriter::MovieWriter(IMovieFiles& files, std::string path, int width, int height, int fps)
    : path_(std::move(path)) {
  // Created here rather than by the platform's writer so that the file is exclusive and
  // private from its first byte, and an existing file or link is never touched.
  const int fd = create_recording_file(path_);
  if (fd < 0) {
    if (errno == EEXIST) throw Exists{};
    throw cannot_create(path_, errno);
  }
  auto made = files.makeWriter(fd);
  // Defined only after creation succeeded, so its unlink can't remove a file that was there
  // before.
  const auto fail = [this](std::string description) {
    ::unlink(path_.c_str());
    throw CaptureError{std::move(description)};
  };
  if (auto* error = std::get_if<std::string>(&made)) fail(*error);
  writer_ = std::get<std::shared_ptr<IMovieFileWriter>>(std::move(made));

  const MovieVideoSettings video = settings(width, height, fps);
  if (!writer_->canAddVideoInput(video)) {
    writer_->cancelWriting();
    fail("the writer refused an H.264 input at " + std::to_string(width) + "x" + std::to_string(height));
  }
  writer_->addVideoInput(video);
  if (!writer_->startWriting()) {
    writer_->cancelWriting();
    fail("startWriting: " + writer_->errorDescription().value_or("unknown"));
  }
}

MovieWriter::Append MovieWriter::append(const VideoFrameRef& buffer) {
  if (writer_->status() != IMovieFileWriter::Status::writing) return Append::aborted;
  const std::uint64_t pts = buffer->ptsNs;
  if (started_) {
    // Equal times are dropped too, as the track needs strictly rising ones.
    if (lastPTS_ && pts <= *lastPTS_) return Append::dropped;
  } else {
    writer_->startSession(pts);
    started_ = true;
  }
  if (!writer_->readyForMoreMediaData()) return Append::dropped;
  if (!writer_->append(buffer)) {
    return writer_->status() == IMovieFileWriter::Status::failed ? Append::aborted : Append::dropped;
  }
  // Only an accepted frame moves this, so a dropped one doesn't block a later frame.
  lastPTS_ = pts;
  return Append::appended;
}

std::optional<std::string> MovieWriter::finish(std::optional<std::uint64_t> endAtNs, double timeout) {
  if (!started_) {
    writer_->cancelWriting();
    ::unlink(path_.c_str());  // a failure to remove is of no consequence here
    return kNoSamples;
  }
  if (writer_->status() != IMovieFileWriter::Status::writing) return kWriterFailed;
  writer_->markAsFinished();
  // An end at or before the last frame is ignored. With the last frame at 5.0 s and an end of 5.4
  // s, the session runs to 5.4 s.
  if (endAtNs && lastPTS_ && *endAtNs > *lastPTS_) writer_->endSession(*endAtNs);
  // Shared with the completion handler, which may signal after a timeout has already ended this
  // call.
  auto done = std::make_shared<DispatchSemaphore>(0);
  writer_->finishWriting([done] { done->signal(); });
  const auto wait =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(timeout, 0.0)));
  if (!done->wait_for(wait)) return kFinaliseTimeout;
  // The file has been private since its creation; nothing to change on completion.
  return writer_->status() == IMovieFileWriter::Status::completed ? std::nullopt
                                                                  : std::optional<std::string>(kWriterFailed);
}

}  // namespace qmaudio
