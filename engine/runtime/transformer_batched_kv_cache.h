#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/tensor_value.h"
#include "engine/runtime/transformer_kv_cache.h"

// The key/value cache of several sequences ("rows") decoded together in one graph. Like the
// single-sequence cache it keeps bookkeeping and moves data between host and back end; graphs
// write new steps themselves. Each row has its own valid count and end, so rows of different
// lengths share one batch. No ring mode, no direct import. One thread drives a cache.
//
// Every tensor is dense with logical shape [batch_size, cache_steps, kv_heads, head_dim]: step s
// of row r starts at float (r * cache_steps + s) * row_elems.

namespace engine::runtime {

struct BatchedKVLayerState {
    std::int64_t valid_steps = 0;
    std::vector<float> keys;  // always F32
    std::vector<float> values;
};

// A host copy of a batched cache. The per-layer arrays come in one of three layouts:
// - uniform: no per-row counts; every row gives valid_steps steps, rows in order;
// - padded: per-row counts, and every row gives d steps (d = the largest count), rows in order;
//   this is what export writes, rows past their own count carrying whatever the cache held;
// - compact: per-row counts, row r gives exactly count r steps, packed back to back.
// With per-row counts the arrays' length tells padded (batch * d * row_elems floats) from
// compact (the sum of the counts); both agree when every row holds d steps.
struct TransformerBatchedKVState {
    std::int64_t batch_size = 0;
    std::int64_t current_end = 0;
    std::vector<std::int64_t> current_end_by_batch;  // empty or batch_size entries
    std::vector<std::int64_t> valid_steps_by_batch;  // empty or batch_size entries
    std::vector<BatchedKVLayerState> layers;
};

class TransformerBatchedKVCache {
public:
    using LayerCache = TransformerKVCache::LayerCache;

    // Negative sizes are stored as 0. Throws, in this order: "TransformerBatchedKVCache requires
    // positive cache_steps, batch_size, and row_elems", "TransformerBatchedKVCache does not
    // support direct_import", "TransformerBatchedKVCache key/value layer counts must match", then
    // the cache tensor type rule per layer (key, then value). Ring options are ignored.
    TransformerBatchedKVCache(std::int64_t cache_steps, std::int64_t batch_size, std::int64_t row_elems,
                              std::vector<core::TensorValue> keys, std::vector<core::TensorValue> values,
                              TransformerKVCacheOptions options);
    TransformerBatchedKVCache(std::int64_t cache_steps, std::int64_t batch_size, std::int64_t row_elems,
                              std::vector<core::TensorValue> keys, std::vector<core::TensorValue> values);

    TransformerBatchedKVCache(TransformerBatchedKVCache&&) = default;
    TransformerBatchedKVCache& operator=(TransformerBatchedKVCache&&) = default;
    TransformerBatchedKVCache(const TransformerBatchedKVCache&) = delete;
    TransformerBatchedKVCache& operator=(const TransformerBatchedKVCache&) = delete;

    // Zeros every tensor; all counters 0, per-row vectors batch_size zeros.
    void clear_on_backend();

    // All rows advance by `steps`. No effect for steps <= 0; an overflow throws
    // "TransformerBatchedKVCache direct append exceeds cache capacity" and changes nothing.
    void advance_after_direct_append(std::int64_t steps);
    // Row r advances by steps[r]. Throws "TransformerBatchedKVCache append batch size mismatch"
    // unless both the counts and the per-row valid counts have batch_size entries (a fresh cache
    // has none until cleared or imported), and the capacity message for a negative count or an
    // overflowing row; every row is checked before any changes. Per-row ends missing after an
    // import without them start from the per-row valid counts.
    void advance_after_direct_append(const std::vector<std::int64_t>& steps);

    // Replaces contents and counters by the state. Everything is checked before anything is
    // written, so a failed import leaves the cache as it was. Steps of a row past its count are
    // zeroed, except in the padded layout, whose padding is copied so that an export imports
    // back unchanged.
    void import_state(const TransformerBatchedKVState& state);
    // Padded layout (uniform when the per-row counts are empty): every row's first valid_steps
    // steps, whatever its own count.
    TransformerBatchedKVState export_state() const;

    std::int64_t batch_size() const { return batch_size_; }
    std::int64_t valid_steps() const { return valid_steps_; }
    std::int64_t current_end() const { return current_end_; }
    std::int64_t cache_steps() const { return cache_steps_; }
    const std::vector<std::int64_t>& valid_steps_by_batch() const { return valid_steps_by_batch_; }
    const std::vector<std::int64_t>& current_end_by_batch() const { return current_end_by_batch_; }
    std::size_t layer_count() const { return layers_.size(); }
    const core::TensorValue& key_tensor(std::size_t layer) const { return layers_.at(layer).key; }
    const core::TensorValue& value_tensor(std::size_t layer) const { return layers_.at(layer).value; }

private:
    // Where each row's steps sit in a state's arrays and how many of them to copy.
    struct RowSource {
        std::size_t offset = 0;  // floats
        std::int64_t steps = 0;
    };

    std::int64_t state_depth(const TransformerBatchedKVState& state) const;
    std::vector<RowSource> validate_state(const TransformerBatchedKVState& state, std::int64_t depth) const;

    std::int64_t cache_steps_ = 0;
    std::int64_t batch_size_ = 0;
    std::int64_t row_elems_ = 0;
    std::int64_t valid_steps_ = 0;
    std::int64_t current_end_ = 0;
    std::vector<std::int64_t> valid_steps_by_batch_;
    std::vector<std::int64_t> current_end_by_batch_;
    TransformerKVCacheOptions options_;
    std::vector<LayerCache> layers_;
};

}  // namespace engine::runtime
