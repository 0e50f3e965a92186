#pragma once

// What every concrete task session owns besides its session interfaces: its options, the
// execution context they choose, named artifacts, cached values and scratch buffers, a graph
// executor, the prepared gate that keeps requests from running before prepare, and the lock
// that keeps a session sharing mixture-of-experts resources from serving two requests at once.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/execution_context.h"
#include "engine/debug/logging.h"
#include "engine/debug/scope_timer.h"
#include "engine/runtime/graph_executor.h"
#include "engine/runtime/runtime_cache.h"
#include "engine/runtime/runtime_workspace.h"
#include "engine/runtime/session_options.h"
#include "engine/runtime/stored_artifact.h"

namespace engine::runtime {

class RuntimeSessionBase {
public:
    // The context runs on the options' back end with the share given by "moe_cpu_share"
    // (absent: 0). A share that is not a finite number fails as an invalid request; one outside
    // [0, 1] throws std::invalid_argument "moe_cpu_share must be between zero and one".
    explicit RuntimeSessionBase(const SessionOptions& options);
    virtual ~RuntimeSessionBase() = default;

    RuntimeSessionBase(const RuntimeSessionBase&) = delete;
    RuntimeSessionBase& operator=(const RuntimeSessionBase&) = delete;

    const SessionOptions& options() const { return options_; }
    SessionOptions& options() { return options_; }
    const core::ExecutionContext& execution_context() const { return context_; }
    core::ExecutionContext& execution_context() { return context_; }
    const std::unordered_map<std::string, StoredArtifact>& artifacts() const { return artifacts_; }
    std::unordered_map<std::string, StoredArtifact>& artifacts() { return artifacts_; }
    const RuntimeCache& cache() const { return cache_; }
    RuntimeCache& cache() { return cache_; }
    const RuntimeWorkspace& workspace() const { return workspace_; }
    RuntimeWorkspace& workspace() { return workspace_; }
    const GraphExecutor& graph_executor() const { return graph_executor_; }
    GraphExecutor& graph_executor() { return graph_executor_; }

    // Called by the family at the end of its prepare. Refuses, with std::invalid_argument,
    // shared-MoE options the context cannot honour ("session does not support shared MoE
    // resources: <key>"; a zero "moe_cpu_share" is always fine) and any other "moe_" option
    // ("unknown shared MoE session option: <key>"). A refusal leaves the session unprepared.
    void mark_prepared();
    // Throws std::runtime_error "session prepare() must be called before <operation>".
    void require_prepared(std::string_view operation) const;
    // Never waits: a second overlapping request fails at once with std::runtime_error
    // "overlapping requests on one MoE session are not supported" instead of queueing.
    std::unique_lock<std::mutex> acquire_moe_execution();

    void trace(debug::LogLevel level, std::string_view tag, std::string_view message) const;
    // Logs the elapsed time when the returned timer goes out of scope.
    debug::ScopeTimer profile(debug::LogLevel level, std::string_view tag, std::string_view label) const;

private:
    SessionOptions options_;
    core::ExecutionContext context_;
    std::unordered_map<std::string, StoredArtifact> artifacts_;
    RuntimeCache cache_;
    RuntimeWorkspace workspace_;
    GraphExecutor graph_executor_;
    std::atomic<bool> prepared_{false};
    std::mutex moe_mutex_;
};

}  // namespace engine::runtime
