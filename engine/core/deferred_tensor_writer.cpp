/*
 * Queues pairs of a tensor and its values while a graph is being built and writes them in one pass
 * later. The make functions create the tensor and queue it in one step, returning the value for
 * use in the graph.
 */
#include "engine/core/deferred_tensor_writer.h"

#include <utility>

#include "engine/core/tensor_transfer.h"

namespace engine::core {

void DeferredTensorWriter::queue_f32(const TensorValue& value, std::vector<float> values) {
    // The queue owns the numbers, so the caller's vector may go before the flush.
    pending_f32_.push_back({value, std::move(values)});
}

void DeferredTensorWriter::queue_i32(const TensorValue& value, std::vector<std::int32_t> values) {
    pending_i32_.push_back({value, std::move(values)});
}

TensorValue DeferredTensorWriter::make_f32_tensor(const ModuleBuildContext& context, const TensorShape& shape,
                                                  std::vector<float> values) {
    TensorValue value = make_tensor(context, GGML_TYPE_F32, shape);
    queue_f32(value, std::move(values));
    return value;
}

TensorValue DeferredTensorWriter::make_i32_tensor(const ModuleBuildContext& context, const TensorShape& shape,
                                                  std::vector<std::int32_t> values) {
    TensorValue value = make_tensor(context, GGML_TYPE_I32, shape);
    queue_i32(value, std::move(values));
    return value;
}

// Call only once the queued tensors have memory. If a tensor is queued twice with one type, the
// later values are written last.
void DeferredTensorWriter::flush() const {
    for (const auto& pending : pending_f32_) {
        write_tensor_f32(pending.value, pending.values);
    }
    for (const auto& pending : pending_i32_) {
        write_tensor_i32(pending.value, pending.values);
    }
}

}  // namespace engine::core
