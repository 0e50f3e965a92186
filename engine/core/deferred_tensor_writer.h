#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/tensor_value.h"

namespace engine::core {

// Holds values for tensors created while a graph is built, which have no memory until the
// graph is allocated; flush() writes them afterwards.
class DeferredTensorWriter {
public:
    struct PendingF32Tensor {
        TensorValue value;
        std::vector<float> values;
    };
    struct PendingI32Tensor {
        TensorValue value;
        std::vector<std::int32_t> values;
    };

    // Counts are checked only when flushed.
    void queue_f32(const TensorValue& value, std::vector<float> values);
    void queue_i32(const TensorValue& value, std::vector<std::int32_t> values);
    TensorValue make_f32_tensor(const ModuleBuildContext& context, const TensorShape& shape, std::vector<float> values);
    TensorValue make_i32_tensor(const ModuleBuildContext& context, const TensorShape& shape,
                                std::vector<std::int32_t> values);

    // Writes every F32 entry, then every I32 entry, in queue order. The queues are kept, so
    // a later flush writes the same values again; a failure stops at the failing entry.
    void flush() const;

private:
    std::vector<PendingF32Tensor> pending_f32_;
    std::vector<PendingI32Tensor> pending_i32_;
};

}  // namespace engine::core
