/*
 * Turns one JSON-valued option into a plan for each declared component. parse_exec_plan reads the
 * document and refuses undeclared keys, then for each declaration starts from the default
 * implementation, has apply_members lay the user's members over it, and has check_plan compare the
 * result with the declared tables. Shape errors surface in the first of these two steps and
 * unsupported choices in the second, because the roles, parameters and back ends allowed depend on
 * the implementation finally chosen. An exception at any point abandons all the plans built so
 * far.
 */
#include "engine/runtime/component_exec_plan.h"

#include <algorithm>
#include <stdexcept>

namespace engine::runtime {

namespace {

using io::json::Value;

// One accepted spelling of a back end. Several rows may share a type, as "hip" and "rocm" do, so a
// type does not lead back to the text the user wrote.
struct BackendName {
    std::string_view name;
    core::BackendType type;
};

// SYCL cannot be requested here.
constexpr BackendName backend_names[] = {
    {"cpu", core::BackendType::cpu},       {"cuda", core::BackendType::cuda},
    {"hip", core::BackendType::hip},       {"rocm", core::BackendType::hip},
    {"vulkan", core::BackendType::vulkan}, {"metal", core::BackendType::metal},
    {"webgpu", core::BackendType::webgpu}, {"best", core::BackendType::best},
};

// T is deduced from both arguments, so the value must have exactly the list's element type. This
// is why callers turn a std::string into a std::string_view first.
template <typename T>
bool contains(std::span<const T> list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

Value read_document(const OptionMap& options, const std::string& option_name) {
    const auto found = options.find(option_name);
    if (found == options.end()) {
        // An empty object has no members, so every declared component then keeps its defaults and
        // still goes through check_plan.
        return Value::make_object({});
    }
    Value document;
    try {
        document = io::json::parse(found->second);
    } catch (const std::exception& e) {
        // The parser does not know which option it was given, so its message gets the option name
        // in front here.
        throw std::runtime_error(option_name + ": " + e.what());
    }
    if (!document.is_object()) {
        throw std::runtime_error(option_name + " must be a JSON object");
    }
    return document;
}

// Applies the user's members for one component to its plan.
void apply_members(const Value& members, const std::string& prefix, ComponentExecPlan& plan) {
    if (!members.is_object()) {
        throw std::runtime_error(prefix + " must be a JSON object");
    }
    for (const auto& [key, value] : members.as_object()) {
        if (key == "impl") {
            if (!value.is_string() || value.as_string().empty()) {
                throw std::runtime_error(prefix + ".impl must be a nonempty string");
            }
            // "default" leaves the name that parse_exec_plan put there, so the finished plan holds
            // the declared implementation's own name and not the word "default".
            if (value.as_string() != "default") {
                plan.impl = value.as_string();
            }
        } else if (key == "backend") {
            if (!value.is_string()) {
                throw std::runtime_error(prefix + ".backend must be a string");
            }
            const std::string& name = value.as_string();
            // The comparison is exact, so "CUDA" is refused while "cuda" is found.
            const auto row = std::find_if(std::begin(backend_names), std::end(backend_names),
                                          [&name](const BackendName& entry) { return entry.name == name; });
            if (row == std::end(backend_names)) {
                throw std::runtime_error(prefix + ": unknown backend '" + value.as_string() + "'");
            }
            plan.backend = row->type;
        } else if (key == "artifacts") {
            if (!value.is_object()) {
                throw std::runtime_error(prefix + ".artifacts must be an object of named files");
            }
            // Only the shape is checked here. "artifacts" may be visited before "impl", when
            // plan.impl still holds the default, so whether a role is allowed has to wait for
            // check_plan.
            for (const auto& [role, path] : value.as_object()) {
                if (!path.is_string() || path.as_string().empty()) {
                    throw std::runtime_error(prefix + ".artifacts." + role + " must be a nonempty file path");
                }
                plan.artifacts[role] = path.as_string();
            }
        } else if (key == "params") {
            if (!value.is_object()) {
                throw std::runtime_error(prefix + ".params must be an object");
            }
            plan.params = {value.as_object().begin(), value.as_object().end()};
        } else {
            throw std::runtime_error(prefix + ": unknown field '" + key + "'");
        }
    }
}

// Checks the finished plan against the implementation it names.
void check_plan(const ComponentExecSpec& spec, const std::string& prefix, const ComponentExecPlan& plan) {
    // Defaults take the same path as user choices: a declared default that is not in spec.impls
    // fails here even when the option is absent, and so does a default with required artifacts
    // that nobody supplied.
    const auto impl = std::find_if(spec.impls.begin(), spec.impls.end(),
                                   [&](const ComponentImplSpec& entry) { return entry.name == plan.impl; });
    if (impl == spec.impls.end()) {
        throw std::runtime_error(prefix + ": unsupported impl '" + plan.impl + "'");
    }
    // An unset back end passes whatever the list holds. "best" gets no special treatment: it has
    // to be listed like the others.
    if (plan.backend && !contains(impl->backends, *plan.backend)) {
        throw std::runtime_error(prefix + ": requested backend is not supported by implementation '" + plan.impl + "'");
    }
    for (const auto& [role, path] : plan.artifacts) {
        const std::string_view given = role;
        if (!contains(impl->required_artifacts, given) && !contains(impl->optional_artifacts, given)) {
            throw std::runtime_error(prefix + ": unsupported artifact role '" + role + "' for impl '" + plan.impl + "'");
        }
    }
    // This runs after the check for unknown roles, so a misspelt required role is reported as
    // unsupported under the name the user typed, not as missing.
    for (const std::string_view role : impl->required_artifacts) {
        if (!plan.artifacts.contains(std::string(role))) {
            throw std::runtime_error(prefix + ": impl '" + plan.impl + "' requires artifacts." + std::string(role));
        }
    }
    for (const auto& [name, value] : plan.params) {
        if (!contains(impl->params, std::string_view(name))) {
            throw std::runtime_error(prefix + ": unsupported parameter '" + name + "' for impl '" + plan.impl + "'");
        }
    }
}

}  // namespace

std::unordered_map<std::string, ComponentExecPlan> parse_exec_plan(const OptionMap& options,
                                                                   std::string_view option_name,
                                                                   std::span<const ComponentExecSpec> components) {
    const std::string option(option_name);
    // Looked up by its exact name: an empty value is a malformed document, not an absent one.
    const Value document = read_document(options, option);
    // The loop that builds the plans walks the declarations, not the document, so without this
    // pass a misspelt component would be ignored and its settings silently lost.
    for (const auto& member : document.as_object()) {
        const std::string& key = member.first;
        const bool declared = std::any_of(components.begin(), components.end(),
                                          [&key](const ComponentExecSpec& spec) { return spec.component == key; });
        if (!declared) {
            throw std::runtime_error(option + ": unsupported component '" + key + "'");
        }
    }
    std::unordered_map<std::string, ComponentExecPlan> plans;
    for (const ComponentExecSpec& spec : components) {
        const std::string component(spec.component);
        const std::string prefix = option + "." + component;
        ComponentExecPlan plan;
        // The default has to be in place before apply_members, which writes plan.impl only for a
        // name other than "default".
        plan.impl = std::string(spec.default_impl);
        if (const Value* members = document.find(component)) {
            apply_members(*members, prefix, plan);
        }
        check_plan(spec, prefix, plan);
        // Should two declarations share a component name, try_emplace keeps the plan of the first.
        plans.try_emplace(component, std::move(plan));
    }
    return plans;
}

}  // namespace engine::runtime
