#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "ggml.h"

// Bookkeeping of the key/value cache of one autoregressive sequence: one key and one value
// tensor per decoder layer on a compute back end, how many cached steps are valid and where the
// sequence ends. Graphs write new rows into the tensors themselves; this class only clears,
// imports, exports and truncates on the host side. It borrows the tensors (their graph or buffer
// owns the memory). No locking: a cache and the graph writing its tensors belong to one thread.
//
// Every tensor is dense with logical shape [1, cache_steps, kv_heads, head_dim], so step s of a
// layer is floats [s * step_elems, (s + 1) * step_elems).

namespace engine::runtime {

// Shared with the batched cache, which reads only the precision flags and defer_host_staging.
struct TransformerKVCacheOptions {
    bool allow_f16 = false;
    bool allow_bf16 = false;
    // Positions at or past ring_pinned_steps wrap around the remaining slots.
    bool ring_mode = false;
    std::int64_t ring_pinned_steps = 0;
    // No host staging copies at construction (for caches never imported through staging).
    bool defer_host_staging = false;
    // import_state uploads straight into dense F32 tensors, skipping staging and conversion.
    bool direct_import = false;
};

struct KVLayerState {
    std::int64_t valid_steps = 0;
    std::vector<float> keys;  // valid_steps * step_elems floats, oldest step first, always F32
    std::vector<float> values;
};

// A host copy of a cache.
struct TransformerKVState {
    std::int64_t current_end = 0;
    std::vector<KVLayerState> layers;
};

// The rule every cache tensor follows: F32, or F16/BF16 when allowed. Throws
// "TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled" when either flag
// is set, else "TransformerKVCache requires f32 cache tensors".
void require_cache_tensor_type(const core::TensorValue& tensor, const TransformerKVCacheOptions& options);
// The whole tensor as floats, converted from its type under that rule.
std::vector<float> read_cache_tensor(const core::TensorValue& tensor, const TransformerKVCacheOptions& options);
// Uploads exactly the tensor's element count of floats in its own type under that rule.
void write_cache_tensor(const core::TensorValue& tensor, const std::vector<float>& values,
                        const TransformerKVCacheOptions& options);

// One layer's tensors and their host staging scratch.
struct KVLayerCache {
    core::TensorValue key;
    core::TensorValue value;
    std::vector<float> host_key;
    std::vector<float> host_value;
};

// The layers of a cache: the type rule checked per layer (key, then value), staging of
// staging_floats zeros per tensor (none for 0). Throws `count_message` when the vectors differ
// in length.
std::vector<KVLayerCache> make_kv_layer_caches(std::vector<core::TensorValue> keys,
                                               std::vector<core::TensorValue> values,
                                               const TransformerKVCacheOptions& options, std::size_t staging_floats,
                                               const char* count_message);
// Zeros every byte of every layer's tensors on their back end.
void zero_kv_layer_caches(const std::vector<KVLayerCache>& layers);

class TransformerKVCache {
public:
    using LayerCache = KVLayerCache;

    // Negative sizes are stored as 0. Throws, in this order: "TransformerKVCache requires positive
    // step_elems", "TransformerKVCache direct_import requires a non-ring cache", "TransformerKVCache
    // ring_mode requires positive cache_steps", "TransformerKVCache ring_pinned_steps must satisfy
    // 0 <= pinned < cache_steps", "TransformerKVCache key/value layer counts must match", the type
    // rule per layer (key, then value), and with direct_import "TransformerKVCache direct_import
    // requires dense F32 tensors matching cache capacity".
    TransformerKVCache(std::int64_t cache_steps, std::int64_t step_elems, std::vector<core::TensorValue> keys,
                       std::vector<core::TensorValue> values, TransformerKVCacheOptions options);
    TransformerKVCache(std::int64_t cache_steps, std::int64_t step_elems, std::vector<core::TensorValue> keys,
                       std::vector<core::TensorValue> values);

