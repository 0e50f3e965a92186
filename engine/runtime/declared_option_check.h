#pragma once

// A request's option map held to the options a family declares. Each family reads its options
// where a stage takes them, and a stage that a request's path skips (streaming, voice conversion,
// the flow decoder after an empty generation) never reads its own: a family runs this check, with
// its stages' readers, on every request before any work, so a value is refused whichever path the
// request takes.

#include <span>
#include <string_view>
#include <vector>

#include "engine/model_spec/model_cli_interface.h"
#include "engine/options/option_map.h"

namespace engine::runtime {

// A second name under which a declared option is read, looked up after the declared one.
struct DeclaredOptionAlias {
    std::string_view name;
    std::string_view alias;
};

// Every declared option that the map sets (under its name or its alias; an empty value is absent,
// two different values conflict as find_option_match says) is held to its declared type:
//   "int"   a whole base-10 number in the signed 64-bit range ("<name> must be an integer")
//   "float" a finite float ("<name> must be a float" / "<name> must be a finite float")
//   "bool"  true/false, yes/no, on/off, 1/0
// and an int or float to its declared bounds: "<name> must be at least <min>" and "<name> must be
// at most <max>", the bound as declared. Enumerations, texts and paths are left to the family's
// readers, whose value lists may hold spellings the declaration does not (value aliases, a
// checkpoint's own speakers). Every failure is InvalidRequestError naming the option as it was set;
// a declared bound that is no number is the family's fault, a std::logic_error.
void check_declared_options(const OptionMap& options, const std::vector<CliOptionInfo>& declared,
                            std::span<const DeclaredOptionAlias> aliases = {});

}  // namespace engine::runtime
