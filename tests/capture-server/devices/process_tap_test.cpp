// Process objects and process taps over the simulated hardware layer: the listing, the
// mono mixdown of a cycle, tap start failures and what they leave behind, the format and
// delivered-rate reports, updates and stops.

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/devices/process_objects.h"
#include "capture-server/src/devices/process_tap.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedProcess;
using platform::SimulatedTapBehaviour;

// The format reports of a tap, collected from whichever queue makes them.
class Reports {
 public:
  // The callback holds a plain pointer to this object, so a tap has to be stopped before the
  // Reports it feeds goes away.
  TapIO::OnFormat callback() {
    return [this](JsonObject facts) {
      std::lock_guard guard(lock_);
      list_.push_back(std::move(facts));
    };
  }
  // Returns copies, so the caller can examine them without the lock while further reports arrive.
  // Each report must have a "reason" entry, as at throws without one.
  std::vector<JsonObject> with_reason(const std::string& reason) const {
    std::lock_guard guard(lock_);
    std::vector<JsonObject> found;
    for (const JsonObject& facts : list_)
      if (facts.at("reason") == JsonValue(reason)) found.push_back(facts);
    return found;
  }
  // Polls for up to five seconds of real time, independent of the manual clock. with_reason
  // releases the lock on each turn, so the callback can add its report in between.
  bool wait_for(const std::string& reason) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (with_reason(reason).empty())
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(1ms);
    return true;
  }

 private:
  // Mutable because the const readers lock it as well.
  mutable std::mutex lock_;
  std::vector<JsonObject> list_;
};

class ProcessTapTest : public ::testing::Test {
 protected:
  // Hardware and tap share this clock, so it has to be declared, and thus built, before both.
  // Members are destroyed in reverse order, reports_ before tap_, so a test that starts tap_ must
  // stop it itself.
  std::shared_ptr<platform::ManualTimeSource> clock_ = std::make_shared<platform::ManualTimeSource>(1000000000000);
  std::shared_ptr<platform::SimulatedAudioHardware> hardware_ =
      std::make_shared<platform::SimulatedAudioHardware>(clock_);
  std::shared_ptr<CoreAudioTap> tap_ = std::make_shared<CoreAudioTap>(hardware_, clock_);
  Reports reports_;
  TapIO::Deliver ignore_ = [](std::vector<float>, double, std::uint64_t) {};
};

TEST(ProcessObjectsTest, ListsReadableProcessesLeavingOutItself) {
  auto hardware = std::make_shared<platform::SimulatedAudioHardware>();
  std::vector<SimulatedProcess> processes(4);
  processes[0] = {100, 501, "com.example.player", true, false};
  // A process whose pid cannot be read is dropped from the listing. A missing bundle identifier,
  // as in the last entry, only becomes an empty string.
  processes[1] = {101, std::nullopt, "com.example.unreadable", true, true};
  processes[2] = {102, ::getpid(), "app.quillmarsh.audio", false, false};
  processes[3] = {103, 503, std::nullopt, false, true};
  // The third entry carries the pid of the test itself, which makes it the listing's own process.
  hardware->set_processes(processes);
  const std::vector<AudioProcessInfo> others{{100, 501, "com.example.player", true, false}, {103, 503, "", false, true}};
  EXPECT_EQ(CoreAudioProcesses(hardware, false).processes(), others);
  // With true the own process is included, in its hardware position between the other two and not
  // at the end.
  EXPECT_EQ(CoreAudioProcesses(hardware, true).processes(),
            (std::vector<AudioProcessInfo>{others[0], {102, ::getpid(), "app.quillmarsh.audio", false, false}, others[1]}));
}

