#pragma once
// Small utilities over the hardware audio layer: property listeners, text and array
// properties, and the rendering of four-character codes and statuses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio::CA {

// One registered property listener (element 0). Its block runs the handler on the
// queue given at construction; cancelling, or destroying the listener, removes it.
class Listener {
 public:
  // Nothing when the hardware layer refuses the registration.
  static std::shared_ptr<Listener> make(std::shared_ptr<IAudioHardware> hardware, AudioObjectID obj,
                                        std::uint32_t selector, std::uint32_t scope,
                                        std::shared_ptr<DispatchQueue> queue, std::function<void()> handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Removes the block while active; later calls do nothing.
  void cancel();
  bool is_active() const { return active_; }

  const AudioObjectID obj;
  const AudioObjectPropertyAddress address;
  const std::shared_ptr<DispatchQueue> queue;
  const AudioObjectPropertyListenerBlock block;

  Listener(std::shared_ptr<IAudioHardware> hardware, AudioObjectID object, AudioObjectPropertyAddress where,
           std::shared_ptr<DispatchQueue> on, AudioObjectPropertyListenerBlock registered);

 private:
  std::shared_ptr<IAudioHardware> hardware_;
  bool active_ = true;
};

// The object's text property (global scope, element 0); nothing when the object lacks
// it, the read fails or it holds no text.
std::optional<std::string> string(const IAudioHardware& hardware, AudioObjectID obj, std::uint32_t selector);

// The four bytes, most significant first, when each is printable (32 .. 126); else the
// code's unsigned decimal. A status passes its 32-bit pattern: -50 is 4294967246.
std::string fourCC(std::uint32_t code);

// An array property of 32-bit elements (element 0); empty on any failure.
std::vector<std::uint32_t> getArray(const IAudioHardware& hardware, AudioObjectID obj, std::uint32_t selector,
                                    std::uint32_t scope, std::uint32_t fill);

// A fixed-size scalar property; nothing when the read fails or is short.
std::optional<std::uint32_t> getUInt32(const IAudioHardware& hardware, AudioObjectID obj,
                                       const AudioObjectPropertyAddress& address);
std::optional<double> getFloat64(const IAudioHardware& hardware, AudioObjectID obj,
                                 const AudioObjectPropertyAddress& address);

// The system's default input device; nothing when the read fails or names device 0.
std::optional<AudioObjectID> defaultInputDevice(const IAudioHardware& hardware);

}  // namespace qmaudio::CA