    TransformerKVCache(TransformerKVCache&&) = default;
    TransformerKVCache& operator=(TransformerKVCache&&) = default;
    TransformerKVCache(const TransformerKVCache&) = delete;
    TransformerKVCache& operator=(const TransformerKVCache&) = delete;

    // Zeros every byte of every tensor on its back end; 0 valid steps, end 0.
    void clear_on_backend();

    // The slot that holds a sequence position. Throws "TransformerKVCache slot_for_position
    // requires a non-negative position". In ring mode a position p >= pinned maps to
    // pinned + (p - pinned) mod (cache_steps - pinned).
    std::int64_t slot_for_position(std::int64_t position) const;

    // Replaces the cache's contents and counters by the state. The whole state is checked first
    // (layer count, capacity, per-layer counts and sizes, ring positions): a failed import leaves
    // counters and tensors as they were. In ring mode row j of a layer stands for position j
    // below the pinned count, else j + current_end - valid_steps.
    void import_state(const TransformerKVState& state);
    // Reads every layer back whole; rows in logical order (ring mode: pinned steps, then the
    // newest ones, oldest first).
    TransformerKVState export_state() const;
    // Copies per-layer prefix tensors [1, steps, kv_heads, head_dim] of the cache's type to the
    // start of the cache tensors and zeros the rest; all layers are checked before any copy.
    // Throws "TransformerKVCache prefix shape exceeds cache or has different layers" and
    // "TransformerKVCache prefix requires unbatched contiguous tensors of matching precision".
    void import_prefix(const std::vector<core::TensorValue>& keys, const std::vector<core::TensorValue>& values,
                       std::int64_t steps);

    // A graph has written `steps` new steps. No effect for steps <= 0. Without ring mode an
    // overflow throws "TransformerKVCache direct append exceeds cache capacity" and changes nothing.
    void advance_after_direct_append(std::int64_t steps);
    // Keeps the first `steps` steps (valid_steps = current_end = steps); tensors untouched.
    // Throws "TransformerKVCache prefix length exceeds current state".
    void retain_prefix(std::int64_t steps);

    std::int64_t valid_steps() const { return valid_steps_; }
    std::int64_t current_end() const { return current_end_; }
    std::int64_t cache_steps() const { return cache_steps_; }
    std::size_t layer_count() const { return layers_.size(); }
    const core::TensorValue& key_tensor(std::size_t layer) const { return layers_.at(layer).key; }
    const core::TensorValue& value_tensor(std::size_t layer) const { return layers_.at(layer).value; }

    // Diagnostic trace lines of the end and of the first and last layers' keys (trace logging only).
    void trace_log_state(const std::string& label, std::int64_t heads, std::int64_t head_dim) const;

private:
    // The slot of row j of a state whose counters are (valid, end).
    std::int64_t slot_for_row(std::int64_t row, std::int64_t valid, std::int64_t end) const;
    void validate_state(const TransformerKVState& state) const;
    void upload_direct(LayerCache& layer, const KVLayerState& source, std::int64_t steps);
    void upload_staged(LayerCache& layer, const KVLayerState& source, std::int64_t steps, std::int64_t end);

    std::int64_t cache_steps_ = 0;
    std::int64_t step_elems_ = 0;
    std::int64_t valid_steps_ = 0;
    std::int64_t current_end_ = 0;
    TransformerKVCacheOptions options_;
    std::vector<LayerCache> layers_;
};

// A graph view of steps [start_step, start_step + step_count) of batch row batch_index of a
// cache tensor [batch, steps, heads, head_dim]: [1, step_count, heads, head_dim] recorded with
// `type`. Throws label + " cache view range is invalid" for a range outside the tensor.
core::TensorValue view_transformer_kv_cache_steps(core::ModuleBuildContext& context, const core::TensorValue& cache,
                                                  std::int64_t start_step, std::int64_t step_count, std::int64_t heads,
                                                  std::int64_t head_dim, const char* label, ggml_type type,
                                                  std::int64_t batch_index);

}  // namespace engine::runtime