TEST(ProcessTapMixdownTest, AveragesChannelsOrBuffers) {
  std::vector<float> stereo{0.5f, -0.5f, 0.5f, -0.5f};
  std::vector<float> left_only{1.0f, 0.0f, 1.0f, 0.0f};
  // Describes the vector as one buffer holding both channels. The buffer points into the vector,
  // which has to stay alive and unresized while in use.
  const auto interleaved = [](std::vector<float>& samples) {
    return AudioBuffer{2, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
  };
  // Each frame is 0.5 and -0.5, which cancel. The last argument tells whether each channel has a
  // buffer of its own; here it has not.
  EXPECT_EQ(CoreAudioTap::mono(std::vector<AudioBuffer>{interleaved(stereo)}, 2, false), (std::vector<float>{0, 0}));
  EXPECT_EQ(CoreAudioTap::mono(std::vector<AudioBuffer>{interleaved(left_only)}, 2, false),
            (std::vector<float>{0.5f, 0.5f}));
  // An interleaved buffer without data or without a whole frame delivers nothing.
  EXPECT_EQ(CoreAudioTap::mono(std::vector<AudioBuffer>{{2, 16, nullptr}}, 2, false), std::nullopt);
  // Four bytes are one float, half of a two-channel frame.
  EXPECT_EQ(CoreAudioTap::mono(std::vector<AudioBuffer>{{2, 4, stereo.data()}}, 2, false), std::nullopt);
  EXPECT_EQ(CoreAudioTap::mono(std::vector<AudioBuffer>{}, 2, false), std::nullopt);

  std::vector<float> first(512), second(512), shorter(100, 1.0f);
  for (std::size_t i = 0; i < 512; ++i) {
    first[i] = static_cast<float>(i) / 512.0f;
    second[i] = -0.25f;
  }
  // The other layout, with one buffer for each channel.
  const auto plain = [](std::vector<float>& samples) {
    return AudioBuffer{1, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
  };
  auto averaged = CoreAudioTap::mono(std::vector<AudioBuffer>{plain(first), plain(second)}, 2, true);
  ASSERT_TRUE(averaged);
  ASSERT_EQ(averaged->size(), 512u);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_FLOAT_EQ((*averaged)[i], (first[i] - 0.25f) * 0.5f) << i;
  // The second channel ends after 100 samples and counts as zero from there, while the divisor
  // stays 2. Frame 99 is (99/512 + 1) / 2, about 0.597, and frame 100 is (100/512) / 2, about
  // 0.098.
  auto partial = CoreAudioTap::mono(std::vector<AudioBuffer>{plain(first), plain(shorter)}, 2, true);
  ASSERT_TRUE(partial);
  EXPECT_FLOAT_EQ((*partial)[99], (first[99] + 1.0f) * 0.5f);
  EXPECT_FLOAT_EQ((*partial)[100], first[100] * 0.5f);
  // A cycle whose first buffer is empty delivers an empty list.
  std::vector<float> none;
  // The first buffer sets the length, although the second holds 512 samples. The result is an
  // empty list and not nullopt, so it differs from the unusable cycles above.
  EXPECT_EQ(CoreAudioTap::mono(std::vector<AudioBuffer>{plain(none), plain(second)}, 2, true), std::vector<float>{});
}

TEST_F(ProcessTapTest, RefusedStartsLeaveNothingBehind) {
  struct Case {
    const char* name;
    SimulatedTapBehaviour behaviour;
    std::string error;
  };
  // Each behaviour makes a different part of the start fail. When the aggregate device is refused,
  // the tap already exists and has to be removed again before start returns.
  SimulatedTapBehaviour refused_tap, refused_aggregate, integer_format;
  refused_tap.createStatus = kAudioHardwareIllegalOperationError;
  refused_aggregate.aggregateStatus = -50;
  integer_format.format = {false, 16};
  const Case cases[] = {
      {"tap refused", refused_tap, "AudioHardwareCreateProcessTap: nope"},
      {"aggregate refused", refused_aggregate, "AudioHardwareCreateAggregateDevice: 4294967246"},
      {"16-bit format", integer_format, "unexpected tap format lpcm 16-bit"},
  };
  for (const Case& c : cases) {
    hardware_->set_tap_behaviour(c.behaviour);
    // start returns an error or nothing. The same tap object is used for all three cases, so a
    // failed start must also leave it fit for another attempt.
    auto error = tap_->start({100}, ignore_, reports_.callback());
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->description, c.error) << c.name;
    EXPECT_TRUE(hardware_->taps().empty()) << c.name;
    EXPECT_TRUE(hardware_->aggregates().empty()) << c.name;
    EXPECT_FALSE(tap_->running()) << c.name;
  }
  // This variant refuses with a fixed message and is given no format callback at all.
  auto unavailable = UnavailableTap().start({100}, ignore_, nullptr);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->description, "process taps need macOS 14.2 or later");
}

