#include "capture-server/platform/simulated/simulated_audio_hardware.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>

#include "capture-server/src/os/host_clock.h"

namespace qmaudio::platform {

namespace {

template <typename T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

bool is_input_scope(const AudioObjectPropertyAddress& address) {
  return address.mScope == kAudioDevicePropertyScopeInput;
}

}  // namespace

std::vector<std::uint8_t> encode_stream_configuration(const std::vector<int>& stream_channels) {
  const std::size_t head = offsetof(AudioBufferList, mBuffers);
  std::vector<std::uint8_t> bytes(std::max(sizeof(AudioBufferList), head + stream_channels.size() * sizeof(AudioBuffer)));
  const auto count = static_cast<std::uint32_t>(stream_channels.size());
  std::memcpy(bytes.data(), &count, sizeof count);
  for (std::size_t k = 0; k < stream_channels.size(); ++k) {
    AudioBuffer buffer;
    buffer.mNumberChannels = static_cast<std::uint32_t>(stream_channels[k]);
    std::memcpy(bytes.data() + head + k * sizeof(AudioBuffer), &buffer, sizeof buffer);
  }
  return bytes;
}

SimulatedAudioHardware::~SimulatedAudioHardware() {
  for (auto& [id, proc] : procs_)
    if (proc.signal_timer) proc.signal_timer->cancel();
}

const SimulatedDevice* SimulatedAudioHardware::find(AudioObjectID id) const {
  for (const SimulatedDevice& device : devices_)
    if (device.id == id) return &device;
  return nullptr;
}

SimulatedAudioHardware::Value SimulatedAudioHardware::property(AudioObjectID object,
                                                               const AudioObjectPropertyAddress& address) const {
  const Value unknown{kAudioHardwareUnknownPropertyError, {}, false};
  if (object == kAudioObjectSystemObject) {
    if (address.mSelector == kAudioHardwarePropertyDevices) {
      std::vector<std::uint8_t> bytes;
      for (const SimulatedDevice& device : devices_) {
        auto id = bytes_of(device.id);
        bytes.insert(bytes.end(), id.begin(), id.end());
      }
      return {noErr, std::move(bytes), true};
    }
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
      if (!default_input_) return {kAudioHardwareUnspecifiedError, {}, false};
      return {noErr, bytes_of(*default_input_), false};
    }
    return unknown;
  }
  const SimulatedDevice* device = find(object);
  if (!device) return {kAudioHardwareBadObjectError, {}, false};
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (!is_input_scope(address) || device->input_stream_channels.empty()) return unknown;
      return {noErr, encode_stream_configuration(device->input_stream_channels), true};
    case kAudioDevicePropertyTransportType:
      if (!device->transport) return unknown;
      return {noErr, bytes_of(*device->transport), false};
    case kAudioDevicePropertyNominalSampleRate:
      if (!device->nominal_rate) return unknown;
      return {noErr, bytes_of(*device->nominal_rate), false};
    case kAudioDevicePropertyDeviceIsAlive:
      return {noErr, bytes_of(static_cast<std::uint32_t>(device->alive ? 1 : 0)), false};
    case kAudioStreamPropertyVirtualFormat: {
      if (!is_input_scope(address) || !device->input_format) return unknown;
      std::uint32_t channels = 0;
      for (int stream : device->input_stream_channels) channels += static_cast<std::uint32_t>(stream);
      AudioStreamBasicDescription format;
      format.mSampleRate = device->nominal_rate.value_or(0.0);
      format.mFormatID = kAudioFormatLinearPCM;
      format.mFormatFlags = kAudioFormatFlagIsPacked | (device->input_format->isFloat ? kAudioFormatFlagIsFloat : 0u);
      format.mBitsPerChannel = device->input_format->bits;
      format.mChannelsPerFrame = channels;
      format.mFramesPerPacket = 1;
      format.mBytesPerFrame = format.mBitsPerChannel / 8 * channels;
      format.mBytesPerPacket = format.mBytesPerFrame;
      return {noErr, bytes_of(format), false};
    }
    default:
      return unknown;
  }
}

bool SimulatedAudioHardware::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  std::lock_guard guard(lock_);
  if (object != kAudioObjectSystemObject) {
    const SimulatedDevice* device = find(object);
    if (!device) return false;
    if (address.mSelector == kAudioDevicePropertyDeviceUID) return device->uid.has_value();
    if (address.mSelector == kAudioObjectPropertyName) return device->name.has_value();
  }
  return property(object, address).status == noErr;
}

OSStatus SimulatedAudioHardware::get_property_data_size(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        std::uint32_t& size) const {
  std::lock_guard guard(lock_);
  Value value = property(object, address);
  if (value.status == noErr) size = static_cast<std::uint32_t>(value.bytes.size());
  return value.status;
}

