// The capture server's video hot paths. Every recorded frame goes through the H.264
// encoder and MPEG-4 muxer, which must keep up with the source in real time (1080p at
// 30 fps on one core); a monitored video source keeps up to fifteen preview JPEGs a
// second; an audio source's level meter takes every sample.
//
// Encoding: items_per_second is encoded frames per second of wall time, with the encoder
// limited to one thread and the writer fed as fast as it takes frames; fps_per_core is
// frames per second of the process's CPU time, the figure that a busy machine does not
// distort. Preview: one kept frame per
// iteration. Level meter: items_per_second counts samples (2 channels at 48 kHz).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "capture-server/platform/ffmpeg/ffmpeg_movie_files.h"
#include "capture-server/platform/jpeg/turbo_image_encoder.h"
#include "capture-server/src/video/latest_frame.h"
#include "capture-server/src/video/level_meter.h"
#include "capture-server/src/video/movie_writer.h"
#include "tests/capture-server/support/synthetic_frames.h"

namespace qmaudio {
namespace {

constexpr int kFps = 30;
constexpr int kFrames = 90;  // three seconds of video per run

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_EncodeMovie(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::vector<std::shared_ptr<NV12Image>> pictures;
  for (int k = 0; k < 8; ++k) pictures.push_back(testing::gradient_image(width, height, k));
  auto files = platform::make_ffmpeg_movie_files(1);
  std::int64_t frames = 0;
  const double cpuBefore = process_cpu_seconds();
  for (auto _ : state) {
    char pattern[] = "/tmp/qma-bench-XXXXXX.mp4";
    const int fd = ::mkstemps(pattern, 4);
    auto made = files->makeWriter(fd);
    auto writer = std::get<std::shared_ptr<IMovieFileWriter>>(made);
    writer->addVideoInput(MovieWriter::settings(width, height, kFps));
    if (!writer->startWriting()) {
      state.SkipWithError("the writer did not start");
      break;
    }
    writer->startSession(0);
    for (int k = 0; k < kFrames && writer->status() == IMovieFileWriter::Status::writing; ++k) {
      const auto pts = static_cast<std::uint64_t>(k) * 1'000'000'000 / kFps;
      while (!writer->readyForMoreMediaData() && writer->status() == IMovieFileWriter::Status::writing)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      writer->append(std::make_shared<const VideoFrame>(VideoFrame{pictures[k % pictures.size()], pts, 0}));
    }
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    writer->finishWriting([&] {
      std::lock_guard guard(lock);
      finished = true;
      done.notify_one();
    });
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return finished; });
    if (writer->status() != IMovieFileWriter::Status::completed) state.SkipWithError("the movie did not complete");
    ::unlink(pattern);
    frames += kFrames;
  }
  state.SetItemsProcessed(frames);
  state.counters["fps_per_core"] = static_cast<double>(frames) / (process_cpu_seconds() - cpuBefore);
  state.counters["bit_rate"] = static_cast<double>(MovieWriter::averageBitRate(width, height, kFps));
}
BENCHMARK(BM_EncodeMovie)
    ->Args({1920, 1080})
    ->Args({640, 480})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LatestFrameOffer(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto picture = testing::gradient_image(width, height, 1);
  LatestFrame latest(platform::shared_turbo_image_encoder());
  std::uint64_t at = 0;
  for (auto _ : state) {
    at += LatestFrame::kMinIntervalNs;  // every offer is kept
    latest.offer(*picture, at);
  }
  if (latest.encoded() != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a frame was not kept");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatestFrameOffer)->Args({1920, 1080})->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMicrosecond);

void BM_LevelMeterFeed(benchmark::State& state) {
  const auto frames = static_cast<std::int64_t>(state.range(0));
  LevelMeter meter(2, 48000, 0.05);
  std::vector<float> samples(static_cast<std::size_t>(2 * frames));
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 0.5f * static_cast<float>(std::sin(0.01 * k));
  for (auto _ : state) meter.feed(samples.data(), samples.size(), frames);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_LevelMeterFeed)->Arg(512)->Arg(4800);

}  // namespace
}  // namespace qmaudio

BENCHMARK_MAIN();
