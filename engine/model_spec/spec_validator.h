#pragma once

#include "engine/io/json.h"
#include "engine/model_spec/spec_checks.h"

#include <string_view>

namespace engine::model_spec {

// Checks a parsed model specification and throws std::runtime_error at the first violation,
// its text "<error path>: <message>" with the error path starting at the label (the
// document's origin). A document with "schema_version" must hold 1 and is checked
// completely; one without it is a legacy document, of which only "family" and "sources"
// are checked. Nothing is repaired: a document that passes is read as it is.
void validate_spec(const io::json::Value& document, std::string_view label);

// A schema-version-1 document at the label.
void validate_v1(const io::json::Value& document, std::string_view label);

// One element of "sources" (both forms) at its path: a format, named roots, and resource
// ids that point into those roots.
void validate_legacy_source(const io::json::Value& source, std::string_view path);

// The formats of sources and packages.
const NameSet& source_formats();

}  // namespace engine::model_spec
