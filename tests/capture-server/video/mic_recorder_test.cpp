// The microphone recorder over the simulated hardware layer: permission, channel choice,
// metering-only sources, a device that goes away, and rate conversion of a real run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/video/mic_recorder.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedDevice;

// Both the manual clock's starting point and the start of the segment, so audio stamped with it
// begins at the first frame of the file.
constexpr std::uint64_t kStart = 1'000'000'000'000;

// A permission with a fixed status; a request waits until the test answers it.
class HeldAuthorization final : public MicAuthorization {
 public:
  explicit HeldAuthorization(std::string status) : status_(std::move(status)) {}
  std::string status() const override { return status_; }
  void request(std::function<void(bool)> answer) override {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
  }
  // Lets a test wait until the recorder's request has arrived, since answering depends on the
  // stored callback.
  bool asked() {
    std::lock_guard guard(lock_);
    return static_cast<bool>(answer_);
  }
  // Call only after asked() has returned true; invoking an empty std::function throws. The
  // callback is moved out under the lock and run after its release, so it can use this object
  // again without a deadlock.
  void answer(bool granted) {
    std::function<void(bool)> answer;
    {
      std::lock_guard guard(lock_);
      answer = std::move(answer_);
    }
    answer(granted);
  }

 private:
  const std::string status_;
  std::mutex lock_;
  std::function<void(bool)> answer_;
};

using testing::eventually;

// Wires a MicRecorder to simulated hardware, a clock that the test advances and real WAV output in
// a scratch directory. A test opens the recorder, waits for opened(), begins writing, delivers
// audio and waits for deliveries() before it cuts or stops.
class MicRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatedDevice eight{5, {8}, "mic-8", "Desk array", four_char_code("usb "), 48000.0};
    SimulatedDevice stereo{6, {2}, "mic-2", "Stereo", four_char_code("usb "), 44100.0};
    // Only the stereo device is given a signal here, in cycles of 441 frames, or 10 ms at 44.1
    // kHz. Tests on the other device hand in their buffers through deliverEight().
    stereo.signal = {platform::SimulatedSignal::Kind::sine, 1000.0, 0.5, 441};
    hardware_->set_devices({eight, stereo});
    // Makes the eight-channel device the one used when a test names no device.
    hardware_->set_default_input(5);
  }

  // Replaces auth_ and stats_, so state(), opened() and auth_ refer to the recorder made last.
  // Every recorder writes to the same mic.wav. Without a uid the default input is used; without
  // channels the recorder chooses them itself, whereas an empty list means metering with no file.
  std::shared_ptr<MicRecorder> make(std::optional<std::string> uid, std::optional<std::vector<int>> channels,
                                    std::string status = "granted") {
    auth_ = std::make_shared<HeldAuthorization>(std::move(status));
    MicRecorder::Services services;
    services.auth = auth_;
    services.devices = std::make_shared<CoreAudioInputs>(hardware_);
    services.hardware = hardware_;
    services.io = std::make_shared<HALInput>(hardware_);
    services.converters = platform::make_ffmpeg_audio_files();
    services.time = clock_;
    stats_ = std::make_shared<SourceStats>("mic", "microphone", "mic.wav");
    return std::make_shared<MicRecorder>(stats_, VideoCaptureSpec::Microphone{std::move(uid), std::move(channels)},
                                         dir_.file("mic.wav"), services);
  }
  std::string state() {
    // The state can change on another thread, so it is copied under the lock.
    std::lock_guard guard(stats_->lock);
    return stats_->state;
  }
  // True as soon as opening has ended, in failure as well as success, so tests go on to check the
  // state or the reason.
  bool opened() {
    return eventually([&] { return state() != "opening"; });
  }
  std::int64_t deliveries(MicRecorder& recorder) { return recorder.monitor()->readiness().deliveredCount; }
  // One cycle of the 8-channel device whose channel k carries (k + 1) / 10.
  void deliverEight(std::uint64_t atNs, std::size_t frames) {
    std::vector<float> samples(frames * 8);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 8 + 1) / 10.0f;
    // The stamp is marked as valid host time, which puts the buffer on the same timeline as the
    // start given to beginWriting().
    hardware_->deliver(5, {samples}, {atNs, kAudioTimeStampHostTimeValid});
  }

  testing::ScratchDir dir_;
  std::shared_ptr<platform::ManualTimeSource> clock_ = std::make_shared<platform::ManualTimeSource>(kStart);
  std::shared_ptr<platform::SimulatedAudioHardware> hardware_ =
      std::make_shared<platform::SimulatedAudioHardware>(clock_);
  std::shared_ptr<HeldAuthorization> auth_;
  std::shared_ptr<SourceStats> stats_;
};

