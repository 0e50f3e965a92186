#pragma once

#include "engine/core/backend.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_device.h"

namespace engine::core {

// Owns the ggml back end of a session or component. Not synchronised: one owner uses it
// at a time, as with the back end it holds.
class ExecutionContext {
public:
    // Throws std::invalid_argument "moe_cpu_share must be between zero and one" for a
    // share outside [0, 1] (before any back end exists); back-end failures propagate.
    explicit ExecutionContext(BackendConfig config, float moe_cpu_share = 0.0f);

    ExecutionContext(ExecutionContext&& other) noexcept = default;
    ExecutionContext& operator=(ExecutionContext&& other) noexcept;
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    ggml_backend_t backend() const { return backend_.get(); }
    const BackendConfig& config() const { return config_; }
    float moe_cpu_share() const { return moe_cpu_share_; }
    // Whether the session may share mixture-of-experts resources (experts on disk, pinned or
    // cached, or split with the CPU). No session of the engine can yet, so it stays false.
    bool supports_shared_moe_resources() const { return shared_moe_resources_; }
    // The configured type, with best resolved to the back end actually chosen.
    BackendType backend_type() const;
    bool uses_host_graph_plan() const;
    BackendMemoryInfo memory_snapshot() const;

private:
    BackendConfig config_;
    float moe_cpu_share_ = 0.0f;
    bool shared_moe_resources_ = false;
    BackendPtr backend_;
};

}  // namespace engine::core
