// The microphone strategy over the simulated hardware layer, on a clock the test moves:
// permission prompts and withdrawals, device choice, following the default input,
// coalesced notifications, restarts on changes and stalls with their back-off.

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "capture-server/src/capture/microphone_strategy.h"
#include "capture-server/src/os/dispatch.h"
#include "tests/capture-server/support/strategy_harness.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedDevice;

// A permission whose state the test sets and whose prompt is answered, when an answer is
// given, from another thread as the system does.
class ScriptedMicAuthorization final : public MicAuthorization {
 public:
  // Without an answer the prompt stays open: request is counted and the callback is dropped.
  explicit ScriptedMicAuthorization(std::string word, std::optional<bool> answer = std::nullopt)
      : word_(std::move(word)), answer_(answer) {}
  std::string status() const override {
    // The strategy may ask from another thread while the test calls set.
    std::lock_guard guard(lock_);
    return word_;
  }
  void request(std::function<void(bool)> answer) override {
    std::lock_guard guard(lock_);
    ++requests;
    // The callback is queued and not called here, because lock_ is held: a callback that asked for
    // status would deadlock on the mutex. The answer does not change word_, so after a granted
    // prompt the status still reads as the test set it.
    if (answer_) global_queue().async([answer = std::move(answer), granted = *answer_] { answer(granted); });
  }
  void set(std::string word) {
    std::lock_guard guard(lock_);
    word_ = std::move(word);
  }
  int requests = 0;

 private:
  mutable std::mutex lock_;
  std::string word_;
  std::optional<bool> answer_;
};

// The name and, unless given, the rate follow from the arguments, so calling this twice with the
// same id and uid describes the same device. Tests use that to list a device again.
SimulatedDevice device(AudioObjectID id, const std::string& uid, double rate = 48000) {
  return SimulatedDevice(id, {1}, uid, uid + " mic", four_char_code("bltn"), rate);
}

