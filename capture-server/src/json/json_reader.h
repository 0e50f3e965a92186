#pragma once
// Strict JSON reading of request bodies and scenario files: a top-level array or object,
// well-formed UTF-8, no trailing content, nesting at most 512 levels deep.

#include <optional>
#include <string_view>

#include "capture-server/src/json/json_value.h"

namespace qmaudio {

// Nothing when the text is not such a JSON document.
std::optional<JsonValue> read_json(std::string_view text);

// The document when it is a JSON object at the top level, else nothing.
std::optional<JsonObject> read_json_object(std::string_view text);

}  // namespace qmaudio
