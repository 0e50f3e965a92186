// Picks the real system, or the simulated one a test scenario describes.

#include <cstdlib>
#include <string_view>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/os/system_services.h"

namespace qmaudio {

// Any text returned is a failure message, which the caller prints before exiting.
std::variant<SystemServices, std::string> make_system_services() {
  const char* enabled = std::getenv("QUILLMARSH_AUDIO_TEST_STRATEGIES");
  const char* scenario = std::getenv("QUILLMARSH_AUDIO_SCENARIO");
  // The flag must be exactly "1" and the path non-empty; a path without the flag still gives the
  // real system.
  if (enabled == nullptr || std::string_view(enabled) != "1" || scenario == nullptr || *scenario == '\0')
    return platform::make_linux_services();
  auto loaded = platform::load_scenario_file(scenario);
  // A scenario that does not load is an error, never a fallback to the real system.
  if (auto* error = std::get_if<std::string>(&loaded)) return "scenario " + *error;
  return std::get<std::shared_ptr<platform::SimulatedSystem>>(loaded)->services();
}

}  // namespace qmaudio
