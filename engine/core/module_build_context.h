#pragma once

#include "engine/core/backend_config.h"

struct ggml_context;

namespace engine::core {

class PreparedGraph;

// What every graph builder is handed.
struct ModuleBuildContext {
    // Nodes are created here; not owned.
    ggml_context* ggml = nullptr;
    // Names the graph being built; borrowed.
    const char* label = nullptr;
    // Lets layer modules pick back-end-specific lowerings.
    BackendType backend_type = BackendType::cpu;
    // When true, reshape_tensor hands back a contiguous input that already has the target
    // ggml dimensions instead of adding a reshape node.
    bool skip_noop_reshape = false;
    // Set by a prepared graph on its own build contexts when experts are shared with the CPU.
    PreparedGraph* prepared_graph = nullptr;
};

}  // namespace engine::core
