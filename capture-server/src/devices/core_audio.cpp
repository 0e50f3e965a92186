#include "capture-server/src/devices/core_audio.h"

#include <cstring>

namespace qmaudio::CA {

Listener::Listener(std::shared_ptr<IAudioHardware> hardware, AudioObjectID object, AudioObjectPropertyAddress where,
                   std::shared_ptr<DispatchQueue> on, AudioObjectPropertyListenerBlock registered)
    : obj(object), address(where), queue(std::move(on)), block(std::move(registered)), hardware_(std::move(hardware)) {}

std::shared_ptr<Listener> Listener::make(std::shared_ptr<IAudioHardware> hardware, AudioObjectID obj,
                                         std::uint32_t selector, std::uint32_t scope,
                                         std::shared_ptr<DispatchQueue> queue, std::function<void()> handler) {
  AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  auto block = std::make_shared<const std::function<void(AudioObjectID, std::span<const AudioObjectPropertyAddress>)>>(
      [handler = std::move(handler)](AudioObjectID, std::span<const AudioObjectPropertyAddress>) { handler(); });
  if (hardware->add_property_listener(obj, address, queue, block) != noErr) return nullptr;
  return std::make_shared<Listener>(std::move(hardware), obj, address, std::move(queue), std::move(block));
}

Listener::~Listener() { cancel(); }

void Listener::cancel() {
  if (!active_) return;
  active_ = false;
  hardware_->remove_property_listener(obj, address, queue, block);
}

std::optional<std::string> string(const IAudioHardware& hardware, AudioObjectID obj, std::uint32_t selector) {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  if (!hardware.has_property(obj, address)) return std::nullopt;
  std::optional<std::string> text;
  if (hardware.get_property_string(obj, address, text) != noErr) return std::nullopt;
  return text;
}

std::string fourCC(std::uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
    if (byte < 32 || byte > 126) return std::to_string(code);
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

std::vector<std::uint32_t> getArray(const IAudioHardware& hardware, AudioObjectID obj, std::uint32_t selector,
                                    std::uint32_t scope, std::uint32_t fill) {
  AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (hardware.get_property_data_size(obj, address, size) != noErr || size < sizeof(std::uint32_t)) return {};
  std::vector<std::uint32_t> values(size / sizeof(std::uint32_t), fill);
  std::uint32_t read = static_cast<std::uint32_t>(values.size() * sizeof(std::uint32_t));
  if (hardware.get_property_data(obj, address, read, values.data()) != noErr) return {};
  values.resize(read / sizeof(std::uint32_t));
  return values;
}

namespace {

template <typename T>
std::optional<T> get_scalar(const IAudioHardware& hardware, AudioObjectID obj,
                            const AudioObjectPropertyAddress& address) {
  T value{};
  std::uint32_t size = sizeof value;
  if (hardware.get_property_data(obj, address, size, &value) != noErr || size != sizeof value) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> getUInt32(const IAudioHardware& hardware, AudioObjectID obj,
                                       const AudioObjectPropertyAddress& address) {
  return get_scalar<std::uint32_t>(hardware, obj, address);
}

std::optional<double> getFloat64(const IAudioHardware& hardware, AudioObjectID obj,
                                 const AudioObjectPropertyAddress& address) {
  return get_scalar<double>(hardware, obj, address);
}

std::optional<AudioObjectID> defaultInputDevice(const IAudioHardware& hardware) {
  auto id = getUInt32(hardware, kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice});
  if (!id || *id == 0) return std::nullopt;
  return *id;
}

}  // namespace qmaudio::CA
