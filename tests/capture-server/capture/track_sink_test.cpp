/*
 * Feeds synthetic tones on an invented timeline to a track sink and checks the 16 kHz files,
 * events and counts that come out. ToneSource hands over 10 ms blocks with their rate and start
 * time; the sink converts them, and the start times decide whether a block continues the open
 * segment or begins another. Tests read a segment after split() or finish() has closed it, and
 * finish() also returns the totals for segments and frames. Conversion changes single sample
 * values, so the audio is judged by frequency, peak and largest step.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <sys/stat.h>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/src/capture/track_sink.h"
#include "capture-server/src/os/host_clock.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using testing::read_wav;
using testing::WavData;

// 5000 s in nanoseconds. The gap rule looks at the distance between blocks, not at this starting
// point.
constexpr std::uint64_t kStartNs = 5000000000000ULL;

// A 440 Hz tone at amplitude 0.25 handed over in 10 ms blocks on a gapless timeline, as a
// source would; the phase runs on across calls.
struct ToneSource {
  double rate;
  double phase = 0;
  std::uint64_t nextNs = kStartNs;

  // The phase is not reset between blocks, so any jump found in a file comes from the sink and not
  // from the source.
  std::vector<float> block(std::size_t frames) {
    std::vector<float> samples(frames);
    for (float& sample : samples) {
      sample = static_cast<float>(0.25 * std::sin(phase));
      phase += 2 * std::numbers::pi * 440.0 / rate;
    }
    return samples;
  }
  // `seconds` of audio from `nextNs` on.
  void play(TrackSink& sink, double seconds) {
    // 10 ms of frames: 80 at 8000 Hz, 441 at 44100 Hz.
    const auto frames = static_cast<std::size_t>(rate / 100);
    for (int k = 0; k < static_cast<int>(std::lround(seconds * 100)); ++k) {
      sink.write(block(frames), rate, nextNs);
      // Moves the timeline by exactly what was played, 10000000 ns for 480 frames at 48000 Hz, so
      // blocks follow without a gap unless a test shifts nextNs itself.
      nextNs += static_cast<std::uint64_t>(static_cast<double>(frames) / rate * 1e9);
    }
  }
};

// Upward zero crossings per second of a 16 kHz signal: the tone's frequency.
double frequency_of(const WavData& wav, std::size_t from, std::size_t to) {
  // Counting only rises gives one count a cycle. The result moves in steps of 16000 / (to - from):
  // 1 Hz over a second but 4 Hz over 4000 frames, so short files need a wider tolerance.
  int crossings = 0;
  for (std::size_t k = from + 1; k < to; ++k) crossings += wav.sample16(k - 1) < 0 && wav.sample16(k) >= 0;
  return crossings * 16000.0 / static_cast<double>(to - from);
}

int peak_of(const WavData& wav) {
  int peak = 0;
  for (std::size_t k = 0; k < wav.frames(); ++k) peak = std::max(peak, std::abs(int(wav.sample16(k))));
  return peak;
}

// The largest step between neighbouring samples after the first few: a tone of 440 Hz at
// a quarter of full scale never steps more than 2π·440/16000·8192 ≈ 1415, while a dropped
// or repeated stretch of samples would.
int largest_step(const WavData& wav) {
  int step = 0;
  for (std::size_t k = 64; k < wav.frames(); ++k)
    step = std::max(step, std::abs(int(wav.sample16(k)) - int(wav.sample16(k - 1))));
  return step;
}

class TrackSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qma-sink-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    events_ = std::make_shared<EventLog>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // On an error the message is recorded first; std::get then throws, which ends the test with the
  // reason already in its output.
  std::shared_ptr<TrackSink> make(std::int64_t segmentSeconds = 60, const std::string& name = "remote") {
    auto made = TrackSink::make(name, dir_, segmentSeconds, events_, platform::make_ffmpeg_audio_files());
    if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
    return std::get<std::shared_ptr<TrackSink>>(made);
  }
  // A file that cannot be read records a failure and yields an empty WavData, so the test can run
  // on without a null check.
  WavData segment(int index, const std::string& track = "remote") {
    char name[16];
    std::snprintf(name, sizeof name, "%06d.wav", index);
    auto wav = read_wav(dir_ + "/tracks/" + track + "/" + name);
    EXPECT_TRUE(wav) << name;
    return wav.value_or(WavData{});
  }
  std::vector<JsonObject> closed_events() {
    std::vector<JsonObject> out;
    for (const CaptureEvent& event : events_->newer(0))
      if (event.type == "segment_closed") out.push_back(event.fields);
    return out;
  }

  std::string dir_;
  std::shared_ptr<EventLog> events_;
};

TEST_F(TrackSinkTest, ConvertsEachSourceRateIntoOneContinuousSixteenKilohertzStream) {
  for (double rate : {8000.0, 16000.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    // Each rate gets its own directory and event log; otherwise the second sink would find
    // 000001.wav taken and closed_events() would add up across rates.
    TearDown();
    SetUp();
    auto sink = make();
    ToneSource tone{rate};
    tone.play(*sink, 1.0);
    const auto [segments, frames] = sink->finish();
    EXPECT_EQ(segments, 1);
    // Conversion may shift the length by a few frames, so the count is near 16000; the file and
    // the event must then agree with it exactly.
    EXPECT_NEAR(frames, 16000, 4);
    const WavData wav = segment(1);
    EXPECT_EQ(static_cast<std::int64_t>(wav.frames()), frames);
    EXPECT_NEAR(frequency_of(wav, 0, wav.frames()), 440.0, 3.0);
    // About 8192, give or take 655: conversion must keep the level.
    EXPECT_NEAR(peak_of(wav), 0.25 * 32767, 0.02 * 32767);
    // Just above the 1415 that the tone itself can reach, so a break at a block boundary would
    // exceed it.
    EXPECT_LT(largest_step(wav), 1500);
    const auto closed = closed_events();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], (JsonObject{{"track", "remote"},
                                     {"index", 1},
                                     {"path", "tracks/remote/000001.wav"},
                                     {"frames", frames},
                                     {"durationS", static_cast<double>(frames) / 16000.0}}));
  }
}

// Tests the limit from both sides: a delay of exactly 500000000 ns continues the file, one
// nanosecond more cuts it.
TEST_F(TrackSinkTest, AGapOfMoreThanHalfASecondStartsTheNextSegment) {
  auto sink = make();
  ToneSource tone{48000};
  tone.play(*sink, 0.5);
  tone.nextNs += 500000000;  // exactly half a second late: the same file
  tone.play(*sink, 0.5);
  tone.nextNs += 500000001;  // one nanosecond more: a new file from this block on
  tone.play(*sink, 0.25);
  const auto [segments, frames] = sink->finish();
  EXPECT_EQ(segments, 2);
  const auto closed = closed_events();
  ASSERT_EQ(closed.size(), 2u);
  // Two half seconds of tone and no more: the tolerated gap is not filled with silence, which
  // would give 24000 frames.
  EXPECT_NEAR(closed[0].at("frames").as_integer().value(), 16000, 4);
  EXPECT_NEAR(closed[1].at("frames").as_integer().value(), 4000, 4);
  EXPECT_EQ(closed[1].at("path"), JsonValue("tracks/remote/000002.wav"));
  EXPECT_EQ(frames, closed[0].at("frames").as_integer().value() + closed[1].at("frames").as_integer().value());
  // The second file holds the tone from its start: the late block was not lost.
  const WavData second = segment(2);
  // The file has about 4000 frames, where one crossing is worth 4 Hz, hence the wider 8 Hz.
  EXPECT_NEAR(frequency_of(second, 0, second.frames()), 440.0, 8.0);
}

TEST_F(TrackSinkTest, RateChangeFlushesTheOldConverterIntoTheSameSegment) {
  auto sink = make();
  ToneSource first{48000};
  first.play(*sink, 0.5);
  ToneSource second{44100};
  // Time and phase carry over, so only the rate changes: no gap is seen, and a continuous wave
  // should come out.
  second.nextNs = first.nextNs;
  second.phase = first.phase;
  second.play(*sink, 0.5);
  const auto [segments, frames] = sink->finish();
  EXPECT_EQ(segments, 1);
  // Twice the usual tolerance, since two converters each round their length. Samples left inside
  // the first one would shorten the total.
  EXPECT_NEAR(frames, 16000, 8);
  const WavData wav = segment(1);
  EXPECT_NEAR(frequency_of(wav, 0, wav.frames()), 440.0, 4.0);
}

TEST_F(TrackSinkTest, SplitEndsTheSegmentAndForgetsTheTimeline) {
  auto sink = make();
  ToneSource tone{16000};
  tone.play(*sink, 0.2);
  sink->split();
  // The event is in the log as soon as split() returns.
  EXPECT_EQ(closed_events().size(), 1u);
  tone.nextNs += 60000000000ULL;  // far later: no gap rule applies right after a split
  tone.play(*sink, 0.2);
  const auto [segments, frames] = sink->finish();
  EXPECT_EQ(segments, 2);
  // Two stretches of 0.2 s at 16000 frames a second make 6400.
  EXPECT_NEAR(frames, 6400, 8);
  EXPECT_FALSE(fs::exists(dir_ + "/tracks/remote/000003.wav"));
}

TEST_F(TrackSinkTest, FinishIsFinalAndIgnoresEmptyOrRatelessBlocks) {
  auto sink = make();
  // Zero stands for no frame received yet, and rejected blocks must leave it at that.
  EXPECT_EQ(sink->lastFrameNs(), 0u);
  sink->write({}, 48000, kStartNs);
  sink->write(std::vector<float>(480, 0.1f), 0, kStartNs);
  sink->write(std::vector<float>(480, 0.1f), -48000, kStartNs);
  EXPECT_EQ(sink->lastFrameNs(), 0u);
  EXPECT_EQ(sink->finish(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // The directory is there from the start, but a file is made only once there are samples for it.
  EXPECT_TRUE(fs::is_empty(dir_ + "/tracks/remote"));

  auto second = make(60, "mic");
  // Read before the first block, so a last-frame time on the host clock cannot be earlier.
  const std::uint64_t before = host_time_ns();
  ToneSource tone{48000};
  tone.play(*second, 0.1);
  EXPECT_GE(second->lastFrameNs(), before);
  const auto counts = second->finish();
  // Blocks after finish() are ignored, and a second finish() returns the same counts without
  // closing anything again.
  tone.play(*second, 0.1);
  EXPECT_EQ(second->finish(), counts);
  EXPECT_EQ(counts.first, 1);
  // Both sinks share the log; the first closed no segment, so the single event belongs to the
  // second.
  EXPECT_EQ(closed_events().size(), 1u);
}

TEST_F(TrackSinkTest, RateWithoutConverterDropsTheBlockWithALine) {
  auto sink = make();
  ::testing::internal::CaptureStderr();
  // A rate of 0.5 is positive and so is not skipped in silence like zero; it fails when a
  // converter is asked for.
  sink->write(std::vector<float>(10, 0.1f), 0.5, kStartNs);
  sink->write(std::vector<float>(10, 0.1f), 1e9, kStartNs);
  // The same bad rate again prints its line again, so each dropped block leaves a trace.
  sink->write(std::vector<float>(10, 0.1f), 1e9, kStartNs + 1000);
  const auto counts = sink->finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] remote: no converter from 0.5 Hz\n"
            "[audio] remote: no converter from 1000000000.0 Hz\n"
            "[audio] remote: no converter from 1000000000.0 Hz\n");
  EXPECT_EQ(counts, (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(TrackSinkTest, TrackDirectoriesAreMadePrivateAndNeverReachedThroughALink) {
  auto sink = make(60, "mic");
  struct stat info {};
  for (const char* path : {"/tracks", "/tracks/mic"}) {
    ASSERT_EQ(::stat((dir_ + path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }
  // The null audio-files argument does no harm here, because no samples are written and no
  // converter is needed.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<TrackSink>>(
      TrackSink::make("mic", dir_, 60, events_, nullptr)));  // an existing directory is kept

  // Lies beside dir_, so TearDown does not reach it and the test removes it at the end.
  const std::string outside = dir_ + "-outside";
  fs::create_directory(outside);
  fs::create_directory(dir_ + "/linked");
  fs::create_directory_symlink(outside, dir_ + "/linked/tracks");
  fs::create_directory(dir_ + "/deeper");
  fs::create_directory(dir_ + "/deeper/tracks");
  fs::create_directory_symlink(outside, dir_ + "/deeper/tracks/remote");
  fs::create_directory(dir_ + "/plain");
  std::ofstream(dir_ + "/plain/tracks") << "a file";
  // Three obstacles in turn: tracks is itself a link, the track's own directory is a link, and
  // tracks is a plain file. Each must be refused with a message.
  for (const char* capture : {"/linked", "/deeper", "/plain"}) {
    auto made = TrackSink::make("remote", dir_ + capture, 60, events_, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::string>(made)) << capture;
    EXPECT_TRUE(std::get<std::string>(made).starts_with("cannot create track directory"))
        << std::get<std::string>(made);
  }
  // The links lead here, so anything inside would mean that one of them had been followed.
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

}  // namespace
}  // namespace qmaudio
