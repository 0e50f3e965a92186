#pragma once
// Audio input devices: the value that describes one, and the listing of the system's
// devices from the hardware audio layer.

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

// The four bytes of a code, most significant first, when all are printable; else its
// unsigned decimal.
std::string four_cc(std::uint32_t code);

// The name of a four-character transport type code.
std::string transport_name(std::uint32_t code);

// Lists the hardware layer's devices that have input channels and a UID, leaving out
// this server's own tap devices.
class HardwareInputs final : public InputDeviceProvider {
 public:
  explicit HardwareInputs(std::shared_ptr<IAudioHardware> hardware) : hardware_(std::move(hardware)) {}
  std::vector<InputDevice> inputs() const override;

 private:
  std::shared_ptr<IAudioHardware> hardware_;
};

}  // namespace qmaudio
