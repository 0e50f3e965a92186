#pragma once

#include "engine/io/json.h"
#include "engine/model_spec/option_declaration.h"
#include "engine/model_spec/spec_checks.h"

#include <string>
#include <string_view>

namespace engine::model_spec {

// The option scopes a dependency or one of its conditions may name.
const NameSet& dependency_scopes();

// The dependencies array at path E. A dependency names one of the document's own local
// options; an optional one is needed only under typed conditions on declared public keys.
void validate_dependencies(const io::json::Value& dependencies, const std::string& family,
                           const DeclaredOptions& declared, std::string_view path);

}  // namespace engine::model_spec