TEST_F(ProcessTapTest, BuildsAPrivateTapInsideAPrivateAggregateDevice) {
  // Stopping or updating before any start does nothing.
  tap_->stop();
  tap_->update({100});
  ASSERT_FALSE(tap_->start({100, 101}, ignore_, reports_.callback()));
  EXPECT_TRUE(tap_->running());
  // A snapshot from before the updates; its id serves later to show that the tap was not replaced.
  const auto taps = hardware_->taps();
  ASSERT_EQ(taps.size(), 1u);
  const CATapDescription& description = taps[0].description;
  EXPECT_EQ(description.processes, (std::vector<AudioObjectID>{100, 101}));
  EXPECT_FALSE(description.mono);
  EXPECT_FALSE(description.exclusive);
  EXPECT_TRUE(description.isPrivate);
  EXPECT_EQ(description.muteBehavior, 0);
  EXPECT_EQ(description.name, "Quillmarsh capture");
  EXPECT_EQ(description.uuid.size(), 36u);
  // The 36 characters of the UUID must not include lowercase hexadecimal letters.
  EXPECT_EQ(description.uuid.find_first_of("abcdef"), std::string::npos);

  const auto aggregates = hardware_->aggregates();
  ASSERT_EQ(aggregates.size(), 1u);
  JsonObject aggregate = aggregates[0];
  // The UID differs from start to start, so its prefix and length are checked by themselves. It is
  // then erased, so that the rest of the object can be compared as a whole.
  const std::string uid = *aggregate.at("uid").as_string();
  // The input device listing leaves out devices whose UID has this prefix, which keeps a running
  // tap from showing up as a microphone.
  EXPECT_TRUE(uid.starts_with("app.quillmarsh.audio.tap.")) << uid;
  EXPECT_EQ(uid.size(), std::string("app.quillmarsh.audio.tap.").size() + 36);
  // The aggregate device has a UUID of its own and does not borrow the tap's.
  EXPECT_NE(uid.substr(uid.size() - 36), description.uuid);
  aggregate.erase("uid");
  // The entry under "taps" names the tap by its UID, which is what ties the aggregate device to
  // it.
  EXPECT_EQ(aggregate, (JsonObject{{"name", "Quillmarsh capture"},
                                   {"private", true},
                                   {"stacked", false},
                                   {"tapautostart", true},
                                   {"taps", JsonArray{JsonObject{{"drift", true}, {"uid", taps[0].uid}}}}}));
  // previousRateUsed is 0.0 because no rate was in use before this first start.
  EXPECT_EQ(reports_.with_reason("start"), (std::vector<JsonObject>{{{"reason", "start"},
                                                                     {"clock", "tap"},
                                                                     {"rateUsed", 48000.0},
                                                                     {"previousRateUsed", 0.0},
                                                                     {"tapFormatRate", 48000.0},
                                                                     {"aggregateNominalRate", 48000.0},
                                                                     {"channels", 2}}}));

  // An update rewrites the description of the same tap; a refused one keeps the old set.
  tap_->update({101});
  // Makes the next description write fail while the tap is running.
  SimulatedTapBehaviour refusing;
  refusing.describeStatus = kAudioHardwareIllegalOperationError;
  hardware_->set_tap_behaviour(refusing);
  tap_->update({102});
  ASSERT_EQ(hardware_->taps().size(), 1u);
  // Same id and a single write: the first update changed the existing tap and the refused one did
  // not count. Process 101 therefore stays selected, and the tap goes on running.
  EXPECT_EQ(hardware_->taps()[0].id, taps[0].id);
  EXPECT_EQ(hardware_->taps()[0].descriptionWrites, 1);
  EXPECT_EQ(hardware_->taps()[0].description.processes, (std::vector<AudioObjectID>{101}));
  EXPECT_TRUE(tap_->running());

  tap_->stop();
  // A second stop has nothing left to remove and must do no harm.
  tap_->stop();
  EXPECT_FALSE(tap_->running());
  EXPECT_TRUE(hardware_->taps().empty());
  EXPECT_TRUE(hardware_->aggregates().empty());
}

