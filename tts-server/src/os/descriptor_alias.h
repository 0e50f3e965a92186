#pragma once

// A name that reopens an open file itself, whatever its path now leads to, for code that
// takes only a path. The name means something to this process alone.

#include <optional>
#include <string>

namespace qmtts {

// The alias of the open file, or nothing when the system offers none that leads to it.
std::optional<std::string> descriptor_alias(int fd);

}  // namespace qmtts
