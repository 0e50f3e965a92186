#pragma once

#include "engine/io/json.h"
#include "engine/model_spec/spec_checks.h"

#include <string_view>

namespace engine::model_spec {

// The 24 precisions a package may declare.
const NameSet& package_precisions();
// The five download descriptor kinds.
const NameSet& download_kinds();

// The packages array at path K; returns the package ids. A package without its own
// download needs the document's package_defaults.download; an empty array is allowed only
// for an experimental family; otherwise exactly one package is the default.
NameSet validate_packages(const io::json::Value& packages, std::string_view path, bool has_default_download,
                          bool experimental);

// One download descriptor at path D; its kind decides the other members.
void validate_download(const io::json::Value& descriptor, std::string_view path);

}  // namespace engine::model_spec
