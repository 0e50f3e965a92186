/*
 * Builds sampler updates and guidance rules as ggml nodes, and drives a step loop that computes
 * such graphs over one stored latent. The builders check types and shapes, then append nodes and
 * return the result tensor; no numbers are computed until a graph runs. The driver shares nothing
 * with the builders except the F32 check. It validates the whole sequence, writes the starting
 * latent, then for each step copies that step's slice of every host table into its target and
 * computes one graph. The latent carries state from step to step inside the back end and is read
 * back once, at the end.
 */
#include "engine/modules/flow/flow_sampler_graph.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/reduction_modules.h"
#include "ggml-backend.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// The wrapper records a type apart from the ggml tensor's own, so both are compared. The null test
// comes first because the last test reads through the pointer.
void require_f32(const TensorValue& value) {
    if (value.tensor == nullptr || value.type != GGML_TYPE_F32 || value.tensor->type != GGML_TYPE_F32) {
        throw std::runtime_error("Flow sampler graph math requires F32 tensors");
    }
}

// Goes by element count and not by rank, so [1] and [1, 1, 1] both pass.
void require_scalar(const TensorValue& value) {
    require_f32(value);
    if (ggml_nelements(value.tensor) != 1) {
        throw std::runtime_error("Flow sampler graph math requires a scalar input");
    }
}

// One value per batch row: an x of [4, 8, 16] gives [4, 1, 1].
TensorShape row_shape(const TensorValue& x) { return TensorShape::from_dims({x.shape.at(0), 1, 1}); }

// The right side is the one that gets expanded, so the full-size tensor has to be passed as lhs.
TensorValue broadcast_mul(core::ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) {
    MulModule mul;
    mul.broadcast_rhs = true;
    return mul.build(context, lhs, rhs);
}

TensorValue add(core::ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) {
    return AddModule{}.build(context, lhs, rhs);
}

// Both operands are brought to an addressable layout before the raw ggml call, and the result
// takes the shape of lhs; callers pass operands of matching shape.
TensorValue subtract(core::ModuleBuildContext& context, const TensorValue& lhs, const TensorValue& rhs) {
    const TensorValue a = core::ensure_backend_addressable_layout(context, lhs);
    const TensorValue b = core::ensure_backend_addressable_layout(context, rhs);
    return core::wrap_tensor(ggml_sub(context.ggml, a.tensor, b.tensor), lhs.shape, GGML_TYPE_F32);
}

// Computes value * scale + bias. Scale -1 with bias 1 gives the complement, so 0.25 becomes 0.75.
TensorValue scale_bias(core::ModuleBuildContext& context, const TensorValue& value, float scale, float bias) {
    return ScaleBiasModule({scale, bias}).build(context, value);
}

// Byte range of a binding measured from the base of the back-end buffer holding it.
struct BufferRange {
    ggml_backend_buffer_t buffer = nullptr;
    std::uint64_t begin = 0;
    // One past the last byte, so ranges that merely touch do not count as overlapping.
    std::uint64_t end = 0;
};

// Accepts a write of bytes at offset only if it fits in storage that exists. The tensor must be
// contiguous because an upload is one flat run of bytes, which in a tensor with gaps would land on
// the wrong elements.
void validate_upload(const TensorValue& target, std::uint64_t offset, std::uint64_t bytes) {
    const ggml_tensor* tensor = target.tensor;
    // A view may have no buffer of its own, in which case the buffer of its source tensor counts.
    const bool buffered =
        tensor != nullptr && (tensor->buffer != nullptr || (tensor->view_src != nullptr && tensor->view_src->buffer));
    if (tensor == nullptr || tensor->data == nullptr || !ggml_is_contiguous(tensor) || !buffered) {
        throw std::runtime_error("Flow sampler upload requires an allocated contiguous tensor");
    }
    const std::uint64_t size = ggml_nbytes(tensor);
    // Subtracting after offset > size has been ruled out avoids the wraparound that offset + bytes
    // could have. With size 16 and offset 12, 8 bytes are refused because 8 > 4.
    if (bytes == 0 || offset > size || bytes > size - offset) {
        throw std::runtime_error("Flow sampler upload exceeds tensor bounds");
    }
}

