/*
 * Checks how MicSink lays timestamped buffers onto the timeline of a WAV file that starts at a
 * given host time. Buffers reach the sink through write(), beginWriting() opens the file with a
 * choice of channels, and cut() or finish() closes it. The tests then read the file back and
 * compare it with the counters in the shared SourceStats. Besides trimming, gap filling and rate
 * conversion, they cover occupied paths and disk errors, the latter by replacing the write
 * function that the sink uses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/src/video/mic_channels.h"
#include "capture-server/src/video/mic_sink.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

constexpr std::uint64_t T0 = 1'000'000'000'000;  // the segment's start, host ns
constexpr std::uint64_t ms = 1'000'000;

std::vector<float> constant(std::size_t frames, int channels, float value) {
  return std::vector<float>(frames * static_cast<std::size_t>(channels), value);
}

// A sink writing into a scratch directory, with a disk that can be made to fail one write.
struct SinkRig {
  // The flag selects the source's role: with it the sink fills the time before and after the audio
  // with silence, as for system sound; without it the sink acts as a microphone.
  explicit SinkRig(bool coversSilence, WavIO disk = WavIO::posix())
      : stats(std::make_shared<SourceStats>("s", coversSilence ? "system" : "microphone", "a.wav")),
        monitor(std::make_shared<SourceMonitor>(nullptr, std::make_shared<LevelMeter>(1, 48000, 0.3),
                                                SourceMonitor::kHoldNs, SourceMonitor::kGapNs, false, false)),
        sink(std::make_shared<MicSink>(monitor, stats, coversSilence ? "video system" : "video mic", coversSilence,
                                       platform::make_ffmpeg_audio_files(), std::move(disk))) {}

  std::string path() const { return dir.file("a.wav"); }
  void begin(std::vector<int> pick = {0}) { sink->beginWriting(path(), T0, std::move(pick)); }
  // A missing or unreadable file is recorded as a test failure and replaced by empty data, so the
  // caller can go on without dereferencing an empty optional.
  testing::WavData file() {
    auto wav = testing::read_wav(path());
    EXPECT_TRUE(wav);
    return wav.value_or(testing::WavData{});
  }

  // The order matters: the sink is built from stats and monitor, so they must be initialised
  // before it, and the directory, declared first, is destroyed last.
  testing::ScratchDir dir;
  std::shared_ptr<SourceStats> stats;
  std::shared_ptr<SourceMonitor> monitor;
  std::shared_ptr<MicSink> sink;
};

// One or two channels are all taken, while the eight-channel device gives just channel 0, and so
// does a count of zero. The pick also sets the order in the output: {2, 0} turns the frame 0, 1, 2
// into 2, 0.
TEST(MicChannels, DefaultSelectionAndPick) {
  EXPECT_EQ(MicChannels::defaultSelection(1), std::vector<int>{0});
  EXPECT_EQ(MicChannels::defaultSelection(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(MicChannels::defaultSelection(8), std::vector<int>{0});
  EXPECT_EQ(MicChannels::defaultSelection(0), std::vector<int>{0});
  const std::vector<float> frames{0, 1, 2, 10, 11, 12};  // two frames of three channels
  EXPECT_EQ(MicChannels::select(frames, 3, {2, 0}), (std::vector<float>{2, 0, 12, 10}));
  EXPECT_EQ(MicChannels::select(frames, 3, {1, 5}), (std::vector<float>{1, 0, 11, 0}));  // 5 is missing: silent
  EXPECT_TRUE(MicChannels::select(frames, 3, {}).empty());
  EXPECT_TRUE(MicChannels::select(frames, 0, {0}).empty());
}

TEST(MicSink, SamplesAndHeadTrimArithmetic) {
  EXPECT_EQ(MicSink::toInt16(1.0f), 32767);
  EXPECT_EQ(MicSink::toInt16(-1.0f), -32767);
  // −1.5 × 32767 lies below the 16-bit range and is clamped to its lower end, which −1.0 itself
  // does not reach.
  EXPECT_EQ(MicSink::toInt16(-1.5f), -32768);
  EXPECT_EQ(MicSink::toInt16(0.5f), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(MicSink::toInt16(std::nanf("")), 0);
  // The skip is the time before t0 in frames, rounded up so that nothing from before the start
  // remains. One nanosecond already costs a frame; 10'000'001 ns at 48 kHz is 480.000048 frames,
  // so 481; 1 ms at 22050.5 Hz is 22.05, so 23. The last case exceeds 64 bits and stays at the
  // maximum.
  const struct {
    std::uint64_t h, t0;
    double rate;
    std::uint64_t skip;
  } cases[] = {
      {T0, T0, 48000, 0},
      {T0 - 1, T0, 48000, 1},
      {T0 - 10'000'001, T0, 48000, 481},
      {T0 - 1'000'000'000, T0, 44100, 44100},
      {T0 - 1'000'000, T0, 22050.5, 23},
      // 2^63 ns × 48000 overflows 64 bits; the exact ceiling is 442721857769030.
      {0, std::uint64_t{1} << 63, 48000, 442721857769030},
      {0, std::numeric_limits<std::uint64_t>::max(), 4e18, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(MicSink::headSkip(c.h, c.t0, c.rate), c.skip) << c.h << " " << c.rate;
}

TEST(MicSink, Timeline) {
  using Step = std::function<void(MicSink&)>;
  // Builds a step to be run later; it captures by value because the arguments are gone by then. At
  // 48 kHz the 4800 frames used throughout the table last 100 ms.
  const auto write = [](std::uint64_t at, std::size_t frames, float value, double rate = 48000, int channels = 1) {
    return Step([=](MicSink& sink) { sink.write(constant(frames, channels, value), channels, rate, at, at + ms); });
  };
  // The first case starts 20 ms early and loses 960 of 4800 frames, leaving 3840. In the 150 ms
  // gap case the first buffer ends at 100 ms and the next starts at 250 ms, so 7200 zeros make
  // 4800 + 7200 + 4800 = 16800 frames. System sound from 1.0 to 1.1 s in a segment of 3.1 s has
  // 48000 silent frames before it and 96000 after it, 144000 together.
  const struct {
    const char* name;
    bool coversSilence;
    std::vector<Step> before;  // delivered before the gate opens
    std::vector<Step> after;
    std::optional<std::uint64_t> endNs;
    std::int64_t frames;
    // Holes between buffers count as gap frames, even for system sound; the fill before the first
    // audio and up to the end counts as silence.
    std::int64_t gapFrames, silenceFrames;
    std::vector<std::pair<std::size_t, std::int16_t>> samples;  // (frame, value) checks
  } cases[] = {
      {"only the newest buffer before the start survives, trimmed to t0",
       false, {write(T0 - 50 * ms, 4800, 0.25f), write(T0 - 20 * ms, 4800, 0.5f)}, {}, std::nullopt, 3840, 0, 0,
       {{0, 16384}, {3839, 16384}}},
      {"a buffer that ends before t0 is dropped", false, {}, {write(T0 - 200 * ms, 4800, 0.5f)}, std::nullopt, 0, 0, 0,
       {}},
      {"a straddling buffer loses the ceiling of its head", false, {}, {write(T0 - 10'000'001, 4800, 0.5f)},
       std::nullopt, 4800 - 481, 0, 0, {}},
      {"a gap of 150 ms is filled with zeros", false, {},
       {write(T0, 4800, 0.5f), write(T0 + 250 * ms, 4800, -1.0f)}, std::nullopt, 16800, 7200, 0,
       {{4799, 16384}, {4800, 0}, {11999, 0}, {12000, -32767}}},
      {"a gap of exactly 100 ms is left", false, {}, {write(T0, 4800, 0.5f), write(T0 + 200 * ms, 4800, 1.0f)},
       std::nullopt, 9600, 0, 0, {{4800, 32767}}},
      {"system sound: silence from t0 and up to the end", true, {}, {write(T0 + 1000 * ms, 4800, -1.5f, 48000, 2)},
       T0 + 3100 * ms, 148800, 0, 144000, {{0, 0}, {47999, 0}, {48000, -32768}, {52799, -32768}, {52800, 0}}},
      {"system sound: a gap after audio is silence too", true, {},
       {write(T0, 4800, 0.5f, 48000, 2), write(T0 + 250 * ms, 4800, 0.5f, 48000, 2)}, std::nullopt, 16800, 7200, 0,
       {{4800, 0}, {12000, 16384}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRig rig(c.coversSilence);
    for (const Step& step : c.before) step(*rig.sink);
    rig.begin(c.coversSilence ? std::vector<int>{0, 1} : std::vector<int>{0});
    for (const Step& step : c.after) step(*rig.sink);
    // A cut succeeds even when every buffer was dropped, and leaves a readable file with no
    // frames.
    EXPECT_TRUE(rig.sink->cut(c.endNs));
    EXPECT_EQ(rig.sink->lastFileFrames(), c.frames);
    const testing::WavData wav = rig.file();
    ASSERT_EQ(wav.rate, 48000u);
    ASSERT_EQ(static_cast<std::int64_t>(wav.frames()), c.frames);
    // Samples are interleaved, so the frame number times the channel count gives the frame's first
    // channel.
    for (const auto& [frame, value] : c.samples) EXPECT_EQ(wav.sample16(frame * wav.channels), value) << frame;
    std::lock_guard guard(rig.stats->lock);
    EXPECT_EQ(rig.stats->gapFrames, c.gapFrames);
    EXPECT_EQ(rig.stats->silenceFrames, c.silenceFrames);
    EXPECT_EQ(rig.stats->reason, std::nullopt);
    if (c.endNs) {
      EXPECT_EQ(rig.stats->endNs, c.endNs);
    }
  }
}

TEST(MicSink, ConvertsOtherRatesAndFlushesWhenTheRateChanges) {
  SinkRig rig(false);
  rig.begin({1, 0});
  // A 44.1 kHz stereo source for one second, then the same device at 48 kHz.
  std::vector<float> stereo(44100 * 2);
  for (std::size_t i = 0; i < 44100; ++i) {
    stereo[2 * i] = 0.5f;
    stereo[2 * i + 1] = -0.25f;
  }
  rig.sink->write(stereo, 2, 44100, T0, T0);
  // Starts exactly where the converted second ends, so no gap is filled at the switch of rates.
  rig.sink->write(constant(4800, 2, 1.0f), 2, 48000, T0 + 1000 * ms, T0);
  EXPECT_TRUE(rig.sink->cut(std::nullopt));
  const testing::WavData wav = rig.file();
  ASSERT_EQ(wav.channels, 2);
  // The converted second (flushed in full at the switch) and the direct 0.1 s.
  EXPECT_NEAR(static_cast<double>(wav.frames()), 52800, 48);
  // Frame 24000 is in the middle of the converted second, away from the resampler's edges.
  EXPECT_NEAR(wav.sample16(2 * 24000), -8192, 40);  // picked in file order: channel 1 first
  EXPECT_NEAR(wav.sample16(2 * 24000 + 1), 16384, 40);
  EXPECT_EQ(wav.sample16(2 * (wav.frames() - 1)), 32767);  // written directly, not resampled
}

TEST(MicSink, WithoutAPickOrAfterFinishThereIsNoFile) {
  SinkRig rig(false);
  // An empty pick opens no file, so cut() and finish() both report false.
  rig.sink->beginWriting(rig.path(), T0, {});
  rig.sink->write(constant(4800, 1, 0.5f), 1, 48000, T0, T0);
  EXPECT_FALSE(rig.sink->cut(std::nullopt));
  EXPECT_FALSE(rig.sink->finish(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(rig.path()));
  EXPECT_EQ(rig.monitor->levels->read().size(), 1u);  // metered all the same

  SinkRig finished(false);
  finished.begin();
  finished.sink->write(constant(480, 1, 0.5f), 1, 48000, T0, T0);
  EXPECT_TRUE(finished.sink->finish(std::nullopt));
  EXPECT_TRUE(finished.sink->finish(std::nullopt));  // the same answer again
  // Finishing is final: a later cut has no file to close, yet the frame count of the finished one
  // remains available.
  EXPECT_FALSE(finished.sink->cut(std::nullopt));
  EXPECT_EQ(finished.sink->lastFileFrames(), 480);
}

TEST(MicSink, AnExistingFileIsNeverOverwritten) {
  SinkRig rig(false);
  { std::ofstream(rig.path()) << "keep"; }
  // The path is already taken, so the sink refuses to open it. The refusal shows only afterwards,
  // as the reason in the stats and as false from cut().
  rig.begin();
  rig.sink->write(constant(480, 1, 0.5f), 1, 48000, T0, T0);
  EXPECT_FALSE(rig.sink->cut(std::nullopt));
  EXPECT_EQ(rig.stats->reason, "exists");
}

TEST(MicSink, WriteErrors) {
  const struct {
    int error;
    const char* reason;
  } cases[] = {{ENOSPC, "disk_full"}, {EDQUOT, "disk_full"}, {EIO, "write_failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The header, then the first buffer, get through; the second buffer's write fails.
    auto calls = std::make_shared<int>(0);
    WavIO disk = WavIO::posix();
    const auto pass = disk.write;
    // The counter is shared because WavIO is passed on by value: every copy of this function must
    // advance the same count.
    disk.write = [calls, pass, error = c.error](int fd, const void* bytes, std::size_t count) -> ssize_t {
      // Calls count from 0, so only the third fails and later ones reach the disk again. The loss
      // of the third buffer therefore comes from the sink giving up after the first error.
      if ((*calls)++ == 2) {
        errno = error;
        return -1;
      }
      return pass(fd, bytes, count);
    };
    SinkRig rig(false, disk);
    rig.begin();
    for (int i = 0; i < 3; ++i)
      rig.sink->write(constant(4800, 1, 0.5f), 1, 48000, T0 + static_cast<std::uint64_t>(i) * 100 * ms, T0);
    // The cut still reports a file, since the audio written before the error is kept.
    EXPECT_TRUE(rig.sink->cut(std::nullopt));
    const testing::WavData wav = rig.file();
    EXPECT_EQ(wav.frames(), 4800u);  // a valid file up to the last whole frame written
    std::lock_guard guard(rig.stats->lock);
    EXPECT_EQ(rig.stats->state, "failed");
    EXPECT_EQ(rig.stats->reason, c.reason);
    EXPECT_EQ(rig.stats->framesWritten, 4800);
    EXPECT_EQ(rig.stats->framesLost, 9600);  // the failed buffer and the one after it
    // The end is where the written audio stops, 4800 frames or 100 ms after the start, not where
    // the lost buffers would have ended.
    EXPECT_EQ(rig.stats->endNs, T0 + 100 * ms);
  }
}

}  // namespace
}  // namespace qmaudio
