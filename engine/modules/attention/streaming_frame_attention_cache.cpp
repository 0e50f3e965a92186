/*
 * Builds the graph nodes for one step of a sliding attention window and carries its state from one
 * graph run to the next. The module's build turns cached and current frames into attention
 * operands and next-state tensors, and the cache class keeps four borrowed tensors per layer so
 * that new state can be copied back into inputs. Layers are registered first; outputs are then
 * marked and expanded into the graph before allocation. Inputs are zeroed or imported before a
 * stream's first run, and outputs are committed after each run that another follows.
 */
#include "engine/modules/attention/streaming_frame_attention_cache.h"

#include <stdexcept>

#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

namespace {

// The back end copies tensor to tensor and aborts unless both have one type, extents and
// strides; equal byte sizes alone are not enough.
bool same_layout(const ggml_tensor* a, const ggml_tensor* b) {
    if (ggml_nbytes(a) != ggml_nbytes(b) || a->type != b->type) {
        return false;
    }
    // ne holds extents and nb byte strides, so F32 tensors of 4 x 6 and 6 x 4 fail here although
    // both take 96 bytes.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

StreamingFrameAttentionCacheModule::StreamingFrameAttentionCacheModule(StreamingFrameAttentionCacheConfig config)
    : config_(config) {
    // The config's default of 0 is rejected too, so a caller has to choose a window length.
    if (config.cache_frames <= 0) {
        throw std::runtime_error("StreamingFrameAttentionCacheModule requires positive cache_frames");
    }
}

StreamingFrameAttentionStep StreamingFrameAttentionCacheModule::build(core::ModuleBuildContext& context,
                                                                      const TensorValue& cache_key,
                                                                      const TensorValue& cache_value,
                                                                      const TensorValue& current_key,
                                                                      const TensorValue& current_value) const {
    require_ggml(context);
    const TensorValue* operands[] = {&cache_key, &cache_value, &current_key, &current_value};
    // Validity and rank are settled for all operands first, because the later checks read dims[2],
    // dims[3] and the tensor pointer.
    for (const TensorValue* operand : operands) {
        if (!operand->valid() || operand->shape.rank != 4) {
            throw std::runtime_error("StreamingFrameAttentionCacheModule expects rank-4 [batch, heads, frames, dim] tensors");
        }
    }
    for (const TensorValue* operand : operands) {
        if (operand->shape.dims[2] < 1) {
            throw std::runtime_error("StreamingFrameAttentionCacheModule requires positive frame counts");
        }
    }
    for (const TensorValue* operand : operands) {
        if (operand->tensor->type != GGML_TYPE_F32) {
            throw std::runtime_error("StreamingFrameAttentionCacheModule expects f32 tensors");
        }
    }
    const std::int64_t cache_frames = config_.cache_frames;
    if (cache_key.shape.dims[2] != cache_frames || cache_value.shape.dims[2] != cache_frames) {
        throw std::runtime_error("StreamingFrameAttentionCacheModule cache frame count does not match config");
    }
    // The frame axis is left out of this comparison: current tensors may bring any positive number
    // of frames.
    for (const TensorValue* operand : operands) {
        const auto& d = operand->shape.dims;
        const auto& c = cache_key.shape.dims;
        if (d[0] != c[0] || d[1] != c[1] || d[3] != c[3]) {
            throw std::runtime_error("StreamingFrameAttentionCacheModule cache/current shapes are incompatible");
        }
    }

    const ConcatModule join({2, false});
    const auto next_state = [&](const TensorValue& cached, const TensorValue& current) {
        const TensorValue joined = join.build(context, cached, current);
        // The joined tensor holds cache_frames plus the current frames, so starting at the current
        // count leaves exactly cache_frames. With 4 cached and 2 current frames, the slice takes
        // frames 2 to 5 of 6; with 10 current frames it takes 10 to 13 of 14, all of them new.
        const SliceModule keep({2, current.shape.dims[2], cache_frames});
        // A slice can keep the strides of the longer joined tensor, which same_layout would refuse
        // against a dense cache input.
        return core::ensure_backend_addressable_layout(context, keep.build(context, joined));
    };
    return {join.build(context, cache_key, current_key), join.build(context, cache_value, current_value),
            next_state(cache_key, current_key), next_state(cache_value, current_value)};
}

void StreamingFrameAttentionCache::add_layer(ggml_tensor* key_in, ggml_tensor* value_in, ggml_tensor* key_out,
                                             ggml_tensor* value_out) {
    if (key_in == nullptr || value_in == nullptr || key_out == nullptr || value_out == nullptr) {
        throw std::runtime_error("StreamingFrameAttentionCache missing layer tensor");
    }
    // Byte size is the only property compared here; type, extents and strides are compared when a
    // copy is requested. The order of add_layer calls fixes the index by which two caches are
    // paired.
    const std::size_t bytes = ggml_nbytes(key_in);
    if (ggml_nbytes(value_in) != bytes || ggml_nbytes(key_out) != bytes || ggml_nbytes(value_out) != bytes) {
        throw std::runtime_error("StreamingFrameAttentionCache layer tensor sizes do not match");
    }
    layers_.push_back({key_in, value_in, key_out, value_out});
}

void StreamingFrameAttentionCache::zero_inputs(ggml_backend_t backend) {
    for (const Layer& layer : layers_) {
        for (ggml_tensor* input : {layer.key_in, layer.value_in}) {
            const std::size_t bytes = ggml_nbytes(input);
            // One buffer serves all inputs: after a 4096-byte input, a 1024-byte one reuses its
            // first 1024 zeros.
            if (zeros_.size() < bytes) {
                zeros_.resize(bytes, 0);
            }
            ggml_backend_tensor_set(input, zeros_.data(), 0, bytes);
        }
    }
    ggml_backend_synchronize(backend);
}

void StreamingFrameAttentionCache::copy_from_outputs(ggml_backend_t backend,
                                                     const StreamingFrameAttentionCache& source) {
    if (source.layers_.size() != layers_.size()) {
        throw std::runtime_error("StreamingFrameAttentionCache layer count mismatch");
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const Layer& from = source.layers_[i];
        const Layer& to = layers_[i];
        // Key and value are both checked before either copy is queued, so a mismatch never leaves
        // a layer with only its key replaced.
        if (!same_layout(from.key_out, to.key_in) || !same_layout(from.value_out, to.value_in)) {
            throw std::runtime_error("StreamingFrameAttentionCache import tensor sizes do not match");
        }
        ggml_backend_tensor_copy_async(backend, backend, from.key_out, to.key_in);
        ggml_backend_tensor_copy_async(backend, backend, from.value_out, to.value_in);
    }
}

void StreamingFrameAttentionCache::import_from(ggml_backend_t backend, const StreamingFrameAttentionCache& source) {
    copy_from_outputs(backend, source);
    // After this wait the source's tensors may be overwritten or released, since no queued copy
    // still reads them.
    ggml_backend_synchronize(backend);
}

void StreamingFrameAttentionCache::commit_outputs(ggml_backend_t backend) { copy_from_outputs(backend, *this); }

void StreamingFrameAttentionCache::set_outputs() const {
    for (const Layer& layer : layers_) {
        // The flag has to be set before the graph is allocated; otherwise the allocator may give
        // an output's memory to a later node before commit_outputs reads it.
        ggml_set_output(layer.key_out);
        ggml_set_output(layer.value_out);
    }
}

void StreamingFrameAttentionCache::build_forward_expand(ggml_cgraph* graph) const {
    if (graph == nullptr) {
        throw std::runtime_error("StreamingFrameAttentionCache requires graph before build_forward_expand");
    }
    for (const Layer& layer : layers_) {
        // Attention does not consume the next-state tensors, so expanding the graph from the
        // model's result alone would leave out the nodes that compute them.
        ggml_build_forward_expand(graph, layer.key_out);
        ggml_build_forward_expand(graph, layer.value_out);
    }
}

}  // namespace engine::modules
