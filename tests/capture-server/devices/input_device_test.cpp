#include <gtest/gtest.h>

#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/json/json_writer.h"

namespace qmaudio {
namespace {

constexpr std::uint32_t code(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

TEST(InputDevice, FourCharacterCodes) {
  EXPECT_EQ(four_cc(code("usb ")), "usb ");
  EXPECT_EQ(four_cc(0), "0");
  EXPECT_EQ(four_cc(static_cast<std::uint32_t>(-50)), "4294967246");
}

TEST(InputDevice, TransportNames) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {code("airp"), "airplay"},   {code("blea"), "bluetooth"}, {code("blue"), "bluetooth"},
      {code("bltn"), "built-in"},  {code("ccwd"), "continuity"}, {code("ccwl"), "continuity"},
      {code("dprt"), "displayport"}, {code("grup"), "aggregate"}, {code("hdmi"), "hdmi"},
      {code("thun"), "thunderbolt"}, {code("usb "), "usb"},      {code("virt"), "virtual"},
      {code("pci "), "pci "},      {0, "0"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(transport_name(value), name);
}

TEST(InputDevice, ListingKeepsUsableInputsInOrder) {
  auto system = std::make_shared<platform::SimulatedSystem>();
  system->set_devices({
      {1, {1, 1}, "two-streams", "Interface", code("usb "), 48000.0},
      {2, {}, "output-only", "Speakers", code("bltn"), 48000.0},
      {3, {0}, "no-channels", "Empty", code("bltn"), 48000.0},
      {4, {2}, std::nullopt, "No UID", code("bltn"), 48000.0},
      {5, {2}, "app.quillmarsh.audio.tap.1234", "Own tap", code("grup"), 48000.0},
      {6, {1}, "nameless", std::nullopt, std::nullopt, std::nullopt},
  });
  auto inputs = HardwareInputs(system).inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], (InputDevice{1, "two-streams", "Interface", "usb", 48000.0, 2}));
  EXPECT_EQ(inputs[1], (InputDevice{6, "nameless", "nameless", "0", 0.0, 1}));
  EXPECT_EQ(write_json(JsonValue(inputs[0].json())).value(),
            R"({"id":1,"inputChannels":2,"name":"Interface","nominalSampleRate":48000,"transport":"usb","uid":"two-streams"})");
}

}  // namespace
}  // namespace qmaudio
