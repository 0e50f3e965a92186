#pragma once
// Random (version 4) UUIDs in their canonical 8-4-4-4-12 text form.

#include <optional>
#include <string>

namespace qmaudio {

// Nothing when the system's random source fails.
std::optional<std::string> random_uuid_text(bool upperCase);

}  // namespace qmaudio