// Call after validate_upload, since view_src is followed here without a null test. Measuring from
// the buffer base makes different views of one buffer comparable: base 1000, data 1064, offset 16
// and 32 bytes give [80, 112).
BufferRange buffer_range(const TensorValue& target, std::uint64_t offset, std::uint64_t bytes) {
    const ggml_tensor* tensor = target.tensor;
    ggml_backend_buffer_t buffer = tensor->buffer != nullptr ? tensor->buffer : tensor->view_src->buffer;
    const auto base = reinterpret_cast<std::uintptr_t>(ggml_backend_buffer_get_base(buffer));
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(tensor->data) - base + offset;
    return {buffer, start, start + bytes};
}

}  // namespace

TensorValue FlowSamplerEulerGraphModule::build(core::ModuleBuildContext& context, const TensorValue& x,
                                               const TensorValue& v, const TensorValue& dt) const {
    require_f32(x);
    require_f32(v);
    require_f32(dt);
    // A dt of one element passes whatever its rank; otherwise it needs one value per batch row.
    if (ggml_nelements(dt.tensor) != 1) core::validate_shape(dt, row_shape(x), "Euler step");
    core::validate_shape(v, x.shape, "velocity");
    TensorValue u = broadcast_mul(context, v, dt);
    // The product is rounded before the addition and the sum separately after it, so the two flags
    // give different results. Just the value 1 turns a rounding on.
    if (config_.round_product_bf16 == 1) u = Bf16RoundModule{}.build(context, u);
    TensorValue y = add(context, x, u);
    if (config_.round_result_bf16 == 1) y = Bf16RoundModule{}.build(context, y);
    return y;
}

TensorValue FlowSamplerPingPongGraphModule::build(core::ModuleBuildContext& context, const TensorValue& x,
                                                  const TensorValue& v, const TensorValue& noise, const TensorValue& t,
                                                  const TensorValue& t_next) const {
    for (const TensorValue* value : {&x, &v, &noise, &t, &t_next}) require_f32(*value);
    core::validate_shape(v, x.shape, "ping-pong velocity");
    core::validate_shape(noise, x.shape, "ping-pong noise");
    core::validate_shape(t, row_shape(x), "ping-pong time");
    core::validate_shape(t_next, t.shape, "ping-pong next time");
    // Steps back to the clean estimate, then mixes noise in again at the next level. With x = 5, v
    // = 4, t = 0.5, noise = 1 and t_next = 0.25: clean = 3, keep = 0.75, result = 2.25 + 0.25 =
    // 2.5. A t_next of 0 returns the clean estimate.
    const TensorValue clean = subtract(context, x, broadcast_mul(context, v, t));
    const TensorValue keep = scale_bias(context, t_next, -1.0f, 1.0f);
    return add(context, broadcast_mul(context, clean, keep), broadcast_mul(context, noise, t_next));
}

TensorValue FlowSamplerCfgGraphModule::build(core::ModuleBuildContext& context, const TensorValue& p,
                                             const TensorValue& n, const TensorValue& s) const {
    require_f32(p);
    require_f32(n);
    require_scalar(s);
    core::validate_shape(n, p.shape, "negative prediction");
    // With p = 3, n = 1 and s = 2 this gives 1 + 2 * 2 = 5; s = 1 gives p and s = 0 gives n.
    return add(context, n, broadcast_mul(context, subtract(context, p, n), s));
}

