#pragma once
// The answer of GET sources: the input devices and the applications whose sound can be
// recorded.

#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/workspace.h"

namespace qmaudio::CaptureSources {

// {"inputs": [{uid, name, transport, isDefault}], "applications": [{bundleId, name, pids}]};
// applications are the regular ones with a bundle and a pid, one entry per bundle in
// ascending bundle order.
JsonObject json(const InputDeviceProvider& inputs, const IAudioHardware& hardware, const IWorkspace& workspace);

}  // namespace qmaudio::CaptureSources
