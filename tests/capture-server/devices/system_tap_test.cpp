// The system tap over the simulated hardware layer: interleaving a cycle, the global tap
// that leaves processes out, start failures, exclusion updates, liveness and death
// notices, and the version gate.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/devices/system_tap.h"
#include "tests/capture-server/support/eventually.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedProcess;
using platform::SimulatedTapBehaviour;

AudioBuffer buffer(std::vector<float>& samples, std::uint32_t channels) {
  return AudioBuffer{channels, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
}

TEST(SystemTapInterleave, Cycles) {
  std::vector<float> left(512, 0.5f), right(512, -0.5f), shortRight(100, -0.5f);
  const AudioBuffer both[] = {buffer(left, 1), buffer(right, 1)};
  auto out = CoreAudioSystemTap::interleave(both, 2, true);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1024u);
  EXPECT_EQ((*out)[0], 0.5f);
  EXPECT_EQ((*out)[1], -0.5f);
  EXPECT_EQ((*out)[1023], -0.5f);

  const AudioBuffer shorter[] = {buffer(left, 1), buffer(shortRight, 1)};
  out = CoreAudioSystemTap::interleave(shorter, 2, true);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[2 * 99 + 1], -0.5f);
  EXPECT_EQ((*out)[2 * 100 + 1], 0.0f);  // the missing right-channel values stay silent
  EXPECT_EQ((*out)[2 * 511], 0.5f);

  std::vector<float> frames{1, 2, 3, 4, 5};  // two whole stereo frames and a stray value
  const AudioBuffer interleaved[] = {buffer(frames, 2)};
  EXPECT_EQ(CoreAudioSystemTap::interleave(interleaved, 2, false), (std::vector<float>{1, 2, 3, 4}));
  std::vector<float> one{1};
  const AudioBuffer partial[] = {buffer(one, 2)};
  EXPECT_EQ(CoreAudioSystemTap::interleave(partial, 2, false), std::nullopt);
  EXPECT_EQ(CoreAudioSystemTap::interleave({}, 2, false), std::nullopt);
}

class SystemTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<SimulatedProcess> processes(2);
    processes[0] = {200, 2000, "com.example.player", true, false, 1000.0, 0.25};
    processes[1] = {201, 2001, "app.own", true, false, 3000.0, 0.25};
    hardware_->set_processes(processes);
  }
  SystemTapIO::Deliver collect() {
    return [state = state_](std::vector<float> samples, int channels, double rate, std::uint64_t) {
      std::lock_guard guard(state->lock);
      state->samples.insert(state->samples.end(), samples.begin(), samples.end());
      state->channels = channels;
      state->rate = rate;
    };
  }

  // The cycles reach the tap's IO queue after the clock has moved; waits for them.
  bool collected(std::size_t samples) {
    return testing::eventually([&] {
      std::lock_guard guard(lock_);
      return samples_.size() >= samples;
    });
  }

  std::shared_ptr<platform::ManualTimeSource> clock_ = std::make_shared<platform::ManualTimeSource>(1000000000000);
  std::shared_ptr<platform::SimulatedAudioHardware> hardware_ =
      std::make_shared<platform::SimulatedAudioHardware>(clock_);
  std::shared_ptr<CoreAudioSystemTap> tap_ = std::make_shared<CoreAudioSystemTap>(hardware_, clock_);
  // What the cycles delivered. The tap hands cycles to its IO queue, and one already queued
  // may still run after the tap stops, as the fixture is torn down: the delivery keeps this alive.
  struct Delivered {
    std::mutex lock;
    std::vector<float> samples;
    int channels = 0;
    double rate = 0;
  };
  std::shared_ptr<Delivered> state_ = std::make_shared<Delivered>();
  std::mutex& lock_ = state_->lock;
  std::vector<float>& samples_ = state_->samples;
  int& channels_ = state_->channels;
  double& rate_ = state_->rate;
};

