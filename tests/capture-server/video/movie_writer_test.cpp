/*
 * Tests MovieWriter in two settings: scripted movie files provoke platform failures on demand, and
 * the real FFmpeg files produce H.264 movies that are read back and compared. A writer creates its
 * file on construction, takes frames through append, the first of which starts the session, and is
 * closed by finish, which returns nothing on success or a reason otherwise. Time stamps go in as
 * nanoseconds, while the movies read back count microseconds from the session's start. One H.264
 * test drives the writer through FrameSink, and the others call it directly.
 */
#include "capture-server/src/video/movie_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture-server/platform/ffmpeg/ffmpeg_movie_files.h"
#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/video/frame_sink.h"
#include "tests/capture-server/support/movie_reader.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/scripted_movie_files.h"
#include "tests/capture-server/support/synthetic_frames.h"

namespace qmaudio {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Masks out the file type and keeps the permission bits. A path that cannot be examined gives 0,
// so a comparison with 0600 fails for a missing file too.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Folds the outcomes of construction into one string: the error's description, "exists", or empty
// for success. A writer that was made is destroyed at the end of the try block without finish. The
// height is fixed at 480, which is why the expected messages end in x480.
std::string creation_error(IMovieFiles& files, const std::string& path, int width) {
  try {
    MovieWriter writer(files, path, width, 480, 30);
  } catch (const CaptureError& error) {
    return error.description;
  } catch (const MovieWriter::Exists&) {
    return "exists";
  }
  return "";
}

TEST(MovieWriter, BitRateAndSettings) {
  // The expected rates equal 0.13 bits per pixel of each frame, with a floor of 1,000,000: 640 x
  // 480 x 30 x 0.13 = 1,198,080, whereas 320 x 240 x 15 x 0.13 = 149,760 is raised to the floor. A
  // frame rate of 0 counts as 1.
  const struct {
    int width, height, fps;
    std::int64_t bitRate;
  } cases[] = {{640, 480, 30, 1'198'080},
               {1920, 1080, 30, 8'087'040},
               {320, 240, 15, 1'000'000},
               {1920, 1080, 0, 1'000'000},  // 269,568 at one frame a second
               {3840, 2160, 60, 64'696'320}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(MovieWriter::averageBitRate(c.width, c.height, c.fps), c.bitRate);
  }
  const MovieVideoSettings s = MovieWriter::settings(640, 480, 30);
  EXPECT_EQ(s.expectedFrameRate, 30);
  // Sixty frames are two seconds at 30 frames a second.
  EXPECT_EQ(s.maxKeyFrameInterval, 60);
  EXPECT_FALSE(s.allowFrameReordering);
}

class MovieWriterTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  testing::ScriptedMovieFiles files_;
  // Built from dir_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string path_ = dir_.file("camera.mp4");
};

