/*
 * Captures the machine's output minus a list of excluded processes and passes each IO cycle on as
 * interleaved float frames. A start creates the tap device, publishes its rate, starts IO and then
 * registers three listeners on the control queue: one refreshes the rate, the other two report a
 * possible death. The IO block shares only the locked rate and the time source with the tap, so
 * rate changes reach it without a restart. Death notices change nothing here; the owner is
 * expected to ask `alive` and decide.
 */
#include "capture-server/src/devices/system_tap.h"

#include <algorithm>

#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/devices/process_tap.h"
#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/text/uuid_text.h"

namespace qmaudio {

namespace {

constexpr std::size_t kSampleBytes = sizeof(float);

void log(const std::string& text) { write_standard_error("[audio] video system: " + text + "\n"); }

}  // namespace

std::shared_ptr<SystemTapIO> makeSystemTap(const OSVersion& os, std::shared_ptr<IAudioHardware> hardware,
                                           std::shared_ptr<TimeSource> time) {
  if (os.at_least(14, 2)) return std::make_shared<CoreAudioSystemTap>(std::move(hardware), std::move(time));
  return std::make_shared<UnavailableSystemTap>();
}

CoreAudioSystemTap::CoreAudioSystemTap(std::shared_ptr<IAudioHardware> hardware, std::shared_ptr<TimeSource> time)
    : hardware_(std::move(hardware)),
      time_(std::move(time)),
      device_(hardware_),
      ioQueue_(make_serial_queue("quillmarsh-audio.video-system.io", QualityOfService::user_interactive)),
      ctl_(make_serial_queue("quillmarsh-audio.video-system.ctl")),
      rate_(std::make_shared<Locked<double>>(0.0)),
      onDied_(std::make_shared<Locked<OnDied>>()) {}

CoreAudioSystemTap::~CoreAudioSystemTap() { stop(); }

std::optional<CaptureError> CoreAudioSystemTap::start(const std::vector<AudioObjectID>& excluding, Deliver deliver) {
  // Drops the device and listeners of an earlier start; the death callback is left alone, so it
  // need not be set again.
  stop();
  CATapDescription description;
  description.processes = excluding;
  description.mono = false;
  description.exclusive = true;  // every process but the listed ones
  description.isPrivate = true;
  description.muteBehavior = 0;  // the machine's output stays audible
  description.uuid = random_uuid_text(true).value_or("");
  description.name = kName;
  // A failed `create` has released its own pieces, so this path returns without a stop.
  if (auto error = device_.create(description)) return error;
  // Sets the rate before the first cycle can read it; until a first refresh it is 0.
  refreshRate("start");

  // `startIO` leaves the device, and possibly an IO procedure, behind when it fails, so everything
  // is torn down here.
  if (auto error = startIO(std::move(deliver))) {
    stop();
    return error;
  }

  // Neither death listener reads its property: any notice is passed on for the owner to check.
  std::weak_ptr<CoreAudioSystemTap> weak = weak_from_this();
  // Two listeners watch this aggregate; the restart listener watches the system object instead,
  // since a service restart is not a property of one device.
  const AudioObjectID aggregate = device_.aggregateID();
  rateListener_ = CA::Listener::make(hardware_, aggregate, kAudioDevicePropertyNominalSampleRate,
                                     kAudioObjectPropertyScopeGlobal, ctl_, [weak] {
                                       if (auto self = weak.lock()) self->refreshRate("aggregate_rate_changed");
                                     });
  aliveListener_ = CA::Listener::make(hardware_, aggregate, kAudioDevicePropertyDeviceIsAlive,
                                      kAudioObjectPropertyScopeGlobal, ctl_, [weak] {
                                        if (auto self = weak.lock()) self->died();
                                      });
  restartListener_ = CA::Listener::make(hardware_, kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted,
                                        kAudioObjectPropertyScopeGlobal, ctl_, [weak] {
                                          if (auto self = weak.lock()) self->died();
                                        });
  return std::nullopt;
}

void CoreAudioSystemTap::died() const {
  // `get` returns a copy and releases the lock before the call, so the callback may itself call
  // `setOnDied` without deadlock. An unset callback is skipped.
  if (auto onDied = onDied_->get()) onDied();
}

void CoreAudioSystemTap::refreshRate(const char* reason) {
  const AudioStreamBasicDescription& format = device_.format();
  // `used` is the aggregate's nominal rate when that can be read, else the tap format's rate.
  const auto [aggregate, used] = device_.rates();
  rate_->set(used);
  log(std::string("tap format (") + reason + "): " + std::to_string(format.mChannelsPerFrame) + " ch, tap " +
      HALInput::rate_text(format.mSampleRate) + " Hz, aggregate " + HALInput::rate_text(aggregate) + " Hz, using " +
      HALInput::rate_text(used) + " Hz");
}

std::optional<std::vector<float>> CoreAudioSystemTap::interleave(std::span<const AudioBuffer> buffers,
                                                                 std::uint32_t channels, bool nonInterleaved) {
  if (buffers.empty() || channels == 0) return std::nullopt;
  if (nonInterleaved) {
    const std::size_t frames = buffers[0].mDataByteSize / kSampleBytes;
    if (frames < 1) return std::nullopt;
    // Starts as silence, so a channel with no buffer, no data or too few samples keeps zeros in
    // its places.
    std::vector<float> out(std::size_t{channels} * frames, 0.0f);
    // Buffers beyond the channel count are ignored; writing them would spill into other frames'
    // samples and past the end.
    const std::size_t used = std::min<std::size_t>(buffers.size(), channels);
    for (std::size_t i = 0; i < used; ++i) {
      if (buffers[i].mData == nullptr) continue;
      const auto* data = static_cast<const float*>(buffers[i].mData);
      const std::size_t count = std::min(frames, std::size_t{buffers[i].mDataByteSize / kSampleBytes});
      // Sample j of channel i lands at i + channels * j: with two channels, sample 3 of the second
      // buffer goes to 1 + 2 * 3 = 7.
      for (std::size_t j = 0; j < count; ++j) out[i + channels * j] = data[j];
    }
    return out;
  }
  const AudioBuffer& first = buffers[0];
  // Rounds down to whole frames: 20 bytes of two-channel float hold 20 / 4 / 2 = 2 frames, so four
  // samples are copied and the fifth is dropped.
  const std::size_t frames = first.mDataByteSize / kSampleBytes / channels;
  if (first.mData == nullptr || frames < 1) return std::nullopt;
  const auto* data = static_cast<const float*>(first.mData);
  return std::vector<float>(data, data + std::size_t{channels} * frames);
}

std::optional<CaptureError> CoreAudioSystemTap::startIO(Deliver deliver) {
  // Channel count and layout are fixed for the run when the block is built, while the rate is read
  // anew in each cycle.
  const std::uint32_t channels = device_.channels();
  const bool nonInterleaved = device_.nonInterleaved();
  AudioDeviceIOBlock block = [deliver = std::move(deliver), rate = rate_, time = time_, channels, nonInterleaved](
                                 std::span<const AudioBuffer> input, const AudioTimeStamp& stamp) {
    auto samples = interleave(input, channels, nonInterleaved);
    // A cycle without a whole frame is skipped, so the owner is not called with an empty block.
    if (!samples) return;
    const std::uint64_t hostNs = (stamp.mFlags & kAudioTimeStampHostTimeValid) != 0
                                     ? HostClock::nanoseconds(stamp.mHostTime)
                                     : time->now_ns();
    deliver(std::move(*samples), static_cast<int>(channels), rate->get(), hostNs);
  };
  return device_.startIO(ioQueue_, std::move(block));
}

bool CoreAudioSystemTap::update(const std::vector<AudioObjectID>& excluding) {
  // False also when no tap exists, so the caller cannot take an update before start or after stop
  // as applied.
  if (!device_.hasDescription()) return false;
  const OSStatus status = device_.describe(excluding);
  if (status != noErr) {
    log("could not update the tap's exclusions (" + TapDevice::statusText(status) + ")");
    return false;
  }
  return true;
}

std::optional<bool> CoreAudioSystemTap::alive() const {
  const AudioObjectID aggregate = device_.aggregateID();
  // An id of 0 means no aggregate exists, which is reported as unknown and not as dead.
  if (aggregate == 0) return std::nullopt;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  const OSStatus status = hardware_->get_property_data(aggregate, {kAudioDevicePropertyDeviceIsAlive}, size, &value);
  if (status == noErr && size == sizeof value) return value != 0;
  // These two errors mean the object itself is gone, a definite no. Other errors, or a value of
  // the wrong size, prove nothing and give unknown.
  if (status == kAudioHardwareBadObjectError || status == kAudioHardwareBadDeviceError) return false;
  return std::nullopt;
}

void CoreAudioSystemTap::stop() {
  // The listeners go before the device because two of them are registered on its aggregate.
  // Resetting the pointers makes a repeated stop harmless, including the one from the destructor.
  for (auto* listener : {&rateListener_, &aliveListener_, &restartListener_}) {
    if (*listener) (*listener)->cancel();
    listener->reset();
  }
  device_.destroy();
}

}  // namespace qmaudio
