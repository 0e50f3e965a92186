/*
 * Drives HALInput against simulated hardware, from the mixing of raw buffers up to starting and
 * stopping a device. The mixing tests call the static functions directly with hand-made
 * AudioBuffer lists. The others list the simulated device through CoreAudioInputs, start an
 * HALInput on it, push cycles in with deliver or a generated signal, and wait on a semaphore for
 * the callback. The number of running procs on the device shows whether a start or stop left
 * anything installed.
 */
#include <gtest/gtest.h>

#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/os/host_clock.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedAudioHardware;
using platform::SimulatedDevice;

// The buffers point into data, which therefore must outlive them and stay unchanged in size. Sizes
// are in bytes, so three floats give 12, and an empty vector becomes a null pointer with size 0.
// There must be a channel count for each vector.
std::vector<AudioBuffer> buffers_of(std::vector<std::vector<float>>& data, std::vector<std::uint32_t> channels) {
  std::vector<AudioBuffer> buffers;
  for (std::size_t k = 0; k < data.size(); ++k)
    buffers.push_back({channels[k], static_cast<std::uint32_t>(data[k].size() * sizeof(float)),
                       data[k].empty() ? nullptr : data[k].data()});
  return buffers;
}

TEST(HALInputMixing, MonoAveragesEveryChannelOfEveryBuffer) {
  // Four frames of two channels, each averaging (1 + 3) / 2 = 2.
  std::vector<std::vector<float>> interleaved{{1, 3, 1, 3, 1, 3, 1, 3}};
  EXPECT_EQ(HALInput::mono(buffers_of(interleaved, {2})), (std::vector<float>{2, 2, 2, 2}));

  std::vector<std::vector<float>> single{{0.5f, 1.5f, -4.0f}};
  EXPECT_EQ(HALInput::mono(buffers_of(single, {1})), (std::vector<float>{0.5f, 1.5f, -4.0f}));  // no scaling

  // Two streams of one channel each; the second is one frame short.
  std::vector<std::vector<float>> streams{{1, 2, 3}, {3, 4}};
  // The missing sample counts as zero and the divisor stays 2, so the last frame is 3 / 2 = 1.5.
  EXPECT_EQ(HALInput::mono(buffers_of(streams, {1, 1})), (std::vector<float>{2, 3, 1.5f}));

  // Three channels in one stream; a two-channel and a one-channel stream together.
  std::vector<std::vector<float>> three{{1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(HALInput::mono(buffers_of(three, {3})), (std::vector<float>{2, 5}));
  std::vector<std::vector<float>> uneven{{1, 3, 5, 7}, {2, 9}};
  // Channels weigh equally, not streams: the second frame is (5 + 7 + 9) / 3 = 7, while averaging
  // the two stream means would give 7.5.
  EXPECT_EQ(HALInput::mono(buffers_of(uneven, {2, 1})), (std::vector<float>{2, 7}));

  // A stream without samples is left out of the average.
  std::vector<std::vector<float>> absent{{4, 4}, {}};
  EXPECT_EQ(HALInput::mono(buffers_of(absent, {1, 1})), (std::vector<float>{4, 4}));

  // There is no result without buffers, with less than one whole frame, or with a channel count of
  // 0.
  EXPECT_FALSE(HALInput::mono({}));
  std::vector<std::vector<float>> short_first{{1}};
  EXPECT_FALSE(HALInput::mono(buffers_of(short_first, {2})));
  EXPECT_FALSE(HALInput::mono(buffers_of(short_first, {0})));
}

TEST(HALInputMixing, InterleavePlacesEachBuffersChannelsSideBySide) {
  std::vector<std::vector<float>> streams{{1, 2, 3}, {10, 20, 30}};
  auto both = HALInput::interleave(buffers_of(streams, {1, 1}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->second, 2);
  EXPECT_EQ(both->first, (std::vector<float>{1, 10, 2, 20, 3, 30}));

  std::vector<std::vector<float>> mixed{{1, 2, 3, 4}, {}, {9, 8}};
  // Unlike in mono, the empty stream keeps its place, filled with zeros, so the channels after it
  // do not move. That makes 2 + 1 + 1 = 4 channels, and the first frame is 1, 2, 0, 9.
  auto three = HALInput::interleave(buffers_of(mixed, {2, 1, 1}));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->second, 4);
  EXPECT_EQ(three->first, (std::vector<float>{1, 2, 0, 9, 3, 4, 0, 8}));

  std::vector<std::vector<float>> empty_first{{}};
  EXPECT_FALSE(HALInput::interleave(buffers_of(empty_first, {1})));
  EXPECT_FALSE(HALInput::interleave({}));
}

TEST(HALInputMixing, RatesPrintLikeTheirShortestForm) {
  // Whole rates keep one decimal; the error texts expected further down contain rates in this
  // form.
  EXPECT_EQ(HALInput::rate_text(48000), "48000.0");
  EXPECT_EQ(HALInput::rate_text(0), "0.0");
  EXPECT_EQ(HALInput::rate_text(44100.5), "44100.5");
}

class HALInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware_ = std::make_shared<SimulatedAudioHardware>();
    // Two input streams of one channel each, which is why the deliveries below pass two buffers.
    device_ = SimulatedDevice{5, {1, 1}, "mic-5", "Mic", four_char_code("usb "), 48000.0};
    hardware_->set_devices({device_});
  }
  // Lists the devices afresh on each call, so it reflects the latest set_devices. at(0) throws if
  // the device was not listed as an input.
  InputDevice input() const { return CoreAudioInputs(hardware_).inputs().at(0); }

  std::shared_ptr<SimulatedAudioHardware> hardware_;
  SimulatedDevice device_;
};