TEST_F(MovieWriterTest, CreationFailuresLeaveNoFileBehind) {
  { MovieWriter existing(files_, path_, 640, 480, 30); }
  // The writer above was destroyed without finish, yet its file must still block the path.
  EXPECT_EQ(creation_error(files_, path_, 640), "exists");
  // The link points nowhere, so a check that follows links would take the path for free. The link
  // itself has to count as existing.
  ASSERT_EQ(::symlink("/nonexistent/target", dir_.file("link.mp4").c_str()), 0);
  EXPECT_EQ(creation_error(files_, dir_.file("link.mp4"), 640), "exists");

  const struct {
    const char* name;
    std::function<void(testing::ScriptedMovieFiles&)> script;
    std::string error;
  } cases[] = {
      {"the platform cannot make a writer", [](auto& f) { f.creationError = "no space"; }, "no space"},
      {"the input is refused", [](auto& f) { f.prepare = [](auto& w) { w.acceptsInput = false; }; },
       "the writer refused an H.264 input at 640x480"},
      {"writing does not start", [](auto& f) { f.prepare = [](auto& w) { w.starts = false; }; },
       "startWriting: unknown"},
      {"writing does not start, with a reason",
       [](auto& f) {
         // The failure has to be planted through prepare, because it strikes inside the
         // MovieWriter constructor, before a test could reach the platform writer through made.
         f.prepare = [](auto& w) {
           w.starts = false;
           w.error = "encoder busy";
         };
       },
       "startWriting: encoder busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedMovieFiles files;
    c.script(files);
    // The cases share this path on purpose: a file left by one would make the next report "exists"
    // instead of its own error.
    const std::string path = dir_.file("failed.mp4");
    EXPECT_EQ(creation_error(files, path, 640), c.error);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(MovieWriterTest, FinishOutcomes) {
  const auto frame = [](std::uint64_t pts) { return testing::gradient_frame(64, 48, 0, pts); };
  // sessionEndMs is the end the platform writer was told, not the one asked for. An end is passed
  // on only when it lies after the last frame: 100 after a frame at 33 is, 33 is not. After a
  // failed append it is not passed on either. The file is removed only when no frame came; failed
  // and timed-out movies stay on disk.
  const struct {
    const char* name;
    std::vector<std::uint64_t> framesMs;
    std::optional<std::uint64_t> endAtMs;
    std::function<void(testing::ScriptedMovieFileWriter&)> script;
    std::optional<std::string> outcome;
    std::optional<std::uint64_t> sessionEndMs;
    bool fileStays;
  } cases[] = {
      {"no frame", {}, 100, {}, "no_samples", std::nullopt, false},
      {"end after the last frame", {0, 33}, 100, {}, std::nullopt, 100, true},
      {"end not after the last frame", {0, 33}, 33, {}, std::nullopt, std::nullopt, true},
      {"no end given", {0, 33}, std::nullopt, {}, std::nullopt, std::nullopt, true},
      {"writer fails to complete", {0}, 100, [](auto& w) { w.completes = false; }, "writer_failed", 100, true},
      {"writer failed while writing",
       {0},
       100,
       [](auto& w) { w.failOnAppend = true; },
       "writer_failed",
       std::nullopt,
       true},
      {"completion never comes", {0}, 100, [](auto& w) { w.hangsOnFinish = true; }, "finalise_timeout", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".mp4");
    testing::ScriptedMovieFiles files;
    MovieWriter writer(files, path, 64, 48, 30);
    auto& platform = *files.made.at(0);
    // Cases without a script hold an empty function, and calling that would throw. Running the
    // script after construction makes the failure hit append or finish rather than creation.
    if (c.script) c.script(platform);
    // The first frame starts the session even when the writer then fails.
    for (auto ms : c.framesMs) writer.append(frame(ms * kMs));
    const auto started = std::chrono::steady_clock::now();
    // The second argument is the time limit in seconds. With a completion that never comes, finish
    // has to give up after 0.05 s, and the one-second bound below catches a wait that ignores the
    // limit.
    EXPECT_EQ(writer.finish(c.endAtMs ? std::optional(*c.endAtMs * kMs) : std::nullopt, 0.05), c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(platform.sessionEndNs, c.sessionEndMs ? std::optional(*c.sessionEndMs * kMs) : std::nullopt);
    EXPECT_EQ(std::filesystem::exists(path), c.fileStays);
  }
}

TEST_F(MovieWriterTest, AppendOutcomes) {
  MovieWriter writer(files_, path_, 64, 48, 30);
  auto& platform = *files_.made.at(0);
  EXPECT_EQ(mode_of(path_), 0600u);
  using A = MovieWriter::Append;
  EXPECT_EQ(writer.append(testing::gradient_frame(64, 48, 0, 1000)), A::appended);
  EXPECT_EQ(platform.sessionStartNs, 1000u);
  // A frame must be later than the last one appended, so a repeated time stamp is dropped.
  EXPECT_EQ(writer.append(testing::gradient_frame(64, 48, 0, 1000)), A::dropped);
  platform.ready = false;
  EXPECT_EQ(writer.append(testing::gradient_frame(64, 48, 0, 2000)), A::dropped);
  platform.ready = true;
  // The same stamp, 2000, was dropped a moment ago because the platform was not ready. It is taken
  // now, so a dropped frame must not move the last accepted time forward.
  EXPECT_EQ(writer.append(testing::gradient_frame(64, 48, 0, 2000)), A::appended);
  platform.failOnAppend = true;
  EXPECT_EQ(writer.append(testing::gradient_frame(64, 48, 0, 3000)), A::aborted);
  EXPECT_EQ(writer.append(testing::gradient_frame(64, 48, 0, 4000)), A::aborted);
  // Just the frames at 1000 and 2000 reached the platform; dropped and aborted ones leave no trace
  // there.
  EXPECT_EQ(platform.frames.size(), 2u);
}

using testing::MovieFacts;
using testing::read_movie;

// The real movie files, keeping the writer they make so a test can wait for the encoder
// instead of guessing how fast this machine encodes.
class ObservedMovieFiles : public IMovieFiles {
 public:
  explicit ObservedMovieFiles(std::shared_ptr<IMovieFiles> real) : real_(std::move(real)) {}
  std::variant<std::shared_ptr<IMovieFileWriter>, std::string> makeWriter(int fd) override {
    auto made = real_->makeWriter(fd);
    // A failed creation carries a string instead of a writer, in which case writer_ keeps its
    // former value and the error passes through untouched.
    if (const auto* writer = std::get_if<std::shared_ptr<IMovieFileWriter>>(&made)) writer_ = *writer;
    return made;
  }
  // Waits, within a bound far above any encoder's pace, until the writer takes frames again.
  bool wait_until_ready() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writer_ && !writer_->readyForMoreMediaData()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // With no writer made, the loop is skipped and the answer is false, so a caller's assertion
    // fails instead of passing without having waited for anything.
    return writer_ != nullptr;
  }

 private:
  std::shared_ptr<IMovieFiles> real_;
  std::shared_ptr<IMovieFileWriter> writer_;
};

TEST(MovieWriterH264, TwoSecondsThroughTheFrameSink) {
  testing::ScratchDir dir;
  const std::string path = dir.file("screen.mp4");
  ObservedMovieFiles files(platform::make_ffmpeg_movie_files());
  auto stats = std::make_shared<SourceStats>("screen", "screen", "screen.mp4");
  auto monitor =
      std::make_shared<SourceMonitor>(nullptr, nullptr, SourceMonitor::kHoldNs, SourceMonitor::kGapNs, true, false);
  FrameSink sink(stats, monitor, true, "screen");
  const std::uint64_t t0 = host_time_ns();
  // Multiplies before dividing, so rounding does not add up over the frames: frame 1 lies
  // 33,333,333 ns after t0 and frame 59 lies 1,966,666,666 ns after it.
  const auto pts = [t0](int k) { return t0 + static_cast<std::uint64_t>(k) * 1'000'000'000 / 30; };

  // A frame before the start is carried to t0; the frame at t0 itself is then frame 1.
  sink.take(testing::gradient_frame(640, 480, 0, t0 - 20 * kMs), t0 - 20 * kMs);
  // The early frame is taken before arm, and the writer arrives after it. The sink therefore has
  // to hold that frame and write it stamped t0, which firstSampleNs confirms below.
  sink.arm(t0);
  sink.install(std::make_shared<MovieWriter>(files, path, 640, 480, 30));
  EXPECT_EQ(mode_of(path), 0600u);
  // Starts at 1 because the carried frame already fills t0: 1 + 59 gives the 60 frames expected
  // below.
  for (int k = 1; k < 60; ++k) {
    // Frames come as fast as the encoder takes them: a loaded machine must not turn into drops.
    ASSERT_TRUE(files.wait_until_ready()) << k;
    sink.take(testing::gradient_frame(640, 480, k, pts(k)), pts(k));
  }
  EXPECT_EQ(mode_of(path), 0600u);
  // Disarming hands the writer back, and finishing it is then up to the caller.
  auto writer = sink.disarm();
  ASSERT_TRUE(writer);
  const std::uint64_t endAt = t0 + 2'000'000'000;
  EXPECT_EQ(writer->finish(endAt, 10.0), std::nullopt);
  EXPECT_EQ(mode_of(path), 0600u);
  {
    std::lock_guard guard(stats->lock);
    EXPECT_EQ(stats->framesWritten, 60);
    EXPECT_EQ(stats->writerDropped, 0);
    EXPECT_EQ(stats->firstSampleNs, t0);
  }

  const MovieFacts movie = read_movie(path);
  EXPECT_EQ(movie.codec, AV_CODEC_ID_H264);
  EXPECT_EQ(movie.profile, FF_PROFILE_H264_HIGH);
  EXPECT_EQ(movie.hasBFrames, 0);
  EXPECT_EQ(movie.width, 640);
  EXPECT_EQ(movie.height, 480);
  ASSERT_EQ(movie.ptsUs.size(), 60u);
  EXPECT_EQ(movie.ptsUs.front(), 0);  // movie time 0 is t0
  EXPECT_EQ(movie.ptsUs.back(), static_cast<std::int64_t>((pts(59) - t0) / 1000));
  EXPECT_EQ(movie.endUs, 2'000'000);  // the session ends at endAt
  // The picture's own frame number is read back, which shows that no frame was lost, repeated or
  // swapped, something the time stamps alone would not prove.
  for (int k = 0; k < 60; ++k) EXPECT_EQ(movie.indices[static_cast<std::size_t>(k)], k) << k;
}

TEST(MovieWriterH264, WithoutEndTheMovieEndsWithItsLastFrame) {
  testing::ScratchDir dir;
  const std::string path = dir.file("camera.mp4");
  auto files = platform::make_ffmpeg_movie_files();
  MovieWriter writer(*files, path, 320, 240, 15);
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t pts = 1'000'000'000ull + static_cast<std::uint64_t>(k) * 100 * kMs;
    ASSERT_EQ(writer.append(testing::gradient_frame(320, 240, k, pts, 40 * kMs)), MovieWriter::Append::appended);
  }
  // Odd sizes and other sizes than the movie's are not taken.
  EXPECT_EQ(writer.append(testing::gradient_frame(322, 240, 3, 1'500'000'000ull)), MovieWriter::Append::dropped);
  EXPECT_EQ(writer.finish(std::nullopt, 10.0), std::nullopt);
  const MovieFacts movie = read_movie(path);
  EXPECT_EQ(movie.ptsUs, (std::vector<std::int64_t>{0, 100'000, 200'000}));
  // The last frame starts at 200 ms and was given a duration of 40 ms, so the movie ends at 240 ms
  // and not one nominal frame of 1/15 s later.
  EXPECT_EQ(movie.endUs, 240'000);
  EXPECT_EQ(creation_error(*files, dir.file("odd.mp4"), 641), "the writer refused an H.264 input at 641x480");
}

TEST(MovieWriterH264, NoFrameNoFile) {
  testing::ScratchDir dir;
  const std::string path = dir.file("camera.mp4");
  auto files = platform::make_ffmpeg_movie_files();
  MovieWriter writer(*files, path, 320, 240, 30);
  // The constructor had already created the file, so finish has to remove it when no frame came.
  EXPECT_EQ(writer.finish(std::nullopt, 10.0), "no_samples");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qmaudio
