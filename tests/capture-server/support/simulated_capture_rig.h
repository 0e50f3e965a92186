#pragma once
// What the camera and screen recorder tests stand on: a simulated system whose cameras and
// displays run on a clock the test moves, real H.264 movies, a scratch directory, and a
// way to wait for what the recorders do on their own queues.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "capture-server/platform/ffmpeg/ffmpeg_movie_files.h"
#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/video/source_stats.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/scratch_dir.h"

namespace qmaudio::testing {

inline constexpr std::uint64_t kFrameNs = 1'000'000'000 / 30;

// A movie writer whose encoder is waited for rather than outrun: the clock a test moves
// by hand feeds frames faster than real time, and what such a test checks is the
// recorder's pipeline, not the encoder's speed (which the benchmark measures).
class PacedMovieFiles final : public IMovieFiles {
 public:
  explicit PacedMovieFiles(std::shared_ptr<IMovieFiles> inner) : inner_(std::move(inner)) {}
  std::variant<std::shared_ptr<IMovieFileWriter>, std::string> makeWriter(int fd) override {
    auto made = inner_->makeWriter(fd);
    if (auto* writer = std::get_if<std::shared_ptr<IMovieFileWriter>>(&made))
      return std::shared_ptr<IMovieFileWriter>(std::make_shared<Paced>(*writer));
    return made;
  }

 private:
  struct Paced final : IMovieFileWriter {
    explicit Paced(std::shared_ptr<IMovieFileWriter> inner) : inner(std::move(inner)) {}
    bool canAddVideoInput(const MovieVideoSettings& s) const override { return inner->canAddVideoInput(s); }
    void addVideoInput(const MovieVideoSettings& s) override { inner->addVideoInput(s); }
    bool startWriting() override { return inner->startWriting(); }
    Status status() const override { return inner->status(); }
    std::optional<std::string> errorDescription() const override { return inner->errorDescription(); }
    void startSession(std::uint64_t atNs) override { inner->startSession(atNs); }
    bool readyForMoreMediaData() const override {
      eventually([this] { return inner->readyForMoreMediaData() || inner->status() != Status::writing; });
      return inner->readyForMoreMediaData();
    }
    bool append(VideoFrameRef frame) override { return inner->append(std::move(frame)); }
    void markAsFinished() override { inner->markAsFinished(); }
    void endSession(std::uint64_t atNs) override { inner->endSession(atNs); }
    void finishWriting(std::function<void()> completion) override { inner->finishWriting(std::move(completion)); }
    void cancelWriting() override { inner->cancelWriting(); }
    std::shared_ptr<IMovieFileWriter> inner;
  };
  std::shared_ptr<IMovieFiles> inner_;
};

struct SimulatedCaptureRig {
  ScratchDir dir;
  std::shared_ptr<platform::ManualTimeSource> time = std::make_shared<platform::ManualTimeSource>(host_time_ns());
  std::shared_ptr<platform::SimulatedSystem> system = [this] {
    auto made = std::make_shared<platform::SimulatedSystem>();
    made->set_time_source(time);
    return made;
  }();
  std::shared_ptr<IMovieFiles> movies = std::make_shared<PacedMovieFiles>(platform::make_ffmpeg_movie_files(1));

  std::uint64_t now() const { return time->now_ns(); }
  void frames(int count) { time->advance(std::chrono::nanoseconds(kFrameNs * static_cast<std::uint64_t>(count))); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }

  static std::string state(SourceStats& stats) {
    std::lock_guard guard(stats.lock);
    return stats.state;
  }
  static std::string reason(SourceStats& stats) {
    std::lock_guard guard(stats.lock);
    return stats.reason.value_or("");
  }
  static bool left(SourceStats& stats, const char* from) {
    return eventually([&] { return state(stats) != from; });
  }
};

}  // namespace qmaudio::testing