class MicrophoneStrategyTest : public testing::StrategyHarness {
 protected:
  std::shared_ptr<MicrophoneStrategy> start(std::optional<std::string> uid = std::nullopt,
                                            std::string word = "granted", std::optional<bool> answer = std::nullopt) {
    // Each start gets a new permission and a new sink, so requests counts from zero, while the
    // hardware, the clock and the event log are kept from earlier in the test.
    auth_ = std::make_shared<ScriptedMicAuthorization>(std::move(word), answer);
    sink_ = make_sink("mic");
    auto strategy = std::make_shared<MicrophoneStrategy>(std::move(uid), std::make_shared<CoreAudioInputs>(hardware_),
                                                         auth_, std::make_shared<HALInput>(hardware_), hardware_,
                                                         clock_);
    // Start reports no error even without a device or with permission denied; such trouble shows
    // up as an event instead.
    EXPECT_FALSE(strategy->start(sink_, events_));
    return strategy;
  }
  // The JSON the events carry for a device as the hardware lists it.
  JsonObject json_of(AudioObjectID id) const {
    for (const InputDevice& listed : CoreAudioInputs(hardware_).inputs())
      if (listed.id == id) return listed.json();
    // An id that is not listed gives an empty object.
    return {};
  }
  // One block of audio from the device, 10 ms after the previous moment, waited for
  // until the sink has taken it.
  void deliver_block(AudioObjectID id) {
    // The clock moves first so that the block carries a later time than the one before; the loop
    // below notices its arrival only by a change in lastFrameNs.
    advance(10ms);
    const std::uint64_t before = sink_->lastFrameNs();
    // 480 samples are 10 ms at 48000, so this suits devices with the default rate of device().
    hardware_->deliver(id, {std::vector<float>(480, 0.1f)}, {now(), kAudioTimeStampHostTimeValid});
    // The sink takes the block on real time, not on the clock the test moves, so the limit uses
    // the steady clock.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sink_->lastFrameNs() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }

  std::shared_ptr<ScriptedMicAuthorization> auth_;
  std::shared_ptr<TrackSink> sink_;
};

// The waits before the attempts are 3, 10, 30 and 60 s, and 60 s from then on: from 100 s they
// fall at 103, 113, 143, 203 and 263.
TEST(StallTrackerTest, RestartsAfterThreeSecondsThenBacksOffUntilAudioFlows) {
  constexpr std::uint64_t s = 1000000000;
  StallTracker tracker{100 * s, 0, 0};
  struct Tick {
    std::uint64_t now, lastFrame;
    std::optional<int> attempt;
  };
  const Tick ticks[] = {
      {102 * s, 0, std::nullopt},       {103 * s, 0, 1},           {112 * s, 0, std::nullopt},
      {113 * s, 0, 2},                  {142 * s, 0, std::nullopt}, {143 * s, 0, 3},
      {202 * s, 0, std::nullopt},       {203 * s, 0, 4},           {263 * s, 0, 5},
      // Audio arrived at 270 s: the next tick inside three seconds forgets the back-off.
      {271 * s, 270 * s, std::nullopt}, {273 * s, 270 * s, 1},     {274 * s, 270 * s, std::nullopt},
  };
  // One tracker takes all the ticks, so each row depends on those before it and they cannot be
  // reordered.
  for (const Tick& tick : ticks) EXPECT_EQ(tracker.tick(tick.now, tick.lastFrame), tick.attempt) << tick.now / s;
  // Audio older than the last reset does not count as flowing.
  StallTracker reopened{300 * s, 4, 0};
  // The frame from 290 s is older than the reset at 300 s, so the four attempts are kept and the
  // back-off goes on from there.
  EXPECT_EQ(reopened.tick(301 * s, 290 * s), std::nullopt);
  EXPECT_EQ(reopened.attempts, 4);
}

TEST_F(MicrophoneStrategyTest, NoDefaultInputInterruptsUntilOneIsPluggedIn) {
  auto strategy = start();
  EXPECT_EQ(types(), (std::vector<std::string>{"track_interrupted"}));
  EXPECT_EQ(of("track_interrupted")[0], (JsonObject{{"track", "mic"}, {"reason", "device_unavailable"}}));
  advance(2s);
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  // Hardware notifications are acted on 300 ms later, so the two changes above end in one check
  // that already sees the device and the default.
  advance(300ms);
  EXPECT_EQ(types(), (std::vector<std::string>{"track_interrupted", "default_input_changed", "track_resumed"}));
  EXPECT_EQ(of("default_input_changed")[0], (JsonObject{{"device", json_of(2)}}));
  JsonObject resumed = of("track_resumed")[0];
  // The gap runs from the interruption at the start: 2 s plus the 300 ms delay. It is compared
  // with a tolerance and then removed, so that the rest can be compared exactly.
  EXPECT_NEAR(*resumed["gapS"].as_double(), 2.3, 1e-9);
  resumed.erase("gapS");
  EXPECT_EQ(resumed,
            (JsonObject{{"track", "mic"}, {"reason", "device_changed"}, {"device", json_of(2)}, {"captureRate", 48000.0}}));
  EXPECT_EQ(hardware_->running_procs(2), 1);
  strategy->stop();
  EXPECT_EQ(hardware_->running_procs(2), 0);
  EXPECT_EQ(of("track_stopped"), (std::vector<JsonObject>{{{"track", "mic"}}}));
}

TEST_F(MicrophoneStrategyTest, RequestedDeviceIsKeptWhenTheDefaultChanges) {
  // The default has another rate than the requested device, so opening the wrong one would show in
  // captureRate as well.
  hardware_->set_devices({device(2, "desk"), device(3, "usb", 44100)});
  hardware_->set_default_input(3);
  auto strategy = start("desk");
  EXPECT_EQ(of("track_started"), (std::vector<JsonObject>{{{"track", "mic"},
                                                            {"reason", "start"},
                                                            {"device", json_of(2)},
                                                            {"captureRate", 48000.0}}}));
  hardware_->set_default_input(2);
  advance(1s);
  // The new default is still logged, but there is no second track_started: a strategy with a
  // requested uid does not follow it.
  EXPECT_EQ(types(), (std::vector<std::string>{"track_started", "default_input_changed"}));
  EXPECT_EQ(hardware_->running_procs(2), 1);
  EXPECT_EQ(hardware_->running_procs(3), 0);
  strategy->stop();
}

TEST_F(MicrophoneStrategyTest, RateChangeRestartsTheDeviceWithoutInterruption) {
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  auto strategy = start();
  hardware_->set_nominal_rate(2, 44100);
  // One millisecond short of the delay nothing may have happened yet; the next one triggers the
  // check.
  advance(299ms);
  EXPECT_EQ(types(), (std::vector<std::string>{"track_started"}));
  advance(1ms);
  EXPECT_EQ(types(), (std::vector<std::string>{"track_started", "track_started"}));
  EXPECT_EQ(of("track_started")[1], (JsonObject{{"track", "mic"},
                                                {"reason", "device_changed"},
                                                {"device", json_of(2)},
                                                {"captureRate", 44100.0}}));
  // The old run has to be closed when the device reopens, or two would be counted here.
  EXPECT_EQ(hardware_->running_procs(2), 1);
  strategy->stop();
}

TEST_F(MicrophoneStrategyTest, NotificationsWithinTheDelayMakeOneCheck) {
  hardware_->set_devices({device(2, "desk"), device(3, "usb"), device(4, "dock")});
  hardware_->set_default_input(2);
  auto strategy = start();
  // The three changes fall within 200 ms, before the 300 ms delay has passed once. The check sees
  // only the final default, and device 4 leaves no trace in the events.
  hardware_->set_default_input(3);
  advance(100ms);
  hardware_->set_default_input(4);
  advance(100ms);
  hardware_->set_default_input(3);
  advance(2s);
  EXPECT_EQ(of("default_input_changed"), (std::vector<JsonObject>{{{"device", json_of(3)}}}));
  ASSERT_EQ(of("track_started").size(), 2u);
  EXPECT_EQ(of("track_started")[1].at("device"), JsonValue(json_of(3)));
  strategy->stop();
}

TEST_F(MicrophoneStrategyTest, SilentDeviceIsRestartedWithBackoffUntilAudioFlows) {
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  const std::uint64_t t0 = now();
  auto strategy = start();
  std::vector<std::uint64_t> seconds;
  // 170 s take in the fifth restart at 163 s and end before a sixth, which would be due 60 s later
  // at 223 s.
  for (int step = 0; step < 170; ++step) {
    advance(1s);
    // The length of seconds doubles as the count of restarts seen, so a step adds an entry only
    // when a new one appeared.
    if (of("mic_stall_restart").size() > seconds.size()) seconds.push_back((now() - t0) / 1000000000);
  }
  EXPECT_EQ(seconds, (std::vector<std::uint64_t>{3, 13, 43, 103, 163}));
  const auto restarts = of("mic_stall_restart");
  for (std::size_t k = 0; k < restarts.size(); ++k)
    EXPECT_EQ(restarts[k], (JsonObject{{"track", "mic"}, {"attempt", static_cast<int>(k + 1)}}));
  // Every restart reopened the device; the track never counted as interrupted.
  EXPECT_EQ(of("track_started").size(), 6u);
  EXPECT_EQ(of("track_started")[5].at("reason"), JsonValue("stall_restart"));
  EXPECT_TRUE(of("track_interrupted").empty());

  // One block of audio (10 ms past a tick): the next stall starts over at attempt 1, at
  // the first tick three seconds after it.
  deliver_block(2);
  // The block came at 170.01 s, so this ends on the tick at 173 s, only 2.99 s after it. The tick
  // at 174 s is the first past three seconds, and without the reset nothing would be due before
  // 223 s.
  advance(2990ms);
  EXPECT_EQ(of("mic_stall_restart").size(), 5u);
  advance(1s);
  ASSERT_EQ(of("mic_stall_restart").size(), 6u);
  EXPECT_EQ(of("mic_stall_restart")[5].at("attempt"), JsonValue(1));
  strategy->stop();
}

TEST_F(MicrophoneStrategyTest, FailedRestartAfterAStallWaitsForANotification) {
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  auto strategy = start();
  advance(1500ms);
  // The same id and uid, but starting it now fails; the running input is not touched until the
  // stall closes and reopens it.
  auto refusing = device(2, "desk");
  refusing.start_status = kAudioHardwareIllegalOperationError;
  hardware_->set_devices({refusing});  // its check finds the same device running: nothing
  advance(1500ms);
  EXPECT_EQ(types(), (std::vector<std::string>{"track_started", "mic_stall_restart", "track_interrupted"}));
  EXPECT_EQ(of("track_interrupted")[0], (JsonObject{{"track", "mic"}, {"reason", "start_failed"}}));
  advance(100s);
  // Once a restart has failed the stall timer stops trying: 100 s without audio add no attempt.
  EXPECT_EQ(of("mic_stall_restart").size(), 1u);
  // A notification that finds the device still refusing adds no second interruption.
  hardware_->set_alive(2, true);
  advance(1s);
  EXPECT_EQ(of("track_interrupted").size(), 1u);
  hardware_->set_devices({device(2, "desk")});
  advance(300ms);
  ASSERT_EQ(of("track_resumed").size(), 1u);
  EXPECT_EQ(of("track_resumed")[0].at("reason"), JsonValue("device_changed"));
  // Interrupted at 3 s, then 100 s, 1 s and the 300 ms delay pass before the device opens again:
  // 101.3 s.
  EXPECT_NEAR(*of("track_resumed")[0].at("gapS").as_double(), 101.3, 1e-9);
  strategy->stop();
}

TEST_F(MicrophoneStrategyTest, PermissionPromptAnswers) {
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  {
    auto refused = start(std::nullopt, "not_determined", false);
    ASSERT_TRUE(wait_for("failed"));
    EXPECT_EQ(auth_->requests, 1);
    refused->stop();
    // After a refused prompt the track has already failed, so neither stop may add a
    // track_stopped.
    refused->stop();
    EXPECT_EQ(types(), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(of("failed")[0], (JsonObject{{"track", "mic"}, {"reason", "microphone_denied"}}));
    // No listener on the device list may stay behind after the track failed.
    EXPECT_EQ(hardware_->listener_count(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), 0);
  }
  // A new log keeps the earlier run out of types() and wait_for. It has to be set before start,
  // which hands events_ to the strategy.
  events_ = std::make_shared<EventLog>();
  {
    auto granted = start(std::nullopt, "not_determined", true);
    // The answer arrives on another thread, so the start has to be waited for.
    ASSERT_TRUE(wait_for("track_started"));
    EXPECT_EQ(hardware_->running_procs(2), 1);
    granted->stop();
  }
  events_ = std::make_shared<EventLog>();
  for (const char* word : {"denied", "restricted"}) {
    auto denied = start(std::nullopt, word);
    denied->stop();
    // A decided permission fails the track without showing a prompt.
    EXPECT_EQ(auth_->requests, 0);
  }
  EXPECT_EQ(types(), (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(MicrophoneStrategyTest, WithdrawnPermissionClosesTheSegmentAndEndsTheTrack) {
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  auto strategy = start();
  // Audio has to reach the sink first, or there would be no open segment to close.
  for (int block = 0; block < 5; ++block) deliver_block(2);
  auth_->set("denied");
  // No notification announces the withdrawal; the strategy notices it as the clock moves on.
  advance(2s);
  // The order matters to readers of the log: the segment is complete before the reason and the end
  // of the track are told.
  EXPECT_EQ(types(), (std::vector<std::string>{"track_started", "segment_closed", "permission_revoked", "track_stopped"}));
  EXPECT_EQ(of("permission_revoked")[0], (JsonObject{{"kind", "microphone"}}));
  EXPECT_EQ(of("track_stopped")[0], (JsonObject{{"track", "mic"}, {"reason", "permission_revoked"}}));
  EXPECT_EQ(hardware_->running_procs(2), 0);
  advance(10s);
  strategy->stop();
  // The track has already ended, so the later stop adds nothing.
  EXPECT_EQ(types().size(), 4u);
}

TEST_F(MicrophoneStrategyTest, StopsThatMeetAppendOneTrackStopped) {
  hardware_->set_devices({device(2, "desk")});
  hardware_->set_default_input(2);
  auto strategy = start();
  std::thread route([&] { strategy->stop(); });
  std::thread shutdown([&] { strategy->stop(); });
  route.join();
  shutdown.join();
  strategy->stop();
  // No audio was delivered, so there is no segment_closed, and three stops leave one
  // track_stopped.
  EXPECT_EQ(types(), (std::vector<std::string>{"track_started", "track_stopped"}));
  EXPECT_EQ(hardware_->listener_count(2, kAudioDevicePropertyNominalSampleRate), 0);
  EXPECT_EQ(hardware_->listener_count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 0);
  // Timers are gone too: time passing appends nothing.
  advance(10s);
  EXPECT_EQ(types().size(), 2u);
}

}  // namespace
}  // namespace qmaudio