FlowSamplerApgGraphModule::FlowSamplerApgGraphModule(std::vector<int> axes) : axes_(std::move(axes)) {
    // Tested on its own because all_of is true for an empty range and would let it through.
    if (axes_.empty()) throw std::invalid_argument("APG requires reduction axes");
    // Sorting puts duplicates side by side, which adjacent_find relies on: {2, 1} is kept as {1,
    // 2}, while {1, 1} and {0, 1} are refused.
    std::sort(axes_.begin(), axes_.end());
    const bool non_batch = std::all_of(axes_.begin(), axes_.end(), [](int axis) { return axis == 1 || axis == 2; });
    if (!non_batch || std::adjacent_find(axes_.begin(), axes_.end()) != axes_.end()) {
        throw std::invalid_argument("APG axes must be distinct non-batch axes");
    }
}

// Traced for one row with p = [3, 4], n = [1, 1], r = [1, 0], s = 3, no mask: d = [2, 3], norm =
// 1, dot = 2, coefficient = 2, orthogonal = [0, 3]. With q = 1 the update is [0, 3] and the result
// [3, 10]. With q = 0 the update is all of d and the result [7, 10], the same as plain guidance n
// + d * s.
TensorValue FlowSamplerApgGraphModule::build(core::ModuleBuildContext& context, const TensorValue& p,
                                             const TensorValue& n, const TensorValue& r, const TensorValue& s,
                                             const TensorValue& q, const TensorValue& mask) const {
    require_f32(p);
    require_f32(n);
    require_f32(r);
    require_scalar(s);
    require_scalar(q);
    if (p.shape.rank != 3) core::validate_shape(p, TensorShape::from_dims({p.shape.at(0), 1, 1}), "APG prediction");
    core::validate_shape(n, p.shape, "APG negative prediction");
    core::validate_shape(r, p.shape, "APG reference");

    const TensorValue d = subtract(context, p, n);
    const TensorValue reference = mask.valid() ? broadcast_mul(context, r, mask) : r;
    const auto sum_over_axes = [&](TensorValue value) {
        for (const int axis : axes_) value = ReduceSumModule({axis}).build(context, value);
        // Reductions of a non-last axis are permuted views; the kernels below want dense rows.
        return core::wrap_tensor(ggml_cont(context.ggml, value.tensor), value.shape, GGML_TYPE_F32);
    };
    const MulModule mul;
    // This is the squared length; no root is needed, because dot / norm is already the projection
    // coefficient.
    const TensorValue norm = sum_over_axes(mul.build(context, reference, reference));
    const TensorValue dot = sum_over_axes(mul.build(context, d, reference));
    // Keeps the division finite for an all-zero reference: dot is then 0, the coefficient is 0 and
    // orthogonal equals d.
    const TensorValue denominator = scale_bias(context, norm, 1.0f, 1e-16f);
    const TensorValue coefficient =
        core::wrap_tensor(ggml_div(context.ggml, dot.tensor, denominator.tensor), dot.shape, GGML_TYPE_F32);
    TensorValue orthogonal = subtract(context, d, broadcast_mul(context, reference, coefficient));
    // The mask reaches the reference and the orthogonal part but not d in the next statement, so a
    // position masked to 0 still receives (1 - q) * d.
    if (mask.valid()) orthogonal = broadcast_mul(context, orthogonal, mask);
    const TensorValue update = add(context, broadcast_mul(context, orthogonal, q),
                                   broadcast_mul(context, d, scale_bias(context, q, -1.0f, 1.0f)));
    // The weight is s - 1 because p already holds the difference once (p = n + d); s = 1 returns
    // p.
    return add(context, p, broadcast_mul(context, update, scale_bias(context, s, 1.0f, -1.0f)));
}

// Keeps a pointer to the graph set and checks just the latent's type. Allocation is checked in
// run, so the graphs may be allocated after construction.
DeviceFlowSamplerRuntime::DeviceFlowSamplerRuntime(core::PreparedGraph& graphs, TensorValue latent)
    : graphs_(&graphs), latent_(latent) {
    require_f32(latent_);
}

