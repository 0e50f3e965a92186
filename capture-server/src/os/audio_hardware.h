#pragma once
// The hardware audio layer as the device listing sees it: each device with the
// properties it could be read for, and the system's default input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmaudio {

struct HardwareDevice {
  std::uint32_t id = 0;
  // Channel count of each input stream; empty when the stream layout is unreadable.
  std::vector<int> input_stream_channels;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<std::uint32_t> transport;  // four-character transport code
  std::optional<double> nominal_rate;
};

class IAudioHardware {
 public:
  virtual ~IAudioHardware() = default;
  virtual std::vector<HardwareDevice> devices() const = 0;
  // The default input device's id; nothing when the query fails.
  virtual std::optional<std::uint32_t> default_input_device() const = 0;
};

}  // namespace qmaudio
