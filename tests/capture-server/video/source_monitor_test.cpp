/*
 * Feeds SourceMonitor invented host times and reads back its JSON view, so readiness, frame rate
 * and sound levels are checked without waiting on a real clock. A monitor learns about its source
 * through opened() and delivered(), while pictures and samples reach it through the shared
 * LatestFrame and LevelMeter objects given to its constructor. The view is then computed for
 * whatever time the test passes to json(). One read has a side effect: the clip flag of a level is
 * cleared by it.
 */
#include "capture-server/src/video/source_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture-server/src/json/json_writer.h"

namespace qmaudio {
namespace {

// Times are in nanoseconds, so this factor turns the milliseconds of the tables into host time.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 5'000'000'000;  // some host time

enum class Kind { camera, screen, microphone, system };

// The settings each kind of source builds its monitor with.
std::shared_ptr<SourceMonitor> monitorFor(Kind kind) {
  // Stays null for camera and screen, which is why their view has no "levels" entry at all.
  std::shared_ptr<LevelMeter> levels;
  if (kind == Kind::microphone) levels = std::make_shared<LevelMeter>(1, 48000, 0.05);
  if (kind == Kind::system) levels = std::make_shared<LevelMeter>(2, 48000, 0.05);
  // The null first argument means no frame holder, so "hasFrame" is left out as well. Of the two
  // flags at the end, the first goes with being ready on a single frame and the second with being
  // ready once opened.
  return std::make_shared<SourceMonitor>(nullptr, levels, SourceMonitor::kHoldNs, SourceMonitor::kGapNs,
                                         kind == Kind::screen, kind == Kind::system);
}

bool ready(SourceMonitor& monitor, std::uint64_t nowNs) { return *monitor.json(nowNs).at("ready").as_bool(); }

// Pins both limits from each side. A run must last 0.5 s, so deliveries up to 499 ms fall short
// and 500 ms is enough. A pause of 250 ms keeps the run, but 300 ms starts it anew: with
// deliveries at 0, 300 and 600 the run seen at 600 is 0 ms long.
TEST(SourceMonitor, ReadinessByKind) {
  const struct {
    const char* name;
    Kind kind;
    bool opened;
    std::vector<std::uint64_t> deliveriesMs;  // after kT0
    // Also counted from kT0. The pause since the last delivery obeys the same limit: 750 - 500 =
    // 250 is live, 751 - 500 = 251 is not.
    std::uint64_t viewMs;
    bool ready;
  } cases[] = {
      {"screen after its first frame", Kind::screen, false, {0}, 0, true},
      {"screen before any frame", Kind::screen, true, {}, 10, false},
      {"camera after one frame", Kind::camera, false, {0}, 0, false},
      {"camera after 0.5 s of frames 0.2 s apart", Kind::camera, false, {0, 200, 400, 500}, 500, true},
      {"camera short of 0.5 s", Kind::camera, false, {0, 200, 400, 499}, 499, false},
      {"camera whose run broke on a 0.3 s gap", Kind::camera, false, {0, 300, 600}, 600, false},
      {"camera silent for 0.25 s still live", Kind::camera, false, {0, 250, 500}, 750, true},
      {"camera silent for more than 0.25 s", Kind::camera, false, {0, 250, 500}, 751, false},
      {"microphone like a camera", Kind::microphone, false, {0, 100, 200, 300, 400, 500}, 520, true},
      {"microphone opened is not enough", Kind::microphone, true, {}, 0, false},
      {"system sound once opened", Kind::system, true, {}, 0, true},
      {"system sound delivering but never opened", Kind::system, false, {0, 100, 600}, 600, false},
      // Out-of-order times stay within the run and never move its end back.
      {"camera with a late delivery", Kind::camera, false, {0, 250, 100, 500}, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = monitorFor(c.kind);
    if (c.opened) monitor->opened(kT0);
    // Handed over in the listed order, unsorted, so the late row really passes 250 before 100.
    for (auto ms : c.deliveriesMs) monitor->delivered(kT0 + ms * kMs);
    EXPECT_EQ(ready(*monitor, kT0 + c.viewMs * kMs), c.ready);
    // The JSON view and the readiness snapshot must agree for the same time.
    EXPECT_EQ(monitor->readiness().ready(kT0 + c.viewMs * kMs), c.ready);
    EXPECT_EQ(monitor->readiness().deliveredCount, static_cast<std::int64_t>(c.deliveriesMs.size()));
  }
}

TEST(SourceMonitor, FpsCountsTheDeliveriesOfTheLastSecond) {
  auto monitor = monitorFor(Kind::camera);
  for (int k = 0; k < 90; ++k) monitor->delivered(kT0 + static_cast<std::uint64_t>(k) * 33'333'333);
  // The last delivery is at about 2967 ms and the view at 2977 ms, so the window opens at 1977 ms.
  // Deliveries 60 to 89 fall inside it, which makes 30.
  const std::uint64_t now = kT0 + 89ull * 33'333'333 + 10 * kMs;
  const JsonObject view = monitor->json(now);
  EXPECT_EQ(view.at("fps").as_integer(), 30);
  EXPECT_EQ(view.at("delivered").as_integer(), 90);
  // Two seconds on, the window opens after the last delivery and the rate drops to zero.
  EXPECT_EQ(monitor->json(now + 2'000'000'000).at("fps").as_integer(), 0);
  EXPECT_EQ(view.count("hasFrame"), 0u);
  EXPECT_EQ(view.count("levels"), 0u);
}

// LatestFrame needs an encoder, but the test below looks only at whether a frame is held, so one
// byte stands for the picture.
class OneByteEncoder final : public IImageEncoder {
 public:
  std::vector<std::uint8_t> jpeg(const NV12Image&, int, int, double) override { return {0xFF}; }
};

TEST(SourceMonitor, VideoSourceSaysWhetherItHasAFrame) {
  auto frame = std::make_shared<LatestFrame>(std::make_shared<OneByteEncoder>());
  SourceMonitor monitor(frame, nullptr, SourceMonitor::kHoldNs, SourceMonitor::kGapNs, false, false);
  EXPECT_EQ(*monitor.json(kT0).at("hasFrame").as_bool(), false);
  // The monitor shares this holder and looks into it at each view. No delivered() call is made, so
  // the answer depends on the holder alone.
  frame->offer(*NV12Image::allocate(16, 16), kT0);
  EXPECT_EQ(*monitor.json(kT0).at("hasFrame").as_bool(), true);
}

TEST(SourceMonitor, SystemSoundThatNeverDeliveredIsStaleSilence) {
  auto monitor = monitorFor(Kind::system);
  monitor->opened(kT0);
  const JsonObject view = monitor->json(kT0 + 1'000'000'000);
  // With no delivery to count from, the time runs from opened().
  EXPECT_EQ(view.at("soundlessMs").as_integer(), 1000);
  const JsonArray& levels = *view.at("levels").as_array();
  ASSERT_EQ(levels.size(), 2u);
  for (const JsonValue& level : levels) {
    const JsonObject& channel = *level.as_object();
    EXPECT_EQ(channel.at("peakDb").as_double(), -120.0);
    EXPECT_EQ(channel.at("rmsDb").as_double(), -120.0);
    EXPECT_EQ(channel.at("silentMs").as_integer(), 1000);
    EXPECT_EQ(*channel.at("clipped").as_bool(), false);
  }
}

TEST(SourceMonitor, LevelsAndSoundlessTimeOfDeliveredAudio) {
  auto monitor = monitorFor(Kind::system);
  monitor->opened(kT0);
  // 0.1 s of zeros delivered at kT0 + 100 ms, then a full-scale block.
  const std::vector<float> zeros(2 * 4800, 0.0f);
  monitor->delivered(kT0 + 100 * kMs);
  // The arrival time and the samples travel by separate calls, so a test has to make both. The
  // buffer is interleaved: 9600 values are 4800 frames of two channels.
  monitor->levels->feed(zeros.data(), zeros.size(), 4800);
  JsonObject view = monitor->json(kT0 + 200 * kMs);  // not stale: the last delivery is 100 ms old
  // Counts the 100 ms of zeros fed to the meter, not the 200 ms since opening.
  EXPECT_EQ(view.at("soundlessMs").as_integer(), 100);
  EXPECT_EQ(view.at("levels").as_array()->at(0).as_object()->at("silentMs").as_integer(), 100);

  const std::vector<float> loud(2 * 2400, 1.0f);
  monitor->delivered(kT0 + 300 * kMs);
  monitor->levels->feed(loud.data(), loud.size(), 2400);
  view = monitor->json(kT0 + 300 * kMs);
  EXPECT_EQ(view.at("soundlessMs").as_integer(), 0);
  // Refers into `view`, so it is valid only until `view` is assigned again.
  const JsonObject& left = *view.at("levels").as_array()->at(0).as_object();
  EXPECT_EQ(left.at("peakDb").as_double(), 0.0);
  EXPECT_EQ(*left.at("clipped").as_bool(), true);
  EXPECT_EQ(left.at("silentMs").as_integer(), 0);
  // Reading the view cleared the clip flag.
  EXPECT_EQ(*monitor->json(kT0 + 300 * kMs).at("levels").as_array()->at(0).as_object()->at("clipped").as_bool(), false);
}

TEST(SourceMonitor, MicrophoneIsNeverStaleAndHasNoSoundlessTime) {
  auto monitor = monitorFor(Kind::microphone);
  monitor->delivered(kT0);
  const JsonObject view = monitor->json(kT0 + 5'000'000'000);
  EXPECT_EQ(view.count("soundlessMs"), 0u);
  EXPECT_EQ(view.at("levels").as_array()->at(0).as_object()->at("silentMs").as_integer(), 0);
  // One delivery, 5 s old, lies outside the one-second window and makes no run, hence zero fps and
  // not ready. Comparing the whole text also catches an unexpected extra key.
  EXPECT_EQ(write_json(JsonValue(view)).value(),
            R"({"delivered":1,"fps":0,"levels":[{"clipped":false,"peakDb":-120,"rmsDb":-120,"silentMs":0}],)"
            R"("ready":false})");
}

}  // namespace
}  // namespace qmaudio