TEST_F(HALInputTest, DeliversMonoWithHostTimeAndNominalRate) {
  HALInput io(hardware_);
  // Guards got and rate, which the callback writes while the test may be on another thread.
  std::mutex lock;
  std::vector<std::pair<std::vector<float>, std::uint64_t>> got;
  double rate = 0;
  DispatchSemaphore delivered;
  ASSERT_EQ(io.start(input(),
                     [&](std::vector<float> samples, double r, std::uint64_t hostNs) {
                       std::lock_guard guard(lock);
                       got.emplace_back(std::move(samples), hostNs);
                       rate = r;
                       delivered.signal();
                     }),
            std::nullopt);
  EXPECT_TRUE(io.isRunning());
  EXPECT_EQ(hardware_->running_procs(5), 1);

  // The mix is (0.5 + 0.5) / 2 and (1.0 + 0.0) / 2, so both samples come out as 0.5.
  hardware_->deliver(5, {{0.5f, 1.0f}, {0.5f, 0.0f}}, {12345, kAudioTimeStampHostTimeValid});
  ASSERT_TRUE(delivered.wait_for(5s));
  // Taken before the delivery, so a stamp made during it cannot be smaller. The 999 passed along
  // has no valid flag and must not be used.
  const std::uint64_t before = host_time_ns();
  hardware_->deliver(5, {{1.0f}, {1.0f}}, {999, 0});  // no valid host time: stamped now
  ASSERT_TRUE(delivered.wait_for(5s));
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(got[0].second, HostClock::nanoseconds(12345));
    EXPECT_GE(got[1].second, before);
    EXPECT_EQ(rate, 48000.0);
  }

  io.stop();
  EXPECT_FALSE(io.isRunning());
  EXPECT_EQ(hardware_->running_procs(5), 0);
  // A cycle after the stop must not reach the callback; the wait below is expected to run out.
  hardware_->deliver(5, {{1.0f}, {1.0f}}, {1, kAudioTimeStampHostTimeValid});
  EXPECT_FALSE(delivered.wait_for(100ms));
}

