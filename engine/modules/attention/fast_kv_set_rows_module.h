#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct FastKVSetRowsConfig {
    // 0 standard. 1 direct: the new rows go in as a strided 2-D view and the write names the
    // caller's 4-D cache as its destination source.
    std::int32_t mode = 0;
};

// Writes key/value rows into a preallocated cache [batch, slots, heads, head_dim] (F32, F16 or
// BF16, dense) with one ggml_set_rows node; a row is one slot of one batch entry. The result is
// the cache after the write, in the cache's shape and type: build it into the graph. F32 rows
// are converted to the cache's type by the write itself. Index values are graph data and are
// not checked.
class FastKVSetRowsModule {
public:
    explicit FastKVSetRowsModule(FastKVSetRowsConfig config) : config_(config) {}

    const FastKVSetRowsConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kFastKVSetRowsSchema; }

    // One row per batch entry (a decode step): row [batch, 1, heads, head_dim] F32, row_index
    // I32/I64 [1] (batch 1: the slot) or [batch] (index b names row b * slots + slot of the
    // flattened cache).
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& cache,
                            const core::TensorValue& row, const core::TensorValue& row_index) const;

    // A block of one sequence (a prefill): cache [1, slots, heads, head_dim], rows
    // [1, n, heads, head_dim] F32, indices [n] I32/I64; row i goes to slot indices[i].
    core::TensorValue build_block(core::ModuleBuildContext& context, const core::TensorValue& cache,
                                  const core::TensorValue& rows, const core::TensorValue& indices) const;

private:
    FastKVSetRowsConfig config_;
};

}  // namespace engine::modules