OSStatus SimulatedAudioHardware::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t& size, void* data) const {
  std::lock_guard guard(lock_);
  Value value = property(object, address);
  if (value.status != noErr) return value.status;
  // A fixed-size value needs all its room; an array is cut to what fits.
  if (!value.is_array && size < value.bytes.size()) return kAudioHardwareBadPropertySizeError;
  size = static_cast<std::uint32_t>(std::min<std::size_t>(size, value.bytes.size()));
  std::memcpy(data, value.bytes.data(), size);
  return noErr;
}

OSStatus SimulatedAudioHardware::get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     std::optional<std::string>& text) const {
  std::lock_guard guard(lock_);
  const SimulatedDevice* device = object == kAudioObjectSystemObject ? nullptr : find(object);
  if (!device) return kAudioHardwareBadObjectError;
  if (address.mSelector == kAudioDevicePropertyDeviceUID && device->uid) {
    text = device->uid;
    return noErr;
  }
  if (address.mSelector == kAudioObjectPropertyName && device->name) {
    text = device->name;
    return noErr;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus SimulatedAudioHardware::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                       std::shared_ptr<DispatchQueue> queue,
                                                       AudioObjectPropertyListenerBlock block) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  std::lock_guard guard(lock_);
  if (object != kAudioObjectSystemObject && !find(object)) return kAudioHardwareBadObjectError;
  listeners_.push_back({object, address, std::move(queue), std::move(block)});
  return noErr;
}

OSStatus SimulatedAudioHardware::remove_property_listener(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::shared_ptr<DispatchQueue> queue,
                                                          AudioObjectPropertyListenerBlock block) {
  std::lock_guard guard(lock_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->object == object && it->address == address && it->queue == queue && it->block == block) {
      listeners_.erase(it);
      return noErr;
    }
  }
  return kAudioHardwareUnknownPropertyError;
}

int SimulatedAudioHardware::listener_count(AudioObjectID object, std::uint32_t selector) const {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const Listener& listener : listeners_)
    if (listener.object == object && listener.address.mSelector == selector) ++count;
  return count;
}

// Called with lock_ held; the blocks run later on their own queues.
void SimulatedAudioHardware::notify(AudioObjectID object, AudioObjectPropertyAddress address) {
  for (const Listener& listener : listeners_) {
    if (listener.object != object || listener.address.mSelector != address.mSelector) continue;
    listener.queue->async([block = listener.block, object, address] { (*block)(object, {&address, 1}); });
  }
}

void SimulatedAudioHardware::set_devices(std::vector<SimulatedDevice> devices) {
  std::lock_guard guard(lock_);
  std::set<AudioObjectID> kept;
  for (const SimulatedDevice& device : devices) kept.insert(device.id);
  std::vector<AudioObjectID> gone;
  for (const SimulatedDevice& device : devices_)
    if (!kept.count(device.id)) gone.push_back(device.id);
  devices_ = std::move(devices);
  // A device that goes away stops delivering and reports itself dead first.
  for (AudioObjectID id : gone) {
    for (auto& [proc_id, proc] : procs_)
      if (proc.device == id && proc.signal_timer) proc.signal_timer->cancel();
    notify(id, {kAudioDevicePropertyDeviceIsAlive});
  }
  notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
}

void SimulatedAudioHardware::set_default_input(std::optional<AudioObjectID> id) {
  std::lock_guard guard(lock_);
  default_input_ = id;
  notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice});
}

void SimulatedAudioHardware::set_alive(AudioObjectID id, bool alive) {
  std::lock_guard guard(lock_);
  for (SimulatedDevice& device : devices_)
    if (device.id == id) device.alive = alive;
  if (!alive)
    for (auto& [proc_id, proc] : procs_)
      if (proc.device == id && proc.signal_timer) proc.signal_timer->cancel();
  notify(id, {kAudioDevicePropertyDeviceIsAlive});
}

void SimulatedAudioHardware::set_nominal_rate(AudioObjectID id, double rate) {
  std::lock_guard guard(lock_);
  for (SimulatedDevice& device : devices_)
    if (device.id == id) device.nominal_rate = rate;
  notify(id, {kAudioDevicePropertyNominalSampleRate});
}

std::vector<SimulatedDevice> SimulatedAudioHardware::devices() const {
  std::lock_guard guard(lock_);
  return devices_;
}

OSStatus SimulatedAudioHardware::create_io_proc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                                                AudioDeviceIOBlock block, AudioDeviceIOProcID& proc) {
  std::lock_guard guard(lock_);
  proc = 0;
  const SimulatedDevice* found = find(device);
  if (!found || !found->alive) return kAudioHardwareBadDeviceError;
  if (found->io_proc_status != noErr) return found->io_proc_status;
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  auto gate = std::make_shared<ProcGate>();
  gate->block = std::move(block);
  proc = next_proc_++;
  procs_[proc] = Proc{device, std::move(queue), std::move(gate), nullptr};
  return noErr;
}