TEST_F(MicRecorderTest, AnEightChannelDeviceWithoutARequestWritesChannelZero) {
  auto recorder = make(std::nullopt, std::nullopt);
  recorder->open();
  ASSERT_TRUE(opened());
  EXPECT_EQ(state(), "monitoring");
  recorder->beginWriting(kStart);
  deliverEight(kStart, 480);
  // Waiting for the delivery count makes sure the buffer has come through before the file is
  // closed.
  ASSERT_TRUE(eventually([&] { return deliveries(*recorder) == 1; }));
  recorder->cut(5, "mic-2.wav");
  recorder->stop(5);
  auto wav = testing::read_wav(dir_.file("mic.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 1);
  ASSERT_EQ(wav->frames(), 480u);
  EXPECT_EQ(wav->sample16(0), 3277);  // round(0.1 × 32767)
  std::lock_guard guard(stats_->lock);
  EXPECT_EQ(stats_->info.at("channels"), JsonValue(JsonArray{std::int64_t{0}}));
  EXPECT_EQ(stats_->info.at("device").as_object()->at("inputChannels"), JsonValue(std::int64_t{8}));
  EXPECT_EQ(stats_->info.at("permissionAtStart"), JsonValue("granted"));
  EXPECT_EQ(stats_->state, "stopped");
  EXPECT_EQ(stats_->segmentReason, std::nullopt);
}

TEST_F(MicRecorderTest, ChannelsOutOfRangeFailBeforeTheInputStarts) {
  // The stereo device has only channels 0 and 1, so both requested indices are out of range.
  auto recorder = make("mic-2", std::vector<int>{2, 3});
  recorder->open();
  ASSERT_TRUE(opened());
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(stats_->reason, "channel_out_of_range");
  EXPECT_EQ(hardware_->running_procs(6), 0);
  // After the failure these calls must neither create a file nor replace the original reason.
  recorder->beginWriting(kStart);
  recorder->stop(5);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("mic.wav")));
  EXPECT_EQ(stats_->reason, "channel_out_of_range");
}

TEST_F(MicRecorderTest, AnEmptyChannelListMetersWithoutAFile) {
  auto recorder = make(std::nullopt, std::vector<int>{});
  // Already settled when the recorder is made, before the device is opened.
  EXPECT_FALSE(stats_->writes);
  recorder->open();
  ASSERT_TRUE(opened());
  recorder->beginWriting(kStart);
  deliverEight(kStart, 480);
  ASSERT_TRUE(eventually([&] { return deliveries(*recorder) == 1; }));
  recorder->cut(5, "mic-2.wav");
  recorder->stop(5);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("mic.wav")));
  // Metering follows all eight channels of the device even though none was picked for a file.
  EXPECT_EQ(recorder->monitor()->levels->channelCount(), 8);
  std::lock_guard guard(stats_->lock);
  EXPECT_EQ(stats_->segmentReason, std::nullopt);
  EXPECT_EQ(stats_->state, "stopped");
}