TEST_F(ProcessTapTest, RateFallsBackToTheTapFormatAndFollowsTheAggregate) {
  SimulatedTapBehaviour unreadable;
  // The tap format says 44100 while the aggregate device's rate cannot be read. The start report
  // then shows 0.0 for the aggregate and 44100 as the rate used.
  unreadable.rate = 44100;
  unreadable.aggregateRate = std::nullopt;
  hardware_->set_tap_behaviour(unreadable);
  ASSERT_FALSE(tap_->start({100}, ignore_, reports_.callback()));
  // Read without waiting, as the start report is made before start returns.
  ASSERT_EQ(reports_.with_reason("start").size(), 1u);
  EXPECT_EQ(reports_.with_reason("start")[0].at("rateUsed"), JsonValue(44100.0));
  EXPECT_EQ(reports_.with_reason("start")[0].at("aggregateNominalRate"), JsonValue(0.0));
  // The later change arrives through a notification, possibly on another queue, so the test has to
  // wait for its report.
  hardware_->set_aggregate_rate(96000);
  ASSERT_TRUE(reports_.wait_for("aggregate_rate_changed"));
  const JsonObject changed = reports_.with_reason("aggregate_rate_changed")[0];
  EXPECT_EQ(changed.at("rateUsed"), JsonValue(96000.0));
  EXPECT_EQ(changed.at("previousRateUsed"), JsonValue(44100.0));
  // The rate used moves from 44100 to 96000, but the tap format's own rate is reported unchanged.
  EXPECT_EQ(changed.at("tapFormatRate"), JsonValue(44100.0));
  tap_->stop();
}

TEST_F(ProcessTapTest, DeliveredRateIsReportedOnceFiveSecondsAfterTheFirstCycle) {
  struct Case {
    bool lateCycle;  // 480 more frames just before five seconds
    double deliveredRate, deviationPct;
    // Number of callbacks to expect: one opening cycle, five long ones, the closing one and one
    // after it make 8, and the late cycle adds a ninth.
    std::size_t cycles;
  };
  // 5 × 48000 frames in 5 s exactly; with the late cycle 48096 per second, 0.2 % fast.
  const Case cases[] = {{false, 48000.0, 0.0, 8}, {true, 48096.0, 0.2, 9}};
  for (const Case& c : cases) {
    Reports reports;
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::uint64_t>> delivered;
    // A new tap for each case, so that the count and the one-time report start over.
    auto tap = std::make_shared<CoreAudioTap>(hardware_, clock_);
    ASSERT_FALSE(tap->start(
        {100},
        [&](std::vector<float> samples, double rate, std::uint64_t hostNs) {
          EXPECT_EQ(rate, 48000.0);
          std::lock_guard guard(lock);
          delivered.emplace_back(samples.size(), hostNs);
        },
        reports.callback()));
    const AudioObjectID device = hardware_->taps()[0].id + 1;  // the aggregate made after the tap
    // Host time of the first cycle. The five seconds are measured on these stamps, so the test
    // need not wait for them in real time.
    const std::uint64_t t0 = 5000000000000;
    const auto cycle = [&](std::size_t frames, double seconds) {
      // One interleaved buffer of two channels, hence two floats per frame; after the mixdown the
      // callback sees as many samples as there were frames.
      hardware_->deliver(device, {std::vector<float>(frames * 2, 0.1f)},
                         {t0 + static_cast<std::uint64_t>(seconds * 1e9), kAudioTimeStampHostTimeValid});
    };
    cycle(480, 0.0);  // the first cycle only starts the count
    // Together 240000 frames inside the five seconds.
    for (double at : {0.5, 1.5, 2.5, 3.5, 4.5}) cycle(48000, at);
    if (c.lateCycle) cycle(480, 4.999);
    // Reaching five seconds closes the count without adding its own frames: 240000 / 5 = 48000. If
    // they were added, 240480 / 5 = 48096 would result even without the late cycle. With the late
    // cycle that is the correct figure, and 48096 / 48000 is 0.2 % above nominal.
    cycle(480, 5.0);
    cycle(48000, 6.0);  // after the report nothing is counted
    ASSERT_TRUE(reports.wait_for("delivered_rate"));
    // The report can arrive before the last samples have been handed over, so the callbacks are
    // waited for separately. The guard is released at the end of each turn, which lets the
    // callback in.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard guard(lock);
      if (delivered.size() >= c.cycles) break;
    }
    tap->stop();
    // Comparing the whole list also proves that the cycle at six seconds caused no second report.
    EXPECT_EQ(reports.with_reason("delivered_rate"), (std::vector<JsonObject>{{{"reason", "delivered_rate"},
                                                                              {"clock", "tap"},
                                                                              {"rateUsed", 48000.0},
                                                                              {"deliveredRate", c.deliveredRate},
                                                                              {"deviationPct", c.deviationPct}}}));
    std::lock_guard guard(lock);
    ASSERT_EQ(delivered.size(), c.cycles);
    // Index 1 is the cycle at 0.5 s: its host time must come through unchanged, and 96000 floats
    // must have become 48000 samples.
    EXPECT_EQ(delivered[1], std::make_pair(std::size_t{48000}, t0 + 500000000));
  }
}

}  // namespace
}  // namespace qmaudio
