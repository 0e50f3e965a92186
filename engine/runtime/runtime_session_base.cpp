/*
 * Builds a session's execution context from its options and gates its requests. mark_prepared
 * checks the stored options and then sets an atomic flag, which require_prepared reads.
 * acquire_moe_execution works apart from that flag and only hands out a lock.
 */
#include "engine/runtime/runtime_session_base.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "engine/runtime/option_parsers.h"

namespace engine::runtime {

namespace {

// The only "moe_" options a session may receive.
constexpr std::array<std::string_view, 6> shared_moe_options = {
    "moe_cpu_share",
    "moe_disk_experts",
    "moe_pin_experts",
    "moe_expert_cache_size",
    "moe_disk_expert_read_threads",
    "moe_cpu_expert_layers",
};

float moe_cpu_share(const SessionOptions& options) {
    return parse_finite_float_option(options.options, {"moe_cpu_share"}).value_or(0.0f);
}

}  // namespace

// Members initialise in the order the class declares them: context_ reads the copied options_, and
// graph_executor_ takes context_, so these three declarations must keep their order.
RuntimeSessionBase::RuntimeSessionBase(const SessionOptions& options)
    : options_(options),
      context_(options_.backend, moe_cpu_share(options_)),
      graph_executor_(context_) {}

void RuntimeSessionBase::mark_prepared() {
    for (const auto& [key, value] : options_.options) {
        if (!key.starts_with("moe_")) {
            continue;
        }
        // Tests the number the context holds, not the option's text, and comes before the support
        // check so that a zero share passes on any context.
        if (key == "moe_cpu_share" && context_.moe_cpu_share() == 0.0f) {
            continue;
        }
        // The name is checked before support, so an unlisted key is reported as unknown even where
        // the context lacks shared resources.
        if (std::find(shared_moe_options.begin(), shared_moe_options.end(), key) == shared_moe_options.end()) {
            throw std::invalid_argument("unknown shared MoE session option: " + key);
        }
        if (!context_.supports_shared_moe_resources()) {
            throw std::invalid_argument("session does not support shared MoE resources: " + key);
        }
    }
    prepared_.store(true);
}

void RuntimeSessionBase::require_prepared(std::string_view operation) const {
    if (!prepared_.load()) {
        throw std::runtime_error("session prepare() must be called before " + std::string(operation));
    }
}

std::unique_lock<std::mutex> RuntimeSessionBase::acquire_moe_execution() {
    std::unique_lock<std::mutex> lock(moe_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        throw std::runtime_error("overlapping requests on one MoE session are not supported");
    }
    // Ownership of the lock moves to the caller, who must hold it for the whole request; dropping
    // the return value unlocks the mutex at once.
    return lock;
}

void RuntimeSessionBase::trace(debug::LogLevel level, std::string_view tag, std::string_view message) const {
    debug::log_message(level, tag, message);
}

debug::ScopeTimer RuntimeSessionBase::profile(debug::LogLevel level, std::string_view tag,
                                              std::string_view label) const {
    return debug::ScopeTimer(level, tag, label);
}

}  // namespace engine::runtime