TEST_F(MicRecorderTest, PermissionAskedForFirst) {
  // Refused: the input never starts.
  auto refused = make(std::nullopt, std::nullopt, "not_determined");
  refused->open();
  // The request must have arrived first, because answer() needs the stored callback.
  ASSERT_TRUE(eventually([&] { return auth_->asked(); }));
  auth_->answer(false);
  ASSERT_TRUE(opened());
  EXPECT_EQ(stats_->reason, "microphone_denied");
  EXPECT_EQ(hardware_->running_procs(5), 0);
  // The refused recorder is finished before make() replaces the shared state, and it leaves no
  // mic.wav in the way of the next one.
  refused->stop(5);

  // Granted after the segment began: the file opens once the input runs.
  auto granted = make(std::nullopt, std::nullopt, "not_determined");
  granted->open();
  ASSERT_TRUE(eventually([&] { return auth_->asked(); }));
  // The start is given while permission is still pending and must be remembered: the buffer
  // stamped kStart later arrives in the file with all its 480 frames.
  granted->beginWriting(kStart);
  auth_->answer(true);
  ASSERT_TRUE(opened());
  deliverEight(kStart, 480);
  ASSERT_TRUE(eventually([&] { return deliveries(*granted) == 1; }));
  granted->stop(5);
  EXPECT_EQ(state(), "stopped");
  auto wav = testing::read_wav(dir_.file("mic.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->frames(), 480u);

  auto denied = make(std::nullopt, std::nullopt, "restricted");
  denied->open();
  // Nobody answers a request here, so a restricted status has to fail on its own.
  ASSERT_TRUE(opened());
  EXPECT_EQ(stats_->reason, "microphone_denied");
  denied->stop(5);
}

TEST_F(MicRecorderTest, UnpluggingFailsTheSourceAndClosesTheFile) {
  auto recorder = make(std::nullopt, std::nullopt);
  recorder->open();
  ASSERT_TRUE(opened());
  recorder->beginWriting(kStart);
  deliverEight(kStart, 480);
  ASSERT_TRUE(eventually([&] { return deliveries(*recorder) == 1; }));
  hardware_->set_alive(5, false);
  ASSERT_TRUE(eventually([&] { return state() == "failed"; }));
  EXPECT_EQ(stats_->reason, "device_disconnected");
  // The input is stopped separately from the change of state, so it needs its own wait.
  ASSERT_TRUE(eventually([&] { return hardware_->running_procs(5) == 0; }));
  recorder->stop(5);
  // Stopping after the loss must not turn the failure into a normal end; the 480 frames delivered
  // earlier stay readable in the file.
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(stats_->reason, "device_disconnected");
  auto wav = testing::read_wav(dir_.file("mic.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->frames(), 480u);
}

TEST_F(MicRecorderTest, AStereo44kDeviceGivesFiveSecondsAt48k) {
  auto recorder = make("mic-2", std::nullopt);
  recorder->open();
  ASSERT_TRUE(opened());
  recorder->beginWriting(kStart);
  // Five seconds at 44100 Hz in cycles of 441 frames make the 500 deliveries awaited below.
  clock_->advance(5s);
  clock_->settle();
  ASSERT_TRUE(eventually([&] { return deliveries(*recorder) == 500; }));  // 441 frames a cycle
  recorder->cut(5, "mic-2.wav");
  recorder->stop(5);
  auto wav = testing::read_wav(dir_.file("mic.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->rate, 48000u);
  // 220500 input frames × 48000 / 44100 = 240000. The tolerance of 480 frames, 10 ms, leaves room
  // for the resampler's edges.
  EXPECT_NEAR(static_cast<double>(wav->frames()), 240000, 480);
  std::lock_guard guard(stats_->lock);
  // The report keeps the device's own rate although the file is at 48 kHz.
  EXPECT_EQ(stats_->info.at("captureRate"), JsonValue(44100.0));
  EXPECT_EQ(stats_->state, "stopped");
}

}  // namespace
}  // namespace qmaudio
