/*
 * Feeds frames with chosen timestamps into a frame sink and checks which reach a scripted movie
 * writer, which reach the monitor, and what the stats count. The order under test is arm with a
 * start time, install the writer once it exists, take frames, then disarm or close. Frames taken
 * between arm and install are held and written at install. A sink that keeps its last frame, as
 * for a screen, can also open a segment with an earlier picture restamped to the start time.
 */
#include "capture-server/src/video/frame_sink.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture-server/src/os/host_clock.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/scripted_movie_files.h"
#include "tests/capture-server/support/synthetic_frames.h"

namespace qmaudio {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Counts JPEG requests, which shows how many frames pass the monitor's thinning; no test here
// looks at the returned bytes.
class CountingEncoder final : public IImageEncoder {
 public:
  std::vector<std::uint8_t> jpeg(const NV12Image&, int, int, double) override {
    ++calls;
    return {0xFF, 0xD8};
  }
  int calls = 0;
};

class FrameSinkTest : public ::testing::Test {
 protected:
  // One flag selects both the names and whether the last frame is carried over. A second call
  // replaces stats, monitor and sink, while `files_` and `encoder_` go on accumulating.
  void make(bool keepsLastFrame) {
    stats_ = std::make_shared<SourceStats>("s", keepsLastFrame ? "screen" : "camera", "s.mp4");
    stats_->monitoring();
    monitor_ = std::make_shared<SourceMonitor>(std::make_shared<LatestFrame>(encoder_), nullptr, SourceMonitor::kHoldNs,
                                               SourceMonitor::kGapNs, keepsLastFrame, false);
    sink_ = std::make_unique<FrameSink>(stats_, monitor_, keepsLastFrame, keepsLastFrame ? "screen" : "camera c1");
  }
  std::shared_ptr<MovieWriter> writer() {
    // The number of writers made so far names the file, so paths differ (m0.mp4, m1.mp4) and match
    // the index passed to `made` and `written`.
    return std::make_shared<MovieWriter>(files_, dir_.file("m" + std::to_string(files_.made.size()) + ".mp4"), 64, 48,
                                         30);
  }
  testing::ScriptedMovieFileWriter& made(std::size_t k = 0) { return *files_.made.at(k); }
  VideoFrameRef frame(std::uint64_t pts, int index = 0) { return testing::gradient_frame(64, 48, index, pts); }
  void take(std::uint64_t pts, int index = 0) { sink_->take(frame(pts, index), pts); }
  std::vector<std::uint64_t> written(std::size_t k = 0) {
    std::vector<std::uint64_t> pts;
    for (const auto& f : made(k).frames) pts.push_back(f->ptsNs);
    return pts;
  }
  std::int64_t writerDropped() {
    std::lock_guard guard(stats_->lock);
    return stats_->writerDropped;
  }

  testing::ScratchDir dir_;
  testing::ScriptedMovieFiles files_;
  std::shared_ptr<CountingEncoder> encoder_ = std::make_shared<CountingEncoder>();
  std::shared_ptr<SourceStats> stats_;
  std::shared_ptr<SourceMonitor> monitor_;
  std::unique_ptr<FrameSink> sink_;
  // Read from the host clock before any frame is sent, so a frame stamped t0_ arrives no earlier
  // than its own time and its latency cannot be negative.
  std::uint64_t t0_ = host_time_ns();
};

TEST_F(FrameSinkTest, WritesFramesFromTheStartAndCountsThem) {
  make(false);
  take(t0_ - 40 * kMs);  // before the gate opens
  sink_->arm(t0_);
  sink_->install(writer());
  take(t0_ - 1);  // before t0
  take(t0_);
  take(t0_ + 33 * kMs);
  take(t0_ + 33 * kMs);  // not later than the last frame
  take(t0_ + 20 * kMs);
  take(t0_ + 66 * kMs);
  EXPECT_EQ(written(), (std::vector<std::uint64_t>{t0_, t0_ + 33 * kMs, t0_ + 66 * kMs}));
  {
    std::lock_guard guard(stats_->lock);
    EXPECT_EQ(stats_->state, "recording");
    EXPECT_EQ(stats_->firstSampleNs, t0_);
    EXPECT_EQ(stats_->lastSampleNs, t0_ + 66 * kMs);
    EXPECT_EQ(stats_->framesWritten, 3);
    // The repeated 33 ms frame and the late 20 ms one. The two frames before t0_ are left out of
    // the segment without being counted.
    EXPECT_EQ(stats_->writerDropped, 2);
    ASSERT_TRUE(stats_->firstArrivalLatencyNs);
    EXPECT_GE(*stats_->firstArrivalLatencyNs, 0);
  }
  // Every frame fed the monitor; the thinning kept the frames a fifteenth of a second apart.
  EXPECT_EQ(monitor_->readiness().deliveredCount, 7);
  EXPECT_EQ(encoder_->calls, 3);
  auto finished = sink_->disarm();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->finish(t0_ + 100 * kMs, 1.0), std::nullopt);
  EXPECT_EQ(made().sessionStartNs, t0_);
  // The session ends at the time given to finish, not at the last frame, 34 ms earlier.
  EXPECT_EQ(made().sessionEndNs, t0_ + 100 * kMs);
}