TEST_F(SystemTapTest, AGlobalStereoTapLeavingOutTheGivenProcesses) {
  EXPECT_EQ(tap_->alive(), std::nullopt);  // nothing started
  ASSERT_EQ(tap_->start({201}, collect()), std::nullopt);
  const auto taps = hardware_->taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_TRUE(taps[0].description.exclusive);
  EXPECT_FALSE(taps[0].description.mono);
  EXPECT_TRUE(taps[0].description.isPrivate);
  EXPECT_EQ(taps[0].description.processes, std::vector<AudioObjectID>{201});
  EXPECT_EQ(taps[0].description.name, "Quillmarsh system sound");
  const JsonObject aggregate = hardware_->aggregates().at(0);
  EXPECT_EQ(aggregate.at("name"), JsonValue("Quillmarsh system sound"));
  EXPECT_EQ(aggregate.at("uid").as_string()->rfind("app.quillmarsh.audio.tap.", 0), 0u);

  clock_->advance(100ms);
  clock_->settle();
  ASSERT_TRUE(collected(2 * 4800));
  {
    std::lock_guard guard(lock_);
    EXPECT_EQ(channels_, 2);
    EXPECT_EQ(rate_, 48000.0);
    ASSERT_GE(samples_.size(), 2u * 4800);
    // Only the 1 kHz player is heard: frame 12 of a 1 kHz sine at 48 kHz is its quarter period.
    EXPECT_NEAR(samples_[2 * 12], 0.25f, 1e-4);
    EXPECT_EQ(samples_[2 * 12], samples_[2 * 12 + 1]);
  }

  EXPECT_TRUE(tap_->update({200, 201}));
  EXPECT_EQ(hardware_->taps().at(0).description.processes, (std::vector<AudioObjectID>{200, 201}));
  SimulatedTapBehaviour refusing;
  refusing.describeStatus = kAudioHardwareIllegalOperationError;
  hardware_->set_tap_behaviour(refusing);
  EXPECT_FALSE(tap_->update({201}));
  EXPECT_EQ(hardware_->taps().at(0).description.processes, (std::vector<AudioObjectID>{200, 201}));

  tap_->stop();
  EXPECT_EQ(tap_->alive(), std::nullopt);
  EXPECT_TRUE(hardware_->taps().empty());
  EXPECT_TRUE(hardware_->aggregates().empty());
  EXPECT_FALSE(tap_->update({201}));
}

TEST_F(SystemTapTest, LivenessReadingsAndDeathNotices) {
  std::atomic<int> notices{0};
  tap_->setOnDied([&] { ++notices; });
  ASSERT_EQ(tap_->start({}, collect()), std::nullopt);
  EXPECT_EQ(tap_->alive(), true);
  hardware_->script_aggregate_alive({false, std::nullopt, true});
  EXPECT_EQ(tap_->alive(), false);
  EXPECT_EQ(tap_->alive(), std::nullopt);
  EXPECT_EQ(tap_->alive(), true);
  hardware_->announce_aggregate_death();
  clock_->settle();
  ASSERT_TRUE(testing::eventually([&] { return notices == 1; }));
  tap_->stop();
  hardware_->announce_aggregate_death();  // nothing listens any more
  EXPECT_EQ(notices, 1);
}

TEST_F(SystemTapTest, StartFailuresLeaveNothingBehind) {
  const struct {
    const char* name;
    SimulatedTapBehaviour behaviour;
    std::string error;
  } cases[] = {
      {"tap refused", {kAudioHardwareIllegalOperationError}, "AudioHardwareCreateProcessTap: nope"},
      {"aggregate refused", {noErr, kAudioHardwareUnspecifiedError}, "AudioHardwareCreateAggregateDevice: what"},
      {"16-bit integers", {noErr, noErr, noErr, {false, 16}}, "unexpected tap format lpcm 16-bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hardware_->set_tap_behaviour(c.behaviour);
    auto error = tap_->start({}, collect());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, c.error);
    EXPECT_TRUE(hardware_->taps().empty());
    EXPECT_TRUE(hardware_->aggregates().empty());
    EXPECT_EQ(tap_->alive(), std::nullopt);
  }
}

TEST_F(SystemTapTest, AnUnreadableAggregateRateFallsBackToTheTapFormat) {
  SimulatedTapBehaviour behaviour;
  behaviour.rate = 44100;
  behaviour.aggregateRate = std::nullopt;
  hardware_->set_tap_behaviour(behaviour);
  ASSERT_EQ(tap_->start({}, collect()), std::nullopt);
  clock_->advance(50ms);
  clock_->settle();
  ASSERT_TRUE(collected(2 * 480));  // a cycle at least
  std::lock_guard guard(lock_);
  EXPECT_EQ(rate_, 44100.0);
}

TEST(SystemTapGate, VersionsBelow14Point2GetTheStandIn) {
  auto hardware = std::make_shared<platform::SimulatedAudioHardware>();
  const struct {
    OSVersion os;
    bool real;
  } cases[] = {{{14, 2, 0}, true}, {{15, 0, 0}, true}, {{14, 1, 9}, false}, {{6, 8, 0}, false}};
  for (const auto& c : cases) {
    auto tap = makeSystemTap(c.os, hardware);
    EXPECT_EQ(dynamic_cast<CoreAudioSystemTap*>(tap.get()) != nullptr, c.real) << c.os.text();
  }
  UnavailableSystemTap unavailable;
  auto error = unavailable.start({}, [](std::vector<float>, int, double, std::uint64_t) {});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "system sound needs macOS 14.2 or later");
  EXPECT_EQ(unavailable.alive(), std::nullopt);
  EXPECT_FALSE(unavailable.update({1}));
}

}  // namespace
}  // namespace qmaudio
