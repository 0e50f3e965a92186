/*
 * Creates a back end from a configuration and answers questions about it. A configured type of
 * best names no concrete back end, so type and memory queries then go to the live one.
 */
#include "engine/core/execution_context.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace engine::core {

ExecutionContext::ExecutionContext(BackendConfig config, float moe_cpu_share)
    : config_(std::move(config)), moe_cpu_share_(moe_cpu_share) {
    // The finite test is needed for NaN, which passes both range comparisons.
    if (!std::isfinite(moe_cpu_share_) || moe_cpu_share_ < 0.0f || moe_cpu_share_ > 1.0f) {
        throw std::invalid_argument("moe_cpu_share must be between zero and one");
    }
    backend_ = init_backend(config_);
    // A count of 0 or less leaves the back end's own thread setting alone.
    if (config_.threads >= 1) {
        set_backend_threads(backend_.get(), config_.threads);
    }
}

ExecutionContext& ExecutionContext::operator=(ExecutionContext&& other) noexcept {
    if (this != &other) {
        // The old back end is freed first, before its configuration is overwritten and the new one
        // is taken over.
        backend_.reset();
        config_ = std::move(other.config_);
        moe_cpu_share_ = other.moe_cpu_share_;
        shared_moe_resources_ = other.shared_moe_resources_;
        backend_ = std::move(other.backend_);
    }
    return *this;
}

BackendType ExecutionContext::backend_type() const {
    if (config_.type == BackendType::best) {
        return core::backend_type(backend_.get());
    }
    return config_.type;
}

bool ExecutionContext::uses_host_graph_plan() const {
    return core::uses_host_graph_plan(backend_.get());
}

BackendMemoryInfo ExecutionContext::memory_snapshot() const {
    if (config_.type == BackendType::best) {
        return query_backend_memory(backend_.get(), config_.device);
    }
    return query_backend_memory(config_);
}

}  // namespace engine::core