TEST_F(FrameSinkTest, HoldsFourFramesWhileTheWriterIsMade) {
  make(false);
  sink_->arm(t0_);
  // Frames at 0 to 50 ms: the first four are held and the newer ones are refused, so the start of
  // the segment survives a slow writer.
  for (int k = 0; k < 6; ++k) take(t0_ + static_cast<std::uint64_t>(k) * 10 * kMs, k);
  EXPECT_EQ(writerDropped(), 2);  // the fifth and sixth
  sink_->install(writer());
  EXPECT_EQ(written(), (std::vector<std::uint64_t>{t0_, t0_ + 10 * kMs, t0_ + 20 * kMs, t0_ + 30 * kMs}));
  std::lock_guard guard(stats_->lock);
  EXPECT_EQ(stats_->framesWritten, 4);
  EXPECT_TRUE(stats_->firstArrivalLatencyNs);  // held frames carry their arrival
}

TEST_F(FrameSinkTest, ScreenCarriesItsLastFrameToTheStart) {
  const struct {
    const char* name;
    bool keepsLastFrame;
    std::vector<std::uint64_t> beforeMs;  // frames before t0, as offsets below t0
    std::vector<std::uint64_t> heldMs;    // frames from t0 on, before the writer exists
    std::vector<std::uint64_t> writtenMs;
    // Whether an arrival latency is expected. A restamped frame arrived before t0_, so its new
    // time says nothing about delay; only a frame really taken for the segment sets it.
    bool latency;
  } cases[] = {
      {"newest early frame restamped to t0", true, {50, 20}, {10}, {0, 10}, true},
      {"restamped frame alone sets no latency", true, {20}, {}, {0}, false},
      {"held frame exactly at t0 wins", true, {20}, {0, 10}, {0, 10}, true},
      {"cameras carry nothing", false, {20}, {10}, {10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.keepsLastFrame);
    // The offset doubles as the picture's index, so the burned-in number tells which early frame
    // was carried.
    for (auto ms : c.beforeMs) take(t0_ - ms * kMs, static_cast<int>(ms));
    sink_->arm(t0_);
    for (auto ms : c.heldMs) take(t0_ + ms * kMs);
    // Writers of earlier rows stay in `files_`, so this row's index is noted before its writer is
    // made.
    const std::size_t k = files_.made.size();
    sink_->install(writer());
    std::vector<std::uint64_t> expected;
    for (auto ms : c.writtenMs) expected.push_back(t0_ + ms * kMs);
    EXPECT_EQ(written(k), expected);
    if (c.keepsLastFrame && c.writtenMs.front() == 0 && c.heldMs.empty()) {
      // The carried frame is the newest early frame's picture, not a copy.
      const NV12Image& picture = *made(k).frames[0]->image;
      // A 64-pixel-wide frame holds only four 16-pixel blocks, thus the index modulo 16: 20 reads
      // back as 4.
      EXPECT_EQ(testing::burned_index(picture.luma(), picture.lumaStride(), picture.width()),
                static_cast<int>(c.beforeMs.back() % 16));
    }
    std::lock_guard guard(stats_->lock);
    EXPECT_EQ(stats_->firstSampleNs, t0_ + c.writtenMs.front() * kMs);
    EXPECT_EQ(stats_->firstArrivalLatencyNs.has_value(), c.latency);
  }
}

TEST_F(FrameSinkTest, NextScreenSegmentBeginsWithTheLastFrameWritten) {
  make(true);
  sink_->arm(t0_);
  sink_->install(writer());
  take(t0_ + 5 * kMs, 7);
  take(t0_ + 40 * kMs, 8);
  ASSERT_TRUE(sink_->disarm());
  const std::uint64_t t1 = t0_ + 500 * kMs;
  sink_->arm(t1);
  sink_->install(writer());
  // No frame was taken after the second arm, so install alone wrote this one.
  ASSERT_EQ(made(1).frames.size(), 1u);
  EXPECT_EQ(made(1).frames[0]->ptsNs, t1);
  // The same image object, not merely equal pixels: carrying a frame over copies no picture.
  EXPECT_EQ(made(1).frames[0]->image, made(0).frames[1]->image);
  EXPECT_EQ(made(1).frames[0]->durationNs, made(0).frames[1]->durationNs);
}

TEST_F(FrameSinkTest, WriterThatCouldNotBeMadeDropsItsSegment) {
  make(true);
  take(t0_ - 10 * kMs);
  sink_->arm(t0_);
  take(t0_);
  take(t0_ + 10 * kMs);
  // A null writer reports that none could be made. The two held frames count as dropped; the early
  // one at -10 ms does not.
  sink_->install(nullptr);
  EXPECT_EQ(writerDropped(), 2);
  take(t0_ + 20 * kMs);  // ignored, not counted
  EXPECT_EQ(writerDropped(), 2);
  EXPECT_EQ(sink_->disarm(), nullptr);
  // The next segment starts afresh, without the early frame of the failed one.
  sink_->arm(t0_ + kMs * 100);
  take(t0_ + 100 * kMs);
  sink_->install(writer());
  EXPECT_EQ(written(), (std::vector<std::uint64_t>{t0_ + 100 * kMs}));
  EXPECT_EQ(writerDropped(), 2);
}

TEST_F(FrameSinkTest, WriterFailuresAndRefusals) {
  make(false);
  sink_->arm(t0_);
  sink_->install(writer());
  // A writer that is not ready costs one counted frame and the segment goes on. An append error
  // instead fails the source, and neither that frame nor later ones are counted as dropped.
  made().ready = false;
  take(t0_);
  EXPECT_EQ(writerDropped(), 1);
  made().ready = true;
  made().failOnAppend = true;
  made().error = "disk full";
  take(t0_ + 10 * kMs);
  take(t0_ + 20 * kMs);  // ignored after the failure
  EXPECT_EQ(writerDropped(), 1);
  std::lock_guard guard(stats_->lock);
  EXPECT_EQ(stats_->state, "failed");
  EXPECT_EQ(stats_->reason, "writer_failed");
  EXPECT_EQ(stats_->framesWritten, 0);
}

TEST_F(FrameSinkTest, OutOfOrderCallsChangeNothing) {
  make(true);
  // The sink ignores this writer, but it still takes index 0 in `files_`, so the two made below
  // are 1 and 2.
  sink_->install(writer());  // before arming
  EXPECT_EQ(files_.made.size(), 1u);
  sink_->arm(t0_);
  sink_->arm(t0_ + kMs);  // twice: the first start stays
  auto first = writer();
  sink_->install(first);
  sink_->install(writer());  // twice: the first writer stays
  take(t0_);
  take(t0_ + 10 * kMs);
  EXPECT_EQ(written(1).size(), 2u);
  EXPECT_TRUE(written(2).empty());
  // Closing hands back the installed writer and is final: the next frame reaches neither writer
  // nor monitor, whose count stays at 2, and arming again has no effect.
  EXPECT_EQ(sink_->close(), first);
  take(t0_ + 20 * kMs);
  sink_->arm(t0_);
  EXPECT_EQ(sink_->disarm(), nullptr);
  EXPECT_EQ(written(1).size(), 2u);
  EXPECT_EQ(monitor_->readiness().deliveredCount, 2);
}

TEST(FrameSinkRestamp, KeepsPictureAndDurationAndNeedsAPicture) {
  auto original = testing::gradient_frame(16, 16, 3, 1000, 40);
  auto moved = FrameSink::restamped(original, 5000);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ptsNs, 5000u);
  EXPECT_EQ(moved->durationNs, 40u);
  EXPECT_EQ(moved->image, original->image);
  // Restamping makes a new frame around the same image, since others may still hold the original.
  EXPECT_EQ(original->ptsNs, 1000u);
  // A default-made frame has no image, so there is nothing to carry and the result is null.
  EXPECT_EQ(FrameSink::restamped(std::make_shared<const VideoFrame>(), 5000), nullptr);
}

}  // namespace
}  // namespace qmaudio