OSStatus SimulatedAudioHardware::device_start(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard guard(lock_);
  auto it = procs_.find(id);
  const SimulatedDevice* found = find(device);
  if (it == procs_.end() || it->second.device != device || !found) return kAudioHardwareBadDeviceError;
  if (found->start_status != noErr) return found->start_status;
  it->second.gate->running = true;
  start_signal(id, it->second, *found);
  return noErr;
}

OSStatus SimulatedAudioHardware::device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard guard(lock_);
  auto it = procs_.find(id);
  if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadDeviceError;
  if (it->second.signal_timer) it->second.signal_timer->cancel();
  it->second.signal_timer.reset();
  it->second.gate->running = false;
  return noErr;
}

OSStatus SimulatedAudioHardware::destroy_io_proc(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<ProcGate> gate;
  {
    std::lock_guard guard(lock_);
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadDeviceError;
    if (it->second.signal_timer) it->second.signal_timer->cancel();
    gate = it->second.gate;
    procs_.erase(it);
  }
  // Waits for a cycle in progress, so the block is never called after this returns.
  std::lock_guard closing(gate->lock);
  gate->open = false;
  gate->running = false;
  gate->block = nullptr;
  return noErr;
}

int SimulatedAudioHardware::running_procs(AudioObjectID device) const {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const auto& [id, proc] : procs_)
    if (proc.device == device && proc.gate->running) ++count;
  return count;
}

void SimulatedAudioHardware::post_cycle(const Proc& proc, std::vector<std::vector<float>> streams,
                                        std::vector<std::uint32_t> channels, AudioTimeStamp time) {
  proc.queue->async([gate = proc.gate, streams = std::move(streams), channels = std::move(channels), time]() mutable {
    std::vector<AudioBuffer> buffers(streams.size());
    for (std::size_t k = 0; k < streams.size(); ++k) {
      buffers[k].mNumberChannels = channels[k];
      buffers[k].mDataByteSize = static_cast<std::uint32_t>(streams[k].size() * sizeof(float));
      buffers[k].mData = streams[k].empty() ? nullptr : streams[k].data();
    }
    std::lock_guard guard(gate->lock);
    if (gate->open && gate->running && gate->block) gate->block(buffers, time);
  });
}

void SimulatedAudioHardware::deliver(AudioObjectID device, std::vector<std::vector<float>> streams,
                                     AudioTimeStamp time) {
  std::lock_guard guard(lock_);
  const SimulatedDevice* found = find(device);
  if (!found) return;
  std::vector<std::uint32_t> channels;
  for (std::size_t k = 0; k < streams.size(); ++k)
    channels.push_back(k < found->input_stream_channels.size()
                           ? static_cast<std::uint32_t>(found->input_stream_channels[k])
                           : 1u);
  for (const auto& [id, proc] : procs_)
    if (proc.device == device) post_cycle(proc, streams, channels, time);
}

// Called with lock_ held.
void SimulatedAudioHardware::start_signal(AudioDeviceIOProcID id, Proc& proc, const SimulatedDevice& device) {
  const SimulatedSignal signal = device.signal;
  const double rate = device.nominal_rate.value_or(0.0);
  if (signal.kind == SimulatedSignal::Kind::none || !(rate > 0) || signal.bufferFrames == 0) return;
  std::vector<std::uint32_t> channels;
  for (int stream : device.input_stream_channels) channels.push_back(static_cast<std::uint32_t>(stream));
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * signal.bufferFrames / rate));
  static const auto signal_queue = make_serial_queue("quillmarsh-audio.simulated.signal");
  auto phase = std::make_shared<double>(0.0);
  std::weak_ptr<SimulatedAudioHardware> weak = weak_from_this();
  proc.signal_timer = DispatchTimer::start(*signal_queue, period, [weak, id, signal, rate, channels, phase] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::vector<float>> streams;
    for (std::uint32_t count : channels) streams.emplace_back(std::size_t{count} * signal.bufferFrames, 0.0f);
    if (signal.kind == SimulatedSignal::Kind::sine) {
      const double step = 2.0 * std::numbers::pi * signal.frequency / rate;
      for (std::uint32_t i = 0; i < signal.bufferFrames; ++i) {
        const auto value = static_cast<float>(signal.amplitude * std::sin(*phase + step * i));
        for (std::size_t k = 0; k < streams.size(); ++k)
          for (std::uint32_t c = 0; c < channels[k]; ++c) streams[k][i * channels[k] + c] = value;
      }
      *phase = std::fmod(*phase + step * signal.bufferFrames, 2.0 * std::numbers::pi);
    }
    std::lock_guard guard(self->lock_);
    auto it = self->procs_.find(id);
    if (it == self->procs_.end()) return;
    post_cycle(it->second, std::move(streams), channels, {host_time_ns(), kAudioTimeStampHostTimeValid});
  });
}

}  // namespace qmaudio::platform
