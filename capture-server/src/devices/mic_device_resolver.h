#pragma once
// Picks the input device a microphone track records: the one with the asked-for UID, or
// the system's default input when no UID is given.

#include <optional>
#include <string>

#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/os/audio_hardware.h"

namespace qmaudio::MicDeviceResolver {

// With a UID there is no fallback to the default input: an absent UID gives nothing.
std::optional<InputDevice> resolve(const std::optional<std::string>& uid, const InputDeviceProvider& provider,
                                   const IAudioHardware& hardware);

}  // namespace qmaudio::MicDeviceResolver
