// The process-tap strategy over the simulated hardware layer, on a clock the test moves:
// arming at once and after a second of output, waiting, exit and relaunch, in-place
// updates, failed starts, default-output changes, stops, and segments that hold the mix
// of the tapped applications.

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <thread>

#include "capture-server/src/capture/capture_permissions.h"
#include "capture-server/src/capture/process_tap_strategy.h"
#include "capture-server/src/capture/remote_strategies.h"
#include "tests/capture-server/support/strategy_harness.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedProcess;

// Serves both as the bundle id of the simulated processes and as the one in the strategy's match,
// so a process matches unless a test overwrites its bundleId.
const std::string kPlayer = "com.example.player";

// The id is what a tap description lists and the pid is what events report. Tests give the two
// different numbers, so mixing them up shows in a comparison.
SimulatedProcess process(AudioObjectID id, std::int32_t pid, bool playing, double frequency = 440.0) {
  SimulatedProcess made;
  made.id = id;
  made.pid = pid;
  made.bundleId = kPlayer;
  made.runningOutput = playing;
  made.frequency = frequency;
  return made;
}

// Mirrors the ProcessMatch that start() builds, in the form app_waiting reports it. A change to
// one of the two needs the same change to the other.
JsonObject match_json(bool defer) {
  return JsonObject{{"bundleIds", JsonArray{kPlayer}}, {"bundlePrefixes", JsonArray{}}, {"deferUntilIO", defer}};
}

