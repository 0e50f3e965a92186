#include "capture-server/src/devices/input_device.h"

#include <array>
#include <utility>

namespace qmaudio {

namespace {

constexpr std::uint32_t code(const char (&text)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

constexpr std::array<std::pair<std::uint32_t, const char*>, 12> kTransportNames{{
    {code("airp"), "airplay"},
    {code("blea"), "bluetooth"},
    {code("blue"), "bluetooth"},
    {code("bltn"), "built-in"},
    {code("ccwd"), "continuity"},
    {code("ccwl"), "continuity"},
    {code("dprt"), "displayport"},
    {code("grup"), "aggregate"},
    {code("hdmi"), "hdmi"},
    {code("thun"), "thunderbolt"},
    {code("usb "), "usb"},
    {code("virt"), "virtual"},
}};

// The server's own process-tap aggregate devices are never offered as inputs.
constexpr std::string_view kOwnTapPrefix = "app.quillmarsh.audio.tap.";

}  // namespace

JsonObject InputDevice::json() const {
  return JsonObject{{"id", static_cast<std::int64_t>(id)},
                    {"uid", uid},
                    {"name", name},
                    {"transport", transport},
                    {"nominalSampleRate", nominalRate},
                    {"inputChannels", inputChannels}};
}

std::string four_cc(std::uint32_t value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<unsigned char>((value >> shift) & 0xFF);
    if (byte < 32 || byte > 126) return std::to_string(value);
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

std::string transport_name(std::uint32_t value) {
  for (const auto& [known, name] : kTransportNames)
    if (known == value) return name;
  return four_cc(value);
}

std::vector<InputDevice> HardwareInputs::inputs() const {
  std::vector<InputDevice> devices;
  for (const HardwareDevice& device : hardware_->devices()) {
    int channels = 0;
    for (int stream : device.input_stream_channels) channels += stream;
    if (channels <= 0 || !device.uid) continue;
    if (device.uid->starts_with(kOwnTapPrefix)) continue;
    InputDevice input;
    input.id = device.id;
    input.uid = *device.uid;
    input.name = device.name.value_or(*device.uid);
    input.transport = transport_name(device.transport.value_or(0));
    input.nominalRate = device.nominal_rate.value_or(0.0);
    input.inputChannels = channels;
    devices.push_back(std::move(input));
  }
  return devices;
}

}  // namespace qmaudio
