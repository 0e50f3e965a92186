/*
 * Turns the tap's IO cycles into mono float blocks and hands them to the owner's callback with a
 * rate and a host time. A start creates the tap device, publishes its rate, starts IO and then
 * listens for nominal-rate changes; stop cancels the listener and destroys the device. The rate
 * sits in a shared locked value that each refresh writes and the IO block reads, so a change
 * reaches later cycles without a restart. Format facts reach the owner's callback from the
 * starting thread, the control queue and the IO queue.
 */
#include "capture-server/src/devices/process_tap.h"

#include <cmath>

#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/text/uuid_text.h"

namespace qmaudio {

namespace {

constexpr std::size_t kSampleBytes = sizeof(float);
constexpr double kReportAfterSeconds = 5.0;

// The delivered-rate check of one start: frames counted from the first delivering cycle
// on, reported once at the first cycle at least five seconds later.
struct DeliveredRate {
  std::optional<std::uint64_t> firstNs;
  double total = 0;
  bool reported = false;
};

}  // namespace

CoreAudioTap::CoreAudioTap(std::shared_ptr<IAudioHardware> hardware, std::shared_ptr<TimeSource> time)
    : hardware_(std::move(hardware)),
      time_(std::move(time)),
      device_(hardware_),
      ioQueue_(make_serial_queue("quillmarsh-audio.tap.io", QualityOfService::user_interactive)),
      ctl_(make_serial_queue("quillmarsh-audio.tap.ctl")),
      rate_(std::make_shared<Locked<double>>(0.0)) {}

CoreAudioTap::~CoreAudioTap() { stop(); }

std::optional<CaptureError> CoreAudioTap::start(const std::vector<AudioObjectID>& processes, Deliver deliver,
                                                OnFormat onFormat) {
  // Clears the listener and device of an earlier start, so a second start replaces the first.
  stop();
  // Stored before the first refresh and before `start_io`, since both read it from here.
  onFormat_.set(std::move(onFormat));

  CATapDescription description;
  description.processes = processes;
  description.mono = false;
  description.exclusive = false;
  description.isPrivate = true;
  description.muteBehavior = 0;
  description.uuid = random_uuid_text(true).value_or("");
  description.name = kName;
  // No stop is needed on this path: a failed `create` has already released what it built.
  if (auto error = device_.create(description)) return error;
  // Runs before IO starts, so the first cycle finds this device's rate and not the initial 0 or
  // the last start's.
  refresh_rate("start");

  // A failure here can leave the tap, the aggregate and even an IO procedure in place; stop
  // removes them and `running` turns false again.
  if (auto error = start_io(std::move(deliver))) {
    stop();
    return error;
  }

  // The tap owns the listener, so a strong pointer in the callback would make a cycle that keeps
  // the tap alive. The tap must be held by a shared_ptr, or `weak` is empty and rate changes are
  // dropped.
  std::weak_ptr<CoreAudioTap> weak = weak_from_this();
  rateListener_ = CA::Listener::make(hardware_, device_.aggregateID(), kAudioDevicePropertyNominalSampleRate,
                                     kAudioObjectPropertyScopeGlobal, ctl_, [weak] {
                                       if (auto self = weak.lock()) self->refresh_rate("aggregate_rate_changed");
                                     });
  return std::nullopt;
}

void CoreAudioTap::refresh_rate(const char* reason) {
  const auto [nominal, used] = device_.rates();
  // Stop does not reset the rate, so the "start" facts of a restart carry the previous run's rate;
  // those of the first start carry 0.
  const double previous = rate_->get();
  rate_->set(used);
  if (auto onFormat = onFormat_.get())
    onFormat(JsonObject{{"reason", reason},
                        {"clock", "tap"},
                        {"rateUsed", used},
                        {"previousRateUsed", previous},
                        {"tapFormatRate", device_.format().mSampleRate},
                        {"aggregateNominalRate", nominal},
                        {"channels", static_cast<std::int64_t>(device_.format().mChannelsPerFrame)}});
}

std::optional<std::vector<float>> CoreAudioTap::mono(std::span<const AudioBuffer> buffers, std::uint32_t channels,
                                                     bool nonInterleaved) {
  if (buffers.empty()) return std::nullopt;
  if (nonInterleaved) {
    const std::size_t frames = buffers[0].mDataByteSize / kSampleBytes;
    std::vector<float> out(frames, 0.0f);
    for (const AudioBuffer& buffer : buffers) {
      // A buffer without data adds nothing but still counts in the divisor below, so it acts as
      // silence: 1.0 in one buffer and no data in a second gives 0.5.
      if (buffer.mData == nullptr) continue;
      const auto* data = static_cast<const float*>(buffer.mData);
      const std::size_t count = std::min(frames, std::size_t{buffer.mDataByteSize / kSampleBytes});
      for (std::size_t i = 0; i < count; ++i) out[i] += data[i];
    }
    if (buffers.size() >= 2 && frames > 0) {
      const float scale = 1.0f / static_cast<float>(buffers.size());
      for (float& sample : out) sample *= scale;
    }
    return out;
  }
  const AudioBuffer& first = buffers[0];
  // Counts whole frames only: 4096 bytes of two-channel float are 4096 / 4 / 2 = 512 frames, and
  // trailing bytes short of a frame are dropped.
  const std::size_t frames = first.mDataByteSize / kSampleBytes / channels;
  if (first.mData == nullptr || frames < 1) return std::nullopt;
  const auto* data = static_cast<const float*>(first.mData);
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<float> out(frames);
  // The usual stereo mixdown and mono get loops the compiler can vectorise; the sum runs
  // in channel order either way.
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = scale * data[i];
  } else if (channels == 2) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = scale * (data[2 * i] + data[2 * i + 1]);
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += data[i * channels + c];
      out[i] = scale * sum;
    }
  }
  return out;
}