// Power of one frequency in a block of samples (Goertzel).
double power_at(const testing::WavData& wav, double frequency) {
  // Radians per sample at a fixed 16000 Hz, whatever rate the file states: 440 Hz gives about
  // 0.173. Over a one-second block each whole-number frequency completes whole cycles, so one tone
  // hardly leaks into the reading of another.
  const double w = 2.0 * std::numbers::pi * frequency / 16000.0;
  double s1 = 0, s2 = 0;
  for (std::size_t k = 0; k < wav.frames(); ++k) {
    // Two-term recurrence that resonates at w; dividing by 32768 brings samples into -1 to 1.
    const double s = wav.sample16(k) / 32768.0 + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Squared magnitude from the last two states, so the tone's phase does not matter. It is not
  // divided by the length, so only blocks of equal length can be compared.
  return s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
}

// The harness supplies the hardware, clock and event log that start() hands on. Time passes for
// the strategy through advance(), which is why the expected milliseconds can be exact.
class ProcessTapStrategyTest : public testing::StrategyHarness {
 protected:
  // Starts against whatever the simulated hardware holds at that moment, so processes and devices
  // are set up first. A falsy result means no error from the call itself; a tap that cannot be
  // made still returns falsy here and shows up as a "failed" event. The default version is the
  // lowest that the failure text accepts.
  std::shared_ptr<ProcessTapStrategy> start(bool defer, OSVersion os = {14, 2, 0}) {
    sink_ = make_sink("remote");
    auto strategy = std::make_shared<ProcessTapStrategy>(ProcessMatch{{kPlayer}, {}, defer},
                                                         std::make_shared<CoreAudioProcesses>(hardware_, false),
                                                         nullptr, true, hardware_, os, clock_);
    EXPECT_FALSE(strategy->start(sink_, events_));
    return strategy;
  }
  // The event types without the tap's format reports and, unless asked for, the sink's
  // closed segments.
  std::vector<std::string> steps(std::int64_t after = 0, bool withSegments = false) const {
    // Pass an earlier last_seq() as after to see just what one action caused, in the order it was
    // appended.
    std::vector<std::string> listed;
    for (const std::string& type : types_after(after))
      if (type != "tap_format" && (withSegments || type != "segment_closed")) listed.push_back(type);
    return listed;
  }

  // Held by the fixture so a test can finish it once the strategy has stopped. Each start()
  // replaces it.
  std::shared_ptr<TrackSink> sink_;
};

// With nothing to wait for, every duration in tap_armed is zero and the trigger is the initial
// look at the process list.
TEST_F(ProcessTapStrategyTest, PlayingApplicationIsArmedAndTappedAtOnceWithoutDeferral) {
  hardware_->set_processes({process(100, 501, true)});
  auto strategy = start(false);
  // The order is part of the contract: armed first, then the application, then the track.
  EXPECT_EQ(steps(), (std::vector<std::string>{"tap_armed", "app_started", "track_started"}));
  EXPECT_EQ(of("tap_armed")[0], (JsonObject{{"pid", 501},
                                            {"bundleId", kPlayer},
                                            {"runningOutput", true},
                                            {"runningInput", false},
                                            {"trigger", "initial"},
                                            {"deferredMs", 0.0},
                                            {"ioSeenAfterMs", 0.0},
                                            {"settledMs", 0.0},
                                            {"alreadyRunningAtStart", true}}));
  const JsonObject processFields{{"pid", 501}, {"bundleId", kPlayer}, {"runningOutput", true}, {"runningInput", false}};
  EXPECT_EQ(of("app_started")[0], (JsonObject{{"pid", 501}, {"processes", JsonArray{processFields}}}));
  EXPECT_EQ(of("track_started")[0], (JsonObject{{"track", "remote"}, {"strategy", "process-tap"}}));
  EXPECT_EQ(of("tap_format")[0].at("reason"), JsonValue("start"));
  ASSERT_EQ(hardware_->taps().size(), 1u);
  EXPECT_EQ(hardware_->taps()[0].description.processes, (std::vector<AudioObjectID>{100}));
  // Three more seconds of output must add no step, since a running tap is announced once.
  advance(3s);
  EXPECT_EQ(steps().size(), 3u);
  // Stopping must also destroy the tap in the hardware layer, not just end the events.
  strategy->stop();
  EXPECT_TRUE(hardware_->taps().empty());
}

// On the test's clock the run begins at 500 ms and the settle refresh falls at 1550 ms, between
// the advances that end at 1500 and 1600 ms.
TEST_F(ProcessTapStrategyTest, DeferredApplicationIsArmedAfterASecondOfOutput) {
  hardware_->set_processes({process(100, 501, false)});
  auto strategy = start(true);
  JsonObject deferred = of("tap_deferred").at(0);
  EXPECT_EQ(deferred.at("trigger"), JsonValue("initial"));
  EXPECT_EQ(deferred.at("waitingFor"), JsonValue("running_output or running_input"));
  advance(500ms);
  hardware_->set_process_running(100, true, false);  // its IO listener starts the run
  // The run is now exactly 1000 ms old and still not armed, because the refresh that checks it
  // comes 50 ms later.
  advance(1s);
  EXPECT_EQ(steps(), (std::vector<std::string>{"tap_deferred"}));
  advance(100ms);  // the settle refresh, 1.05 s after the run began
  EXPECT_EQ(steps(), (std::vector<std::string>{"tap_deferred", "tap_armed", "app_started", "track_started"}));
  // The figures are taken at the refresh, not at the end of the advance: 500 ms until output was
  // seen plus 1050 ms of output make the 1550 ms deferred.
  EXPECT_EQ(of("tap_armed")[0], (JsonObject{{"pid", 501},
                                            {"bundleId", kPlayer},
                                            {"runningOutput", true},
                                            {"runningInput", false},
                                            {"trigger", "settle"},
                                            {"deferredMs", 1550.0},
                                            {"ioSeenAfterMs", 500.0},
                                            {"settledMs", 1050.0},
                                            {"alreadyRunningAtStart", false}}));
  strategy->stop();
}

// A run shorter than the settle time must not count towards a later one, nor leave a pending
// refresh that arms the tap.
TEST_F(ProcessTapStrategyTest, DeferredRunThatStopsEarlyIsReset) {
  hardware_->set_processes({process(100, 501, false)});
  auto strategy = start(true);
  hardware_->set_process_running(100, true, false);
  advance(400ms);
  hardware_->set_process_running(100, false, false);
  // Passes the 1050 ms mark at which the broken run would have been armed.
  advance(5s);
  EXPECT_EQ(steps(), (std::vector<std::string>{"tap_deferred", "tap_arm_reset"}));
  EXPECT_EQ(of("tap_arm_reset")[0].at("ranForMs"), JsonValue(400.0));
  // The IO listener notices the pause, so the 400 ms is the true length of the run and not the
  // time of some later check.
  EXPECT_EQ(of("tap_arm_reset")[0].at("trigger"), JsonValue("listener"));
  strategy->stop();
}

TEST_F(ProcessTapStrategyTest, WaitsQuietlyWhileNothingMatches) {
  // Playing but with another bundle id: output alone does not make a process a match.
  SimulatedProcess other = process(100, 501, true);
  other.bundleId = "com.example.other";
  hardware_->set_processes({other});
  auto strategy = start(true);
  advance(5s);
  // Uses the unfiltered list, so a stray tap_format would fail too. One app_waiting covers the
  // whole five seconds.
  EXPECT_EQ(types(), (std::vector<std::string>{"app_waiting"}));
  EXPECT_EQ(of("app_waiting")[0], (JsonObject{{"match", match_json(true)}}));
  strategy->stop();
  // The second stop must add nothing. The single track_stopped comes even though no track_started
  // was ever appended.
  strategy->stop();
  EXPECT_EQ(types(), (std::vector<std::string>{"app_waiting", "track_stopped"}));
  EXPECT_EQ(of("track_stopped")[0], (JsonObject{{"track", "remote"}}));
}

// An exit must close the open segment before the interruption is reported, and a relaunch must
// resume the same track, not start a new one.
TEST_F(ProcessTapStrategyTest, ExitClosesTheSegmentAndRelaunchResumes) {
  hardware_->set_processes({process(100, 501, true)});
  auto strategy = start(false);
  advance(1500ms);
  // The event may arrive after advance() returns. Without this wait it could land behind
  // before_exit and be taken for the segment that the exit closes.
  ASSERT_TRUE(wait_for("segment_closed"));  // the first second, closed by the sink on its own
  const std::int64_t before_exit = last_seq();
  hardware_->set_processes({});
  advance(10ms);
  // Segments are listed here because their place matters: the half second still open is closed
  // before track_interrupted.
  EXPECT_EQ(steps(before_exit, true),
            (std::vector<std::string>{"segment_closed", "track_interrupted", "app_waiting"}));
  EXPECT_EQ(of("track_interrupted")[0], (JsonObject{{"track", "remote"}, {"reason", "app_exited"}}));
  EXPECT_EQ(of("app_waiting")[0], (JsonObject{{"match", match_json(false)}}));
  EXPECT_TRUE(hardware_->taps().empty());

  // With the 10 ms above this makes 3000 ms since the exit, which is the gapS of 3.0 expected
  // below.
  advance(2990ms);
  const std::int64_t before_relaunch = last_seq();
  // Both the object id and the pid are new, so the relaunch can be recognised by the bundle id
  // alone.
  hardware_->set_processes({process(200, 777, true)});
  advance(1ms);
  EXPECT_EQ(steps(before_relaunch), (std::vector<std::string>{"tap_armed", "app_relaunched", "track_resumed"}));
  // Index 1, because entry 0 is the arming at the start.
  EXPECT_EQ(of("tap_armed")[1].at("trigger"), JsonValue("process_list"));
  EXPECT_EQ(of("app_relaunched")[0],
            (JsonObject{{"pid", 777},
                        {"processes", JsonArray{JsonObject{{"pid", 777},
                                                           {"bundleId", kPlayer},
                                                           {"runningOutput", true},
                                                           {"runningInput", false}}}}}));
  EXPECT_EQ(of("track_resumed")[0], (JsonObject{{"track", "remote"}, {"gapS", 3.0}}));
  EXPECT_EQ(of("app_started").size(), 1u);
  strategy->stop();
}

TEST_F(ProcessTapStrategyTest, SecondProcessOfTheApplicationUpdatesTheTapInPlace) {
  hardware_->set_processes({process(100, 501, true)});
  auto strategy = start(false);
  const AudioObjectID tap = hardware_->taps().at(0).id;
  const std::int64_t before = last_seq();
  // The call replaces the whole list, so the first process has to be repeated or it would count as
  // having exited.
  hardware_->set_processes({process(100, 501, true), process(101, 502, true)});
  advance(2s);
  // The new process is armed, but neither the application nor the track is announced again.
  EXPECT_EQ(steps(before), (std::vector<std::string>{"tap_armed"}));
  ASSERT_EQ(hardware_->taps().size(), 1u);
  // The same id together with a single description write shows that the tap was edited, not
  // destroyed and made again.
  EXPECT_EQ(hardware_->taps()[0].id, tap);
  EXPECT_EQ(hardware_->taps()[0].descriptionWrites, 1);
  EXPECT_EQ(hardware_->taps()[0].description.processes, (std::vector<AudioObjectID>{100, 101}));
  strategy->stop();
}

// A failure is tied to the set of armed processes: the same set is not retried, a changed one is.
TEST_F(ProcessTapStrategyTest, FailedStartIsReportedOncePerArmedSet) {
  hardware_->set_processes({process(100, 501, true)});
  // A version below 14.2 makes the tap fail whatever the simulated hardware offers.
  auto strategy = start(false, {6, 8, 0});
  // Arming comes before the attempt, so tap_armed is present while app_started and track_started
  // are absent.
  EXPECT_EQ(types(), (std::vector<std::string>{"tap_armed", "failed"}));
  EXPECT_EQ(of("failed")[0], (JsonObject{{"track", "remote"},
                                         {"reason", "tap_failed"},
                                         {"detail", "process taps need macOS 14.2 or later"}}));
  EXPECT_TRUE(CapturePermissions::shared().refused());
  // Leaves five seconds in which a retry of the unchanged set would show.
  advance(5s);
  EXPECT_EQ(of("failed").size(), 1u);
  // Another armed process makes a new set, which is tried once more.
  hardware_->set_processes({process(100, 501, true), process(101, 502, true)});
  advance(5s);
  // The second round arms just the added process and fails once more, which gives two pairs and
  // not three armings.
  EXPECT_EQ(types(), (std::vector<std::string>{"tap_armed", "failed", "tap_armed", "failed"}));
  strategy->stop();
}

// Covers the change twice: while waiting, where there is no tap to speak of, and while tapping,
// where tap_kept must follow.
TEST_F(ProcessTapStrategyTest, DefaultOutputChangeKeepsTheTap) {
  hardware_->set_devices({platform::SimulatedDevice(5, {}, "speakers", "Speakers", four_char_code("bltn"), 44100)});
  auto waiting = start(false);
  hardware_->set_default_output(5);
  advance(10ms);
  EXPECT_EQ(types(), (std::vector<std::string>{"app_waiting", "default_output_changed"}));
  EXPECT_EQ(of("default_output_changed")[0],
            (JsonObject{{"device", JsonObject{{"uid", "speakers"}, {"name", "Speakers"}, {"nominalSampleRate", 44100.0}}}}));
  // Having no default output is reported as well: the device object keeps its three fields, each
  // null.
  hardware_->set_default_output(std::nullopt);
  advance(10ms);
  EXPECT_EQ(of("default_output_changed")[1],
            (JsonObject{{"device", JsonObject{{"uid", nullptr}, {"name", nullptr}, {"nominalSampleRate", nullptr}}}}));
  waiting->stop();

  // A fresh log for the second strategy, so its events are indexed from zero. It is swapped after
  // the first strategy stopped and before start() passes it on.
  events_ = std::make_shared<EventLog>();
  hardware_->set_processes({process(100, 501, true)});
  auto tapping = start(false);
  const std::int64_t before = last_seq();
  // The default was cleared above, so choosing device 5 again is a real change.
  hardware_->set_default_output(5);
  advance(10ms);
  EXPECT_EQ(steps(before), (std::vector<std::string>{"default_output_changed", "tap_kept"}));
  EXPECT_EQ(of("tap_kept")[0], (JsonObject{{"reason", "default_output_changed"}}));
  tapping->stop();
}

TEST_F(ProcessTapStrategyTest, StopsThatMeetAppendOneTrackStopped) {
  hardware_->set_processes({process(100, 501, true)});
  auto strategy = start(false);
  // Two callers stop the same strategy at once; whichever order the threads run in, a single
  // track_stopped may come out.
  std::thread route([&] { strategy->stop(); });
  std::thread shutdown([&] { strategy->stop(); });
  route.join();
  shutdown.join();
  EXPECT_EQ(of("track_stopped").size(), 1u);
  // Both system listeners must be gone, or a later hardware change would still call into a stopped
  // strategy.
  EXPECT_EQ(hardware_->listener_count(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList), 0);
  EXPECT_EQ(hardware_->listener_count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0);
  // Counts all event types, then lets five seconds pass, so a timer left running would show.
  const std::size_t count = types().size();
  advance(5s);
  EXPECT_EQ(types().size(), count);
}

TEST_F(ProcessTapStrategyTest, SegmentsHoldTheMixOfTheTappedApplications) {
  hardware_->set_processes({process(100, 501, true, 440.0), process(101, 502, true, 660.0)});
  auto strategy = start(false);
  advance(6s);
  // Six seconds are fed, so five one-second segments must close; the wait is for all five.
  ASSERT_TRUE(wait_for("segment_closed", 5));
  ASSERT_TRUE(wait_for("tap_format", 2));
  // Entry 0 is the report made at the start; entry 1 carries the rate measured from delivered
  // audio.
  const JsonObject delivered = of("tap_format").at(1);
  EXPECT_EQ(delivered.at("reason"), JsonValue("delivered_rate"));
  // 480 Hz is one percent of 48000, the same bound that deviationPct is held to.
  EXPECT_NEAR(*delivered.at("deliveredRate").as_double(), 48000.0, 480.0);
  EXPECT_LE(std::fabs(*delivered.at("deviationPct").as_double()), 1.0);
  strategy->stop();
  sink_->finish();

  for (int index = 1; index <= 5; ++index) {
    // The fixed zeros give the six-digit name for one-digit indexes only.
    auto wav = testing::read_wav(dir_ + "/tracks/remote/00000" + std::to_string(index) + ".wav");
    ASSERT_TRUE(wav) << index;
    EXPECT_EQ(wav->frames(), 16000u) << index;
    // Each file's length is checked, but the spectrum only in the third, well inside the run.
    if (index != 3) continue;
    const double p440 = power_at(*wav, 440.0), p660 = power_at(*wav, 660.0);
    // Frequencies at which nothing plays, among them 550 midway between the tones and 880 at twice
    // the lower. Each must hold less than a hundredth of either tone's power.
    for (double other : {300.0, 550.0, 880.0, 1000.0}) {
      EXPECT_GT(p440, 100 * power_at(*wav, other)) << other;
      EXPECT_GT(p660, 100 * power_at(*wav, other)) << other;
    }
    // Both processes keep the same default level, so an even mix gives a ratio near 1.
    EXPECT_NEAR(p440 / p660, 1.0, 0.1);
  }
}

TEST(RemoteStrategiesTest, OffersTheProcessTapAndRefusesUnknownNames) {
  ::unsetenv("QUILLMARSH_AUDIO_TEST_STRATEGIES");
  // The version is too old for a tap, yet make() is expected to succeed: that check belongs to
  // starting, not to choosing a strategy.
  const RemoteStrategies::Platform platform{std::make_shared<platform::SimulatedAudioHardware>(), {6, 8, 0}};
  const ProcessMatch match{{"x"}, {}, true};
  auto tap = RemoteStrategies::make("process-tap", match, platform);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CaptureStrategy>>(tap));
  EXPECT_TRUE(std::dynamic_pointer_cast<ProcessTapStrategy>(std::get<std::shared_ptr<CaptureStrategy>>(tap)));
  // Names are matched exactly, so another case, a trailing space or an empty name is refused like
  // an unknown one.
  for (const char* name : {"test-tone", "Process-Tap", "process-tap ", ""}) {
    auto refused = RemoteStrategies::make(name, match, platform);
    ASSERT_TRUE(std::holds_alternative<RemoteStrategies::Refusal>(refused)) << name;
    EXPECT_EQ(std::get<RemoteStrategies::Refusal>(refused), RemoteStrategies::Refusal::unsupported);
  }
}

}  // namespace
}  // namespace qmaudio
