// The system-sound recorder over the simulated hardware layer's global tap: the product's
// own processes left out at start and as they come, refused exclusion changes retried,
// death checks, silence cover, and the stand-in tap of older systems.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/platform/simulated/simulated_process_lister.h"
#include "capture-server/src/capture/capture_permissions.h"
#include "capture-server/src/video/system_sound_recorder.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedProcess;

constexpr std::uint64_t kStart = 1'000'000'000'000;
constexpr std::int32_t kRoot = 5000;

using testing::eventually;

SimulatedProcess process(AudioObjectID id, std::int32_t pid, std::int32_t ppid, bool playing) {
  SimulatedProcess made{id, pid, "app." + std::to_string(pid), playing, false, 1000.0, 0.25};
  made.ppid = ppid;
  return made;
}

class SystemSoundRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root has no audio object; its child plays, and so does a stranger.
    hardware_->set_processes({process(301, kRoot + 1, kRoot, true), process(302, 7000, 1, true)});
  }

  std::shared_ptr<SystemSoundRecorder> make(std::shared_ptr<SystemTapIO> tap = nullptr) {
    SystemSoundRecorder::Services services;
    services.root = kRoot;
    services.provider = std::make_shared<CoreAudioProcesses>(hardware_, true);
    services.lister = std::make_shared<platform::SimulatedProcessLister>(hardware_);
    services.tap = tap ? tap : std::make_shared<CoreAudioSystemTap>(hardware_, clock_);
    services.hardware = hardware_;
    services.converters = platform::make_ffmpeg_audio_files();
    services.time = clock_;
    services.permissions = &permissions_;
    stats_ = std::make_shared<SourceStats>("system", "system", "system.wav");
    return std::make_shared<SystemSoundRecorder>(stats_, dir_.file("system.wav"), services);
  }
  std::string state() {
    std::lock_guard guard(stats_->lock);
    return stats_->state;
  }
  JsonValue info(const std::string& key) {
    std::lock_guard guard(stats_->lock);
    auto found = stats_->info.find(key);
    return found == stats_->info.end() ? JsonValue() : found->second;
  }
  // Moves the clock and waits until every cycle it produced reached the sink.
  void advance(SystemSoundRecorder& recorder, std::chrono::nanoseconds by) {
    const std::int64_t before = recorder.monitor()->readiness().deliveredCount;
    clock_->advance(by);
    clock_->settle();
    const std::int64_t cycles = by / 10ms;  // 480 frames at 48 kHz
    ASSERT_TRUE(eventually([&] { return recorder.monitor()->readiness().deliveredCount >= before + cycles; }));
  }

  testing::ScratchDir dir_;
  std::shared_ptr<platform::ManualTimeSource> clock_ = std::make_shared<platform::ManualTimeSource>(kStart);
  std::shared_ptr<platform::SimulatedAudioHardware> hardware_ =
      std::make_shared<platform::SimulatedAudioHardware>(clock_);
  CapturePermissions permissions_;
  std::shared_ptr<SourceStats> stats_;
};

TEST_F(SystemSoundRecorderTest, OwnProcessesAreLeftOutAtStartAndAsTheyCome) {
  auto recorder = make();
  recorder->open();
  ASSERT_TRUE(eventually([&] { return state() != "opening"; }));
  EXPECT_EQ(state(), "monitoring");
  EXPECT_EQ(recorder->excluded(), std::vector<AudioObjectID>{301});
  EXPECT_EQ(hardware_->taps().at(0).description.processes, std::vector<AudioObjectID>{301});
  EXPECT_TRUE(hardware_->taps().at(0).description.exclusive);
  EXPECT_EQ(info("excludedProcesses"),
            JsonValue(JsonArray{JsonObject{{"pid", std::int64_t{kRoot + 1}}, {"bundleId", "app.5001"}}}));

  // A grandchild appears while the tap refuses changes: flagged, kept, and asked again
  // at the next poll although nothing else changed.
  platform::SimulatedTapBehaviour refusing;
  refusing.describeStatus = kAudioHardwareIllegalOperationError;
  hardware_->set_tap_behaviour(refusing);
  hardware_->set_processes(
      {process(301, kRoot + 1, kRoot, true), process(302, 7000, 1, true), process(303, kRoot + 2, kRoot + 1, true)});
  ASSERT_TRUE(eventually([&] { return info("exclusionUpdateFailed") == JsonValue(true); }));
  EXPECT_EQ(recorder->excluded(), std::vector<AudioObjectID>{301});
  const int writes = hardware_->taps().at(0).descriptionWrites;
  EXPECT_EQ(writes, 0);

  hardware_->set_tap_behaviour(platform::SimulatedTapBehaviour{});
  clock_->advance(1s);
  clock_->settle();
  EXPECT_EQ(recorder->excluded(), (std::vector<AudioObjectID>{301, 303}));
  EXPECT_EQ(info("exclusionUpdateFailed"), JsonValue(false));
  EXPECT_EQ(hardware_->taps().at(0).description.processes, (std::vector<AudioObjectID>{301, 303}));
  recorder->stop(5);
  EXPECT_EQ(state(), "stopped");
  EXPECT_TRUE(hardware_->taps().empty());
}

