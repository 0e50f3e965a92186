/*
 * Takes one snapshot of the provider's inputs and searches it by UID, or by the object id of the
 * system default when no UID is given.
 */
#include "capture-server/src/devices/mic_device_resolver.h"

#include "capture-server/src/devices/core_audio.h"

namespace qmaudio::MicDeviceResolver {

std::optional<InputDevice> resolve(const std::optional<std::string>& uid, const InputDeviceProvider& provider,
                                   const IAudioHardware& hardware) {
  std::vector<InputDevice> list = provider.inputs();
  if (uid) {
    for (InputDevice& device : list)
      if (device.uid == *uid) return std::move(device);
    return std::nullopt;
  }
  auto default_id = CA::defaultInputDevice(hardware);
  if (!default_id) return std::nullopt;
  // A default input that the provider leaves out of its list gives nothing, not some other device.
  for (InputDevice& device : list)
    if (device.id == *default_id) return std::move(device);
  return std::nullopt;
}

}  // namespace qmaudio::MicDeviceResolver
