/*
 * Replaces movie writing with an in-memory record, so no encoding takes place. ScriptedMovieFiles
 * hands out writers whose script fields decide what each call returns, while other fields keep the
 * arguments received. It also holds a reference to each writer, so a test can inspect one after
 * its user has let go. No lock guards these fields.
 */
#pragma once
// A movie writer for tests of the logic around it: it keeps the frames appended, in
// order, and can be told to fall behind, to refuse frames or to fail.

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/os/movie_files.h"

namespace qmaudio::testing {

class ScriptedMovieFileWriter final : public IMovieFileWriter {
 public:
  // Takes ownership of fd, which stays open until the last reference to the writer goes.
  explicit ScriptedMovieFileWriter(int fd) : fd_(fd) {}
  ~ScriptedMovieFileWriter() override { ::close(fd_); }

  bool canAddVideoInput(const MovieVideoSettings&) const override { return acceptsInput; }
  void addVideoInput(const MovieVideoSettings& s) override { settings = s; }
  bool startWriting() override {
    if (!starts) return false;
    status_ = Status::writing;
    return true;
  }
  Status status() const override { return status_; }
  std::optional<std::string> errorDescription() const override { return error; }
  void startSession(std::uint64_t atNs) override { sessionStartNs = atNs; }
  bool readyForMoreMediaData() const override { return ready; }
  bool append(VideoFrameRef frame) override {
    // The refused frame is not kept. Neither ready nor the status is checked here.
    if (failOnAppend) {
      status_ = Status::failed;
      return false;
    }
    frames.push_back(std::move(frame));
    return true;
  }
  void markAsFinished() override { markedFinished = true; }
  void endSession(std::uint64_t atNs) override { sessionEndNs = atNs; }
  void finishWriting(std::function<void()> completion) override {
    // The status is set before completion runs, on the caller's thread, so the callback sees the
    // final value. With hangsOnFinish it still changes, but completion is not called.
    status_ = completes ? Status::completed : Status::failed;
    if (!hangsOnFinish) completion();
  }
  void cancelWriting() override { status_ = Status::cancelled; }

  // The script.
  bool acceptsInput = true;
  bool starts = true;
  bool ready = true;
  bool failOnAppend = false;
  bool completes = true;
  bool hangsOnFinish = false;
  std::optional<std::string> error;

  // What happened.
  MovieVideoSettings settings;
  std::optional<std::uint64_t> sessionStartNs;
  std::optional<std::uint64_t> sessionEndNs;
  bool markedFinished = false;
  std::vector<VideoFrameRef> frames;

 private:
  int fd_;
  Status status_ = Status::unknown;
};

class ScriptedMovieFiles final : public IMovieFiles {
 public:
  std::variant<std::shared_ptr<IMovieFileWriter>, std::string> makeWriter(int fd) override {
    // The descriptor was handed over with the call, so it is closed even when no writer is made.
    if (creationError) {
      ::close(fd);
      return *creationError;
    }
    auto writer = std::make_shared<ScriptedMovieFileWriter>(fd);
    // Runs before the caller gets the writer, so its first call already follows the script.
    if (prepare) prepare(*writer);
    made.push_back(writer);
    return writer;
  }

  std::optional<std::string> creationError;
  std::function<void(ScriptedMovieFileWriter&)> prepare;
  std::vector<std::shared_ptr<ScriptedMovieFileWriter>> made;
};

}  // namespace qmaudio::testing