std::optional<CaptureError> CoreAudioTap::start_io(Deliver deliver) {
  const std::uint32_t channels = device_.channels();
  const bool nonInterleaved = device_.nonInterleaved();
  // The block captures copies and shared pointers but not the tap itself, so it does not extend
  // the tap's life. `check` is the block's own mutable state, so each start begins a new rate
  // check.
  AudioDeviceIOBlock block = [deliver = std::move(deliver), onFormat = onFormat_.get(), rate = rate_,
                              time = time_, channels, nonInterleaved, check = DeliveredRate{}](
                                 std::span<const AudioBuffer> input, const AudioTimeStamp& stamp) mutable {
    auto samples = mono(input, channels, nonInterleaved);
    if (!samples) return;
    // The stamp's host time is in clock ticks and is converted to nanoseconds; when it is not
    // marked valid, the clock is read as the block runs.
    const std::uint64_t hostNs = (stamp.mFlags & kAudioTimeStampHostTimeValid) != 0
                                     ? HostClock::nanoseconds(stamp.mHostTime)
                                     : time->now_ns();
    const double used = rate->get();
    if (!check.firstNs) {
      check.firstNs = hostNs;
    } else if (!check.reported) {
      const double elapsed = static_cast<double>(hostNs - *check.firstNs) / 1e9;
      if (elapsed >= kReportAfterSeconds) {
        check.reported = true;
        if (onFormat) {
          const double delivered = check.total / elapsed;
          // Both figures are rounded to one decimal: 44100 delivered against 48000 in use is
          // -0.08125, which times 1000 rounds to -81 and is reported as -8.1 percent.
          onFormat(JsonObject{{"reason", "delivered_rate"},
                              {"clock", "tap"},
                              {"rateUsed", used},
                              {"deliveredRate", std::round(delivered * 10.0) / 10.0},
                              {"deviationPct", std::round((delivered / used - 1.0) * 1000.0) / 10.0}});
        }
      }
      check.total += static_cast<double>(samples->size());
    }
    deliver(std::move(*samples), used, hostNs);
  };
  return device_.startIO(ioQueue_, std::move(block));
}

void CoreAudioTap::update(const std::vector<AudioObjectID>& processes) {
  if (!device_.hasDescription()) return;
  const OSStatus status = device_.describe(processes);
  if (status != noErr)
    write_standard_error("[audio] tap: could not update its processes (" + TapDevice::statusText(status) + ")\n");
}

void CoreAudioTap::stop() {
  // Cancelled before the device goes, because the listener is registered on the aggregate that
  // `destroy` removes.
  if (rateListener_) {
    rateListener_->cancel();
    rateListener_.reset();
  }
  device_.destroy();
}

}  // namespace qmaudio