TEST_F(HALInputTest, InterleavedDeliveryAndRestart) {
  HALInput io(hardware_);
  DispatchSemaphore delivered;
  std::vector<float> samples;
  int channels = 0;
  // Writes without a lock: signal comes last, and the test reads only after its wait has returned.
  const auto keep = [&](std::vector<float> s, int c, double, std::uint64_t) {
    samples = std::move(s);
    channels = c;
    delivered.signal();
  };
  ASSERT_EQ(io.startInterleaved(input(), keep), std::nullopt);
  // A second start replaces the first installation.
  ASSERT_EQ(io.startInterleaved(input(), keep), std::nullopt);
  // Had the first start's proc stayed installed, this would be 2.
  EXPECT_EQ(hardware_->running_procs(5), 1);
  hardware_->deliver(5, {{1, 2}, {3, 4}}, {1, kAudioTimeStampHostTimeValid});
  ASSERT_TRUE(delivered.wait_for(5s));
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(samples, (std::vector<float>{1, 3, 2, 4}));
}

TEST_F(HALInputTest, StartFailuresLeaveTheInputStopped) {
  struct Case {
    std::function<void(SimulatedDevice&)> change;
    std::string description;
  };
  // A status prints as its four characters if they are printable, otherwise as an unsigned number:
  // -50 becomes 4294967296 - 50 = 4294967246.
  const Case cases[] = {
      {[](SimulatedDevice& d) { d.input_format = platform::SimulatedStreamFormat{false, 16}; },
       "input device mic-5 offers no 32-bit float input at 48000.0 Hz"},
      {[](SimulatedDevice& d) { d.input_format.reset(); },
       "input device mic-5 offers no 32-bit float input at 48000.0 Hz"},
      {[](SimulatedDevice& d) { d.nominal_rate = 0.0; }, "input device mic-5 offers no 32-bit float input at 0.0 Hz"},
      {[](SimulatedDevice& d) { d.io_proc_status = kAudioHardwareBadDeviceError; },
       "AudioDeviceCreateIOProcIDWithBlock: !dev"},
      {[](SimulatedDevice& d) { d.start_status = -50; }, "AudioDeviceStart: 4294967246"},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the change made for one case does not carry over to the next.
    SimulatedDevice device = device_;
    c.change(device);
    hardware_->set_devices({device});
    HALInput io(hardware_);
    auto error = io.start(input(), [](std::vector<float>, double, std::uint64_t) {});
    ASSERT_TRUE(error) << c.description;
    EXPECT_EQ(error->description, c.description);
    EXPECT_FALSE(io.isRunning());
    // The last case fails after the proc has been created, so that proc must be gone again too.
    EXPECT_EQ(hardware_->running_procs(5), 0);
  }
}

TEST_F(HALInputTest, GeneratedSignalRunsUntilStopped) {
  device_.signal = {platform::SimulatedSignal::Kind::sine, 1000.0, 0.5, 480};
  hardware_->set_devices({device_});
  // These are declared outside the inner block because the callback refers to them until the input
  // is destroyed.
  DispatchSemaphore delivered;
  std::atomic<int> cycles{0};
  std::atomic<float> peak{0};
  {
    HALInput io(hardware_);
    ASSERT_EQ(io.start(input(),
                       [&](std::vector<float> samples, double, std::uint64_t) {
                         float top = 0;
                         for (float s : samples) top = std::max(top, std::abs(s));
                         peak = std::max(peak.load(), top);
                         // Equality makes the semaphore fire once, although cycles keep coming
                         // until the input goes away.
                         if (++cycles == 3) delivered.signal();
                         EXPECT_EQ(samples.size(), 480u);
                       }),
              std::nullopt);
    ASSERT_TRUE(delivered.wait_for(5s));
  }  // destroying the input stops it
  EXPECT_EQ(hardware_->running_procs(5), 0);
  EXPECT_NEAR(peak.load(), 0.5f, 0.01f);
}

}  // namespace
}  // namespace qmaudio
