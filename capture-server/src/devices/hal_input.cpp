#include "capture-server/src/devices/hal_input.h"

#include <algorithm>
#include <charconv>

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/os/host_clock.h"

namespace qmaudio {

namespace {

constexpr std::size_t kSampleBytes = sizeof(float);

// Whether the device's input stream format carries 32-bit float samples.
bool offers_float32_input(const IAudioHardware& hardware, AudioObjectID device) {
  AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof format;
  AudioObjectPropertyAddress address{kAudioStreamPropertyVirtualFormat, kAudioDevicePropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  if (hardware.get_property_data(device, address, size, &format) != noErr || size != sizeof format) return false;
  return (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && format.mBitsPerChannel == 32;
}

}  // namespace

HALInput::HALInput(std::shared_ptr<IAudioHardware> hardware)
    : hardware_(std::move(hardware)),
      ioQueue_(make_serial_queue("quillmarsh-audio.mic.io", QualityOfService::user_interactive)) {}

HALInput::~HALInput() { stop(); }

std::string HALInput::rate_text(double rate) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, rate);
  std::string out(text, error == std::errc() ? end : text);
  bool whole = !out.empty() && std::all_of(out.begin() + (out[0] == '-' ? 1 : 0), out.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  if (whole) out += ".0";
  return out;
}

std::optional<CaptureError> HALInput::install(const InputDevice& device, RawCallback callback) {
  stop();
  // The delivered rate is the nominal rate at install time, not the stream's.
  const double rate = device.nominalRate;
  if (!(rate > 0) || !offers_float32_input(*hardware_, device.id))
    return CaptureError{"input device " + device.uid + " offers no 32-bit float input at " + rate_text(rate) + " Hz"};

  AudioDeviceIOBlock block = [callback = std::move(callback), rate](std::span<const AudioBuffer> input,
                                                                    const AudioTimeStamp& time) {
    std::uint64_t hostNs = (time.mFlags & kAudioTimeStampHostTimeValid) != 0 ? HostClock::nanoseconds(time.mHostTime)
                                                                             : host_time_ns();
    callback(input, hostNs, rate);
  };
  AudioDeviceIOProcID proc = 0;
  OSStatus status = hardware_->create_io_proc(device.id, ioQueue_, std::move(block), proc);
  if (status != noErr || proc == 0)
    return CaptureError{"AudioDeviceCreateIOProcIDWithBlock: " + CA::fourCC(static_cast<std::uint32_t>(status))};
  deviceID_ = device.id;
  procID_ = proc;
  status = hardware_->device_start(deviceID_, proc);
  if (status != noErr) {
    stop();
    return CaptureError{"AudioDeviceStart: " + CA::fourCC(static_cast<std::uint32_t>(status))};
  }
  return std::nullopt;
}

std::optional<CaptureError> HALInput::start(const InputDevice& device, MonoCallback callback) {
  return install(device, [callback = std::move(callback)](std::span<const AudioBuffer> buffers, std::uint64_t hostNs,
                                                          double rate) {
    if (auto samples = mono(buffers)) callback(std::move(*samples), rate, hostNs);
  });
}

std::optional<CaptureError> HALInput::startInterleaved(const InputDevice& device, DeliveryCallback callback) {
  return install(device, [callback = std::move(callback)](std::span<const AudioBuffer> buffers, std::uint64_t hostNs,
                                                          double rate) {
    if (auto frames = interleave(buffers)) callback(std::move(frames->first), frames->second, rate, hostNs);
  });
}

void HALInput::stop() {
  if (!procID_) return;
  hardware_->device_stop(deviceID_, *procID_);
  hardware_->destroy_io_proc(deviceID_, *procID_);
  procID_.reset();
}

std::optional<std::vector<float>> HALInput::mono(std::span<const AudioBuffer> buffers) {
  if (buffers.empty()) return std::nullopt;
  const std::size_t c = buffers[0].mNumberChannels;
  const std::size_t samples = buffers[0].mDataByteSize / kSampleBytes;
  if (c == 0 || samples < c) return std::nullopt;
  const std::size_t f = samples / c;
  std::vector<float> out(f, 0.0f);
  std::size_t total = 0;
  for (const AudioBuffer& buffer : buffers) {
    const std::size_t h = buffer.mNumberChannels;
    if (h == 0 || buffer.mData == nullptr) continue;
    const auto* data = static_cast<const float*>(buffer.mData);
    const std::size_t frames = std::min(buffer.mDataByteSize / kSampleBytes / h, f);
    // Every frame's channels are added in channel order, whatever the loop's shape; the
    // common one- and two-channel streams get loops the compiler can vectorise.
    if (h == 1) {
      for (std::size_t i = 0; i < frames; ++i) out[i] += data[i];
    } else if (h == 2) {
      for (std::size_t i = 0; i < frames; ++i) out[i] = (out[i] + data[2 * i]) + data[2 * i + 1];
    } else {
      for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t k = 0; k < h; ++k) out[i] += data[i * h + k];
    }
    total += h;
  }
  if (total > 1) {
    const float scale = 1.0f / static_cast<float>(total);
    for (float& sample : out) sample *= scale;
  }
  return out;
}

std::optional<std::pair<std::vector<float>, int>> HALInput::interleave(std::span<const AudioBuffer> buffers) {
  if (buffers.empty()) return std::nullopt;
  const std::size_t c = buffers[0].mNumberChannels;
  const std::size_t samples = buffers[0].mDataByteSize / kSampleBytes;
  if (c == 0 || samples < c) return std::nullopt;
  const std::size_t f = samples / c;
  std::size_t h = 0;
  for (const AudioBuffer& buffer : buffers) h += buffer.mNumberChannels;
  if (h == 0) return std::nullopt;
  std::vector<float> out(h * f, 0.0f);
  std::size_t offset = 0;
  for (const AudioBuffer& buffer : buffers) {
    const std::size_t v = buffer.mNumberChannels;
    if (v == 0) continue;
    if (buffer.mData != nullptr) {
      const auto* data = static_cast<const float*>(buffer.mData);
      const std::size_t frames = std::min(buffer.mDataByteSize / kSampleBytes / v, f);
      for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t k = 0; k < v; ++k) out[offset + h * i + k] = data[i * v + k];
    }
    offset += v;
  }
  return std::make_pair(std::move(out), static_cast<int>(h));
}

}  // namespace qmaudio