std::vector<float> DeviceFlowSamplerRuntime::run(const std::vector<float>& initial,
                                                 const FlowSamplerGraphSequence& sequence) {
    if (!graphs_->allocated()) throw std::runtime_error("Flow sampler graph is not allocated");
    const std::uint64_t steps = sequence.steps;
    // Also protects the division by steps in the upload check below.
    if (steps == 0) throw std::runtime_error("Flow sampler requires a positive step count");
    if (!sequence.graph_indices.empty()) {
        if (sequence.graph_indices.size() != steps) {
            throw std::runtime_error("Flow sampler graph schedule size mismatch");
        }
        for (const std::uint64_t index : sequence.graph_indices) {
            if (index >= graphs_->graph_count()) throw std::runtime_error("Flow sampler graph index out of range");
        }
    }
    const std::uint64_t latent_bytes = latent_.tensor != nullptr ? ggml_nbytes(latent_.tensor) : 0;
    validate_upload(latent_, 0, latent_bytes);
    if (static_cast<std::int64_t>(initial.size()) != ggml_nelements(latent_.tensor)) {
        throw std::runtime_error("Flow sampler initial latent shape mismatch");
    }
    // The latent goes in first so that the overlap test also refuses an upload that would write
    // over it.
    std::vector<BufferRange> ranges{buffer_range(latent_, 0, latent_bytes)};
    for (const FlowSamplerStepUpload& upload : sequence.uploads) {
        validate_upload(upload.target, upload.offset, upload.bytes_per_step);
        if (upload.source == nullptr) throw std::runtime_error("Flow sampler step upload source is null");
        // The division rules out overflow before the product is formed. With 4 steps of 8 bytes
        // the source must hold exactly 32 bytes, so a table that is too long is refused as well.
        if (upload.bytes_per_step > std::numeric_limits<std::uint64_t>::max() / steps ||
            upload.bytes_per_step * steps != upload.source_bytes) {
            throw std::runtime_error("Flow sampler step upload sequence size mismatch");
        }
        ranges.push_back(buffer_range(upload.target, upload.offset, upload.bytes_per_step));
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        for (std::size_t j = i + 1; j < ranges.size(); ++j) {
            // Half-open ranges in one buffer overlap when each begins before the other ends: [0,
            // 16) and [16, 32) pass, [0, 16) and [8, 24) do not.
            if (ranges[i].buffer == ranges[j].buffer && ranges[i].begin < ranges[j].end &&
                ranges[j].begin < ranges[i].end) {
                throw std::runtime_error("Flow sampler upload bindings overlap");
            }
        }
    }

    // From here on the latent is modified; a step that fails later leaves it where the sequence
    // stopped, not at its former value.
    core::write_tensor_f32(latent_, initial);
    const auto start = std::chrono::steady_clock::now();
    // The CPU back end has no asynchronous queue: each upload lands before its step's compute,
    // which is the order an asynchronous queue would keep.
    try {
        for (std::uint64_t i = 0; i < steps; ++i) {
            for (const FlowSamplerStepUpload& upload : sequence.uploads) {
                const auto* source = static_cast<const std::uint8_t*>(upload.source) + i * upload.bytes_per_step;
                ggml_backend_tensor_set(upload.target.tensor, source, upload.offset, upload.bytes_per_step);
            }
            const std::uint64_t graph = sequence.graph_indices.empty() ? 0 : sequence.graph_indices[i];
            if (graphs_->compute(graph) != GGML_STATUS_SUCCESS) {
                throw std::runtime_error(graphs_->label() + " sampling graph execution failed");
            }
        }
    } catch (...) {
        // Synchronizes before the exception leaves, since the caller may release the source tables
        // once run has exited.
        graphs_->synchronize();
        throw;
    }
    // Comes before the clock is read and before the readback, so both cover the finished steps.
    // The timing leaves out the initial write and the final read.
    graphs_->synchronize();
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    debug::timing_log_scalar(graphs_->label() + ".sequence.compute_ms", elapsed);
    return core::read_tensor_float(latent_.tensor);
}

}  // namespace engine::modules
