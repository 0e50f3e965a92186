/*
 * Checks how input devices are found and described, using simulated hardware with chosen
 * properties. Low-level readers turn codes, arrays, text and stream layouts into values;
 * CoreAudioInputs builds its listing from such properties, and MicDeviceResolver picks one entry
 * of that listing. The last test follows a property listener from registration through delivery on
 * its queue to removal.
 */
#include <gtest/gtest.h>

#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/devices/mic_device_resolver.h"
#include "capture-server/src/json/json_writer.h"

namespace qmaudio {
namespace {

using platform::SimulatedAudioHardware;
using platform::SimulatedDevice;

TEST(InputDevice, FourCharacterCodes) {
  // A code prints as text only if all four bytes lie in 32 .. 126, so the trailing space of "usb "
  // survives. Otherwise the unsigned value is printed, which is how negative statuses such as -50
  // appear.
  EXPECT_EQ(CA::fourCC(four_char_code("usb ")), "usb ");
  EXPECT_EQ(CA::fourCC(0), "0");
  EXPECT_EQ(CA::fourCC(static_cast<std::uint32_t>(-50)), "4294967246");
  EXPECT_EQ(CA::fourCC(0x7F414243u), "2134983235");  // one byte outside 32 .. 126
}

TEST(InputDevice, TransportNames) {
  // A code without a name of its own falls back to its four-character text, space included, and 0
  // to "0".
  const std::pair<std::uint32_t, const char*> cases[] = {
      {four_char_code("airp"), "airplay"},     {four_char_code("blea"), "bluetooth"},
      {four_char_code("blue"), "bluetooth"},   {four_char_code("bltn"), "built-in"},
      {four_char_code("ccwd"), "continuity"},  {four_char_code("ccwl"), "continuity"},
      {four_char_code("dprt"), "displayport"}, {four_char_code("grup"), "aggregate"},
      {four_char_code("hdmi"), "hdmi"},        {four_char_code("thun"), "thunderbolt"},
      {four_char_code("usb "), "usb"},         {four_char_code("virt"), "virtual"},
      {four_char_code("pci "), "pci "},        {0, "0"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(CoreAudioInputs::transportName(value), name);
}

TEST(InputDevice, ListingKeepsUsableInputsInOrder) {
  auto hardware = std::make_shared<SimulatedAudioHardware>();
  // Only the first and last entries are usable. The others have no input channels, no UID, or a
  // UID with the prefix that process taps give their own aggregate devices.
  hardware->set_devices({
      {11, {1, 1}, "two-streams", "Interface", four_char_code("usb "), 48000.0},
      {2, {}, "output-only", "Speakers", four_char_code("bltn"), 48000.0},
      {3, {0}, "no-channels", "Empty", four_char_code("bltn"), 48000.0},
      {4, {2}, std::nullopt, "No UID", four_char_code("bltn"), 48000.0},
      {5, {2}, "app.quillmarsh.audio.tap.1234", "Own tap", four_char_code("grup"), 48000.0},
      {6, {1}, "nameless", std::nullopt, std::nullopt, std::nullopt},
  });
  auto inputs = CoreAudioInputs(hardware).inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // Channels add up over the streams, 1 + 1 = 2. Device 11 stays ahead of 6 because the order is
  // the hardware's, not that of the ids.
  EXPECT_EQ(inputs[0], (InputDevice{11, "two-streams", "Interface", "usb", 48000.0, 2}));
  // Missing properties do not drop a device: the UID stands in for the name, transport code 0
  // prints as "0" and the rate becomes 0.0.
  EXPECT_EQ(inputs[1], (InputDevice{6, "nameless", "nameless", "0", 0.0, 1}));
  EXPECT_EQ(write_json(JsonValue(inputs[0].json())).value(),
            R"({"id":11,"inputChannels":2,"name":"Interface","nominalSampleRate":48000,"transport":"usb","uid":"two-streams"})");
  EXPECT_TRUE(CoreAudioInputs(std::make_shared<SimulatedAudioHardware>()).inputs().empty());
}

TEST(InputDevice, StreamConfigurationsAreReadInTheLayersLayout) {
  EXPECT_EQ(stream_configuration_channels(platform::encode_stream_configuration({2, 1, 4})),
            (std::vector<std::uint32_t>{2, 1, 4}));
  auto cut = platform::encode_stream_configuration({2, 1});
  // The count at the head of the list still says 2, so reading has to be limited by the bytes
  // present and not by the count alone.
  cut.resize(cut.size() - 1);  // the second buffer record is incomplete
  EXPECT_EQ(stream_configuration_channels(cut), (std::vector<std::uint32_t>{2}));
  // Two bytes are too few even for the count.
  EXPECT_TRUE(stream_configuration_channels({1, 0}).empty());
}

TEST(InputDevice, ArrayAndTextProperties) {
  auto hardware = std::make_shared<SimulatedAudioHardware>();
  hardware->set_devices({{7, {1}, "u7", std::nullopt}, {9, {1}, "u9", "Nine"}});
  EXPECT_EQ(CA::getArray(*hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                         kAudioObjectPropertyScopeGlobal, 0),
            (std::vector<std::uint32_t>{7, 9}));
  // An object that does not exist gives an empty list, just as one without entries would.
  EXPECT_TRUE(CA::getArray(*hardware, 42, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0).empty());
  EXPECT_EQ(CA::string(*hardware, 9, kAudioObjectPropertyName), "Nine");
  // A device without a name and a device that does not exist both read as nullopt, so a caller
  // cannot tell them apart by this.
  EXPECT_EQ(CA::string(*hardware, 7, kAudioObjectPropertyName), std::nullopt);
  EXPECT_EQ(CA::string(*hardware, 8, kAudioDevicePropertyDeviceUID), std::nullopt);
}

TEST(MicDeviceResolver, PicksByUidOrTheDefaultInputWithoutFallback) {
  auto hardware = std::make_shared<SimulatedAudioHardware>();
  hardware->set_devices({{3, {1}, "desk", "Desk"}, {4, {2}, "usb", "USB"}});
  CoreAudioInputs inputs(hardware);
  // The UID asked for, the default input the hardware reports, and the id expected. nullopt as
  // default_input makes the query itself fail, whereas 0 is a successful answer meaning no device.
  struct Case {
    std::optional<std::string> uid;
    std::optional<AudioObjectID> default_input;
    std::optional<AudioObjectID> chosen;
  };
  const Case cases[] = {
      {"usb", 3, 4},
      {"gone", 3, std::nullopt},  // no fallback to the default input
      {std::nullopt, 3, 3},
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},  // the query fails
      {std::nullopt, 99, std::nullopt},            // the default is not an input
  };
  for (const Case& c : cases) {
    hardware->set_default_input(c.default_input);
    // With a UID only that device will do: "usb" yields 4 although the default is 3. Without one,
    // the default must also appear in the listing, which is why 99 yields nothing.
    auto device = MicDeviceResolver::resolve(c.uid, inputs, *hardware);
    EXPECT_EQ(device ? std::optional<AudioObjectID>(device->id) : std::nullopt, c.chosen) << c.uid.value_or("-");
  }
}

TEST(CAListener, RunsOnItsQueueUntilCancelled) {
  using namespace std::chrono_literals;
  auto hardware = std::make_shared<SimulatedAudioHardware>();
  hardware->set_devices({{3, {1}, "desk", "Desk"}});
  auto queue = make_serial_queue("test.listener");
  DispatchSemaphore fired;
  // A plain bool is enough, since the callback sets it before signalling and the test reads it
  // after waiting.
  bool on_queue = false;
  auto listener = CA::Listener::make(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                                     kAudioObjectPropertyScopeGlobal, queue, [&] {
                                       on_queue = queue->is_current();
                                       fired.signal();
                                     });
  ASSERT_TRUE(listener);
  EXPECT_EQ(hardware->listener_count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 1);
  // Changing the default input is what triggers the listener.
  hardware->set_default_input(3);
  ASSERT_TRUE(fired.wait_for(5s));
  EXPECT_TRUE(on_queue);

  listener->cancel();
  // The second cancel must be harmless and leave the count at 0.
  listener->cancel();
  EXPECT_FALSE(listener->is_active());
  EXPECT_EQ(hardware->listener_count(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 0);
  // Another change of the same property, which must no longer reach the block.
  hardware->set_default_input(0);
  EXPECT_FALSE(fired.wait_for(100ms));

  // Registration on an object that does not exist is refused; destruction removes.
  EXPECT_FALSE(CA::Listener::make(hardware, 77, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                  queue, [] {}));
  {
    // Not cancelled explicitly: leaving the scope has to take the registration off the hardware.
    auto scoped = CA::Listener::make(hardware, 3, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                     queue, [] {});
    EXPECT_EQ(hardware->listener_count(3, kAudioDevicePropertyDeviceIsAlive), 1);
  }
  EXPECT_EQ(hardware->listener_count(3, kAudioDevicePropertyDeviceIsAlive), 0);
}

}  // namespace
}  // namespace qmaudio
