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

std::string statusText(OSStatus status) { return CA::fourCC(static_cast<std::uint32_t>(status)); }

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
      ioQueue_(make_serial_queue("quillmarsh-audio.video-system.io", QualityOfService::user_interactive)),
      ctl_(make_serial_queue("quillmarsh-audio.video-system.ctl")),
      rate_(std::make_shared<Locked<double>>(0.0)),
      onDied_(std::make_shared<Locked<OnDied>>()) {}

CoreAudioSystemTap::~CoreAudioSystemTap() { stop(); }

std::optional<CaptureError> CoreAudioSystemTap::start(const std::vector<AudioObjectID>& excluding, Deliver deliver) {
  stop();
  CATapDescription description;
  description.processes = excluding;
  description.mono = false;
  description.exclusive = true;  // every process but the listed ones
  description.isPrivate = true;
  description.muteBehavior = 0;  // the machine's output stays audible
  description.uuid = random_uuid_text(true).value_or("");
  description.name = kName;
  AudioObjectID tap = 0;
  OSStatus status = hardware_->create_process_tap(description, tap);
  if (status != noErr) return CaptureError{"AudioHardwareCreateProcessTap: " + statusText(status)};
  tapID_ = tap;
  description_ = description;

  AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof format;
  if (hardware_->get_property_data(tapID_, {kAudioTapPropertyFormat}, size, &format) != noErr || size != sizeof format)
    format = AudioStreamBasicDescription{};
  format_ = format;
  if ((format_.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || format_.mBitsPerChannel != 32) {
    stop();
    return CaptureError{"unexpected tap format " + CA::fourCC(format.mFormatID) + " " +
                        std::to_string(format.mBitsPerChannel) + "-bit"};
  }

  const std::string tapUID = CA::string(*hardware_, tapID_, kAudioTapPropertyUID).value_or(description.uuid);
  const JsonObject aggregate{
      {"name", kName},
      {"uid", std::string(CoreAudioTap::kAggregateUIDPrefix) + random_uuid_text(true).value_or("")},
      {"private", true},
      {"stacked", false},
      {"tapautostart", true},
      {"taps", JsonArray{JsonObject{{"drift", true}, {"uid", tapUID}}}},
  };
  AudioObjectID device = 0;
  status = hardware_->create_aggregate_device(aggregate, device);
  if (status != noErr) {
    stop();
    return CaptureError{"AudioHardwareCreateAggregateDevice: " + statusText(status)};
  }
  aggregateID_ = device;
  refreshRate("start");

  if (auto error = startIO(std::move(deliver))) {
    stop();
    return error;
  }

  // Neither death listener reads its property: any notice is passed on for the owner to check.
  std::weak_ptr<CoreAudioSystemTap> weak = weak_from_this();
  rateListener_ = CA::Listener::make(hardware_, aggregateID_, kAudioDevicePropertyNominalSampleRate,
                                     kAudioObjectPropertyScopeGlobal, ctl_, [weak] {
                                       if (auto self = weak.lock()) self->refreshRate("aggregate_rate_changed");
                                     });
  aliveListener_ = CA::Listener::make(hardware_, aggregateID_, kAudioDevicePropertyDeviceIsAlive,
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
  if (auto onDied = onDied_->get()) onDied();
}

void CoreAudioSystemTap::refreshRate(const char* reason) {
  const double aggregate =
      CA::getFloat64(*hardware_, aggregateID_, {kAudioDevicePropertyNominalSampleRate}).value_or(0.0);
  const double used = aggregate > 0 ? aggregate : format_.mSampleRate;
  rate_->set(used);
  log(std::string("tap format (") + reason + "): " + std::to_string(format_.mChannelsPerFrame) + " ch, tap " +
      HALInput::rate_text(format_.mSampleRate) + " Hz, aggregate " + HALInput::rate_text(aggregate) + " Hz, using " +
      HALInput::rate_text(used) + " Hz");
}

std::optional<std::vector<float>> CoreAudioSystemTap::interleave(std::span<const AudioBuffer> buffers,
                                                                 std::uint32_t channels, bool nonInterleaved) {
  if (buffers.empty() || channels == 0) return std::nullopt;
  if (nonInterleaved) {
    const std::size_t frames = buffers[0].mDataByteSize / kSampleBytes;
    if (frames < 1) return std::nullopt;
    std::vector<float> out(std::size_t{channels} * frames, 0.0f);
    const std::size_t used = std::min<std::size_t>(buffers.size(), channels);
    for (std::size_t i = 0; i < used; ++i) {
      if (buffers[i].mData == nullptr) continue;
      const auto* data = static_cast<const float*>(buffers[i].mData);
      const std::size_t count = std::min(frames, std::size_t{buffers[i].mDataByteSize / kSampleBytes});
      for (std::size_t j = 0; j < count; ++j) out[i + channels * j] = data[j];
    }
    return out;
  }
  const AudioBuffer& first = buffers[0];
  const std::size_t frames = first.mDataByteSize / kSampleBytes / channels;
  if (first.mData == nullptr || frames < 1) return std::nullopt;
  const auto* data = static_cast<const float*>(first.mData);
  return std::vector<float>(data, data + std::size_t{channels} * frames);
}

std::optional<CaptureError> CoreAudioSystemTap::startIO(Deliver deliver) {
  const std::uint32_t channels = std::max<std::uint32_t>(format_.mChannelsPerFrame, 1);
  const bool nonInterleaved = (format_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  AudioDeviceIOBlock block = [deliver = std::move(deliver), rate = rate_, time = time_, channels, nonInterleaved](
                                 std::span<const AudioBuffer> input, const AudioTimeStamp& stamp) {
    auto samples = interleave(input, channels, nonInterleaved);
    if (!samples) return;
    const std::uint64_t hostNs = (stamp.mFlags & kAudioTimeStampHostTimeValid) != 0
                                     ? HostClock::nanoseconds(stamp.mHostTime)
                                     : time->now_ns();
    deliver(std::move(*samples), static_cast<int>(channels), rate->get(), hostNs);
  };
  AudioDeviceIOProcID proc = 0;
  OSStatus status = hardware_->create_io_proc(aggregateID_, ioQueue_, std::move(block), proc);
  if (status != noErr || proc == 0) return CaptureError{"AudioDeviceCreateIOProcIDWithBlock: " + statusText(status)};
  procID_ = proc;
  status = hardware_->device_start(aggregateID_, proc);
  if (status != noErr) return CaptureError{"AudioDeviceStart: " + statusText(status)};
  return std::nullopt;
}

bool CoreAudioSystemTap::update(const std::vector<AudioObjectID>& excluding) {
  if (!description_ || tapID_ == 0) return false;
  CATapDescription changed = *description_;
  changed.processes = excluding;
  const CATapDescription* reference = &changed;
  const OSStatus status =
      hardware_->set_property_data(tapID_, {kAudioTapPropertyDescription}, sizeof reference, &reference);
  if (status != noErr) {
    log("could not update the tap's exclusions (" + statusText(status) + ")");
    return false;
  }
  description_ = std::move(changed);
  return true;
}

std::optional<bool> CoreAudioSystemTap::alive() const {
  if (aggregateID_ == 0) return std::nullopt;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  const OSStatus status = hardware_->get_property_data(aggregateID_, {kAudioDevicePropertyDeviceIsAlive}, size, &value);
  if (status == noErr && size == sizeof value) return value != 0;
  if (status == kAudioHardwareBadObjectError || status == kAudioHardwareBadDeviceError) return false;
  return std::nullopt;
}

void CoreAudioSystemTap::stop() {
  for (auto* listener : {&rateListener_, &aliveListener_, &restartListener_}) {
    if (*listener) (*listener)->cancel();
    listener->reset();
  }
  if (procID_) {
    hardware_->device_stop(aggregateID_, *procID_);
    hardware_->destroy_io_proc(aggregateID_, *procID_);
    procID_.reset();
  }
  if (aggregateID_ != 0) {
    hardware_->destroy_aggregate_device(aggregateID_);
    aggregateID_ = 0;
  }
  if (tapID_ != 0) {
    hardware_->destroy_process_tap(tapID_);
    tapID_ = 0;
  }
  description_.reset();
}

}  // namespace qmaudio
