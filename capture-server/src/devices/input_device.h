#pragma once
// Audio input devices: the value that describes one, and the listing of the system's
// input devices from the hardware audio layer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/audio_hardware.h"

namespace qmaudio {

struct InputDevice {
  std::uint32_t id = 0;
  std::string uid;
  std::string name;
  std::string transport;
  double nominalRate = 0;
  int inputChannels = 1;

  JsonObject json() const;
  bool operator==(const InputDevice&) const = default;
};

class InputDeviceProvider {
 public:
  virtual ~InputDeviceProvider() = default;
  virtual std::vector<InputDevice> inputs() const = 0;
};

// The hardware layer's devices that have input channels and a UID, in the layer's
// order, leaving out this server's own tap devices.
class CoreAudioInputs final : public InputDeviceProvider {
 public:
  explicit CoreAudioInputs(std::shared_ptr<IAudioHardware> hardware) : hardware_(std::move(hardware)) {}
  std::vector<InputDevice> inputs() const override;

  // The name of a four-character transport type code.
  static std::string transportName(std::uint32_t code);

 private:
  std::shared_ptr<IAudioHardware> hardware_;
};

// The channel count of every buffer of a stream configuration (an audio buffer list in
// the hardware layer's layout); buffers beyond the given bytes are not counted.
std::vector<std::uint32_t> stream_configuration_channels(const std::vector<std::uint8_t>& bytes);

}  // namespace qmaudio