TEST_F(SystemSoundRecorderTest, SilenceBeforeAndAfterMakesTheFileSpanTheSegment) {
  auto recorder = make();
  recorder->open();
  ASSERT_TRUE(eventually([&] { return state() != "opening"; }));
  // A segment armed and cut before any sound has no frames: marked, not failed.
  recorder->beginWriting(kStart);
  recorder->cut(5, "empty-next.wav");
  {
    std::lock_guard guard(stats_->lock);
    EXPECT_EQ(stats_->segmentReason, "no_samples");
    EXPECT_EQ(stats_->reason, std::nullopt);
    stats_->rollSegment("system-2.wav");
  }
  std::filesystem::remove(dir_.file("system.wav"));

  // The tap delivers from kStart on; the segment runs from 1 s before to 3 s after.
  auto second = make();
  second->open();
  ASSERT_TRUE(eventually([&] { return state() != "opening"; }));
  second->beginWriting(kStart - 1'000'000'000);
  advance(*second, 1s);
  second->willEnd(kStart + 3'000'000'000);
  second->cut(5, "system-2.wav");
  second->stop(5);
  recorder->stop(5);
  auto wav = testing::read_wav(dir_.file("system.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->frames(), 4u * 48000);
  EXPECT_EQ(wav->sample16(0), 0);
  EXPECT_NE(wav->sample16(2 * (48000 + 12)), 0);  // the stranger's tone
  std::lock_guard guard(stats_->lock);
  EXPECT_EQ(stats_->silenceFrames, 3 * 48000);
  EXPECT_EQ(stats_->endNs, kStart + 3'000'000'000);
}

TEST_F(SystemSoundRecorderTest, DeathChecks) {
  auto recorder = make();
  recorder->open();
  ASSERT_TRUE(eventually([&] { return state() != "opening"; }));
  recorder->beginWriting(kStart);
  advance(*recorder, 200ms);

  // A notice answered by "alive" clears the suspicion.
  hardware_->script_aggregate_alive({true});
  hardware_->announce_aggregate_death();
  ASSERT_TRUE(eventually([&] { return hardware_->scripted_alive_readings_left() == 0; }));
  advance(*recorder, 3s);  // any further reading would be due by now
  EXPECT_EQ(state(), "recording");

  // Two readings of "gone", 1 s apart: the file ends at the notice.
  const std::uint64_t noticeNs = clock_->now_ns();
  hardware_->script_aggregate_alive({false, false});
  hardware_->announce_aggregate_death(true);
  ASSERT_TRUE(eventually([&] { return hardware_->scripted_alive_readings_left() == 1; }));
  hardware_->announce_aggregate_death();  // ignored while the check runs
  clock_->advance(1s);
  clock_->settle();
  ASSERT_TRUE(eventually([&] { return state() == "failed"; }));
  EXPECT_EQ(stats_->reason, "tap_died");
  EXPECT_TRUE(hardware_->aggregates().empty());
  recorder->cut(5, "next.wav");
  recorder->stop(5);
  EXPECT_EQ(stats_->reason, "tap_died");
  auto wav = testing::read_wav(dir_.file("system.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(static_cast<std::uint64_t>(wav->frames()), (noticeNs - kStart) * 48000 / 1'000'000'000);
}

TEST_F(SystemSoundRecorderTest, OlderSystemsFailAtOpen) {
  auto recorder = make(makeSystemTap(OSVersion{6, 8, 0}, hardware_, clock_));
  recorder->open();
  ASSERT_TRUE(eventually([&] { return state() != "opening"; }));
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(stats_->reason, "tap_failed");
  EXPECT_EQ(info("detail"), JsonValue(JsonObject{{"error", "system sound needs macOS 14.2 or later"}}));
  EXPECT_TRUE(permissions_.refused());
  recorder->beginWriting(kStart);
  recorder->stop(5);
  EXPECT_EQ(stats_->reason, "tap_failed");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("system.wav")));
}

}  // namespace
}  // namespace qmaudio
