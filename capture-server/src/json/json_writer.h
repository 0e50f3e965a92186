#pragma once
// Compact JSON as the desktop product reads it: no whitespace, keys in byte order at
// every level, and "/" written as "\/".

#include <optional>
#include <string>

#include "capture-server/src/json/json_value.h"

namespace qmaudio {

// Nothing when the value cannot be written (a number that is not finite, or text that
// is not valid UTF-8).
std::optional<std::string> write_json(const JsonValue& value);
// The same, one member or element a line, indented, for files people read.
std::optional<std::string> write_pretty_json(const JsonValue& value);

}  // namespace qmaudio
