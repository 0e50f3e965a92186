#pragma once

#include "engine/io/json.h"
#include "engine/model_spec/spec_checks.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace engine::model_spec {

// The 11 option types a declaration may name.
const NameSet& option_types();

// The option names a document declares, per scope ("request", "session", "load"; every
// scope present). local_names holds the names as written; public_keys the keys callers
// use: the name itself for "request", family + "." + name for the other scopes.
struct DeclaredOptions {
    std::unordered_map<std::string, NameSet> local_names;
    std::unordered_map<std::string, NameSet> public_keys;
};

// A dotted request option name must lie in the family's own namespace ("<family>.<name>").
void validate_request_option_name(const std::string& name, const std::string& family, std::string_view path);

// One declaration of the given scope, at path O (for example P.options.session[2]).
void validate_option(const io::json::Value& declaration, const std::string& family, std::string_view scope,
                     std::string_view path);

// The options section: the three scope arrays in the order request, session, load, each
// declaration validated, then the declared names collected.
DeclaredOptions validate_options_section(const io::json::Value& options, const std::string& family,
                                         std::string_view path);

}  // namespace engine::model_spec
