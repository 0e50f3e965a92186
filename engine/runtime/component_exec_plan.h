#pragma once

// Which implementation runs each component of a session (the engine's own graphs by default,
// or a prebuilt model for another runtime), on which back end, with which artifact files and
// parameters. A family declares the choices in constant tables; the user picks through one
// option holding a JSON object.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/backend_config.h"
#include "engine/io/json.h"
#include "engine/options/option_map.h"

namespace engine::runtime {

// Declarations view caller-owned text and lists; every list may be empty.
struct ComponentImplSpec {
    std::string_view name;
    // The back ends that may be requested explicitly; empty refuses every explicit one.
    std::span<const core::BackendType> backends;
    std::span<const std::string_view> required_artifacts;
    std::span<const std::string_view> optional_artifacts;
    std::span<const std::string_view> params;
};

struct ComponentExecSpec {
    std::string_view component;  // its key in the option's object and in the result
    std::string_view default_impl;
    std::span<const ComponentImplSpec> impls;
};

struct ComponentExecPlan {
    std::string impl;
    std::optional<core::BackendType> backend;  // only when the user named one
    // Role to file path as given: neither resolved nor checked here.
    std::unordered_map<std::string, std::string> artifacts;
    std::unordered_map<std::string, io::json::Value> params;
};

// One plan per declared component, read from the option of that exact name, for example
// "<family>.exec_plan". Absent means every default; present it must be a JSON object, so an
// empty value fails (unlike most options, where empty counts as absent). Members:
//   "impl"      non-empty text; "default" keeps the declared default
//   "backend"   "cpu", "cuda", "hip", "rocm" (HIP), "vulkan", "metal", "webgpu" or "best"
//   "artifacts" object of role to non-empty file path
//   "params"    object, copied as JSON values
// Every failure is std::runtime_error beginning with the option name, for example
// "<option>.<component>: impl 'rknn' requires artifacts.main"; no partial result is returned.
std::unordered_map<std::string, ComponentExecPlan> parse_exec_plan(const OptionMap& options,
                                                                   std::string_view option_name,
                                                                   std::span<const ComponentExecSpec> components);

}  // namespace engine::runtime
