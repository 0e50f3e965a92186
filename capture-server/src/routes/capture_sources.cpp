/*
 * Builds the sources answer from three read-only views of the system: the default input is looked
 * up once, each input device is compared with it, and running applications are folded into one
 * entry per bundle identifier.
 */
#include "capture-server/src/routes/capture_sources.h"

#include <map>
#include <optional>

#include "capture-server/src/devices/core_audio.h"

namespace qmaudio::CaptureSources {

JsonObject json(const InputDeviceProvider& inputs, const IAudioHardware& hardware, const IWorkspace& workspace) {
  // Without a default input, every device is listed with isDefault false.
  std::optional<AudioObjectID> default_id = CA::defaultInputDevice(hardware);

  JsonArray input_list;
  for (const InputDevice& device : inputs.inputs()) {
    input_list.push_back(JsonObject{{"uid", device.uid},
                                    {"name", device.name},
                                    {"transport", device.transport},
                                    {"isDefault", default_id.has_value() && device.id == *default_id}});
  }

  struct Group {
    std::string name;
    JsonArray pids;
  };
  std::map<std::string, Group> groups;  // ordered by bundle identifier
  for (const RunningApplication& app : workspace.running_applications()) {
    if (app.activation_policy != activation_regular || !app.bundle_id || app.pid < 1) continue;
    // Only the first process of a bundle creates the group and names it; later ones add just their
    // pid, so pids 40 and 52 of one bundle give one entry.
    auto [it, first] = groups.try_emplace(*app.bundle_id);
    if (first) it->second.name = app.localized_name.value_or(*app.bundle_id);
    it->second.pids.push_back(app.pid);
  }
  JsonArray applications;
  for (auto& [bundle, group] : groups)
    applications.push_back(JsonObject{{"bundleId", bundle}, {"name", group.name}, {"pids", std::move(group.pids)}});

  return JsonObject{{"inputs", std::move(input_list)}, {"applications", std::move(applications)}};
}

}  // namespace qmaudio::CaptureSources
