#include "capture-server/src/devices/input_device.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/process_tap.h"

namespace qmaudio {

namespace {

constexpr std::array<std::pair<std::uint32_t, const char*>, 12> kTransportNames{{
    {four_char_code("airp"), "airplay"},
    {four_char_code("blea"), "bluetooth"},
    {four_char_code("blue"), "bluetooth"},
    {four_char_code("bltn"), "built-in"},
    {four_char_code("ccwd"), "continuity"},
    {four_char_code("ccwl"), "continuity"},
    {four_char_code("dprt"), "displayport"},
    {four_char_code("grup"), "aggregate"},
    {four_char_code("hdmi"), "hdmi"},
    {four_char_code("thun"), "thunderbolt"},
    {four_char_code("usb "), "usb"},
    {four_char_code("virt"), "virtual"},
}};


// Total input channels of a device; 0 when its stream configuration is unreadable.
int input_channels(const IAudioHardware& hardware, AudioObjectID id) {
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (hardware.get_property_data_size(id, address, size) != noErr || size == 0) return 0;
  std::vector<std::uint8_t> bytes(size);
  if (hardware.get_property_data(id, address, size, bytes.data()) != noErr) return 0;
  bytes.resize(size);
  int total = 0;
  for (std::uint32_t channels : stream_configuration_channels(bytes)) total += static_cast<int>(channels);
  return total;
}

}  // namespace

JsonObject InputDevice::json() const {
  return JsonObject{{"id", static_cast<std::int64_t>(id)},
                    {"uid", uid},
                    {"name", name},
                    {"transport", transport},
                    {"nominalSampleRate", nominalRate},
                    {"inputChannels", inputChannels}};
}

std::vector<std::uint32_t> stream_configuration_channels(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> channels;
  if (bytes.size() < sizeof(std::uint32_t)) return channels;
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data(), sizeof count);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::size_t at = offsetof(AudioBufferList, mBuffers) + k * sizeof(AudioBuffer);
    if (at + sizeof(AudioBuffer) > bytes.size()) break;
    AudioBuffer buffer;
    std::memcpy(&buffer, bytes.data() + at, sizeof buffer);
    channels.push_back(buffer.mNumberChannels);
  }
  return channels;
}

std::string CoreAudioInputs::transportName(std::uint32_t code) {
  for (const auto& [known, name] : kTransportNames)
    if (known == code) return name;
  return CA::fourCC(code);
}

std::vector<InputDevice> CoreAudioInputs::inputs() const {
  std::vector<InputDevice> devices;
  const IAudioHardware& hardware = *hardware_;
  for (AudioObjectID id : CA::getArray(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                       kAudioObjectPropertyScopeGlobal, 0)) {
    int channels = input_channels(hardware, id);
    if (channels <= 0) continue;
    auto uid = CA::string(hardware, id, kAudioDevicePropertyDeviceUID);
    // The server's own process-tap aggregate devices are never offered as inputs.
    if (!uid || uid->starts_with(CoreAudioTap::kAggregateUIDPrefix)) continue;
    InputDevice device;
    device.id = id;
    device.uid = *uid;
    device.transport = transportName(CA::getUInt32(hardware, id, {kAudioDevicePropertyTransportType}).value_or(0));
    device.name = CA::string(hardware, id, kAudioObjectPropertyName).value_or(*uid);
    device.nominalRate = CA::getFloat64(hardware, id, {kAudioDevicePropertyNominalSampleRate}).value_or(0.0);
    device.inputChannels = channels;
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace qmaudio
