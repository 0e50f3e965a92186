#pragma once
// Scenario files for the simulated browser, so the built program can be run end to end:
// a JSON object whose members set the fields of `ChromeScenario` (camel-case names, all optional).
#include <optional>
#include <string_view>

#include "browser-helper/platform/sim/sim_chrome.h"

namespace platform::sim {

// Nothing when the text is not a valid scenario (bad JSON, an unknown member, a wrong type).
std::optional<ChromeScenario> parse_chrome_scenario(std::string_view json);

}  // namespace platform::sim
