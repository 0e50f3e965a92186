/*
 * Keeps the step counters of a batch of sequences in line with the key/value tensors that hold
 * them, and moves whole caches between host and back end. Appending only advances counters, since
 * the tensors are written elsewhere. An import first turns the state's layout into one offset and
 * step count per row, then spreads the rows into host staging buffers and uploads whole tensors.
 * An export reads the tensors back and packs the leading steps of each row. The scalar counters
 * stand for the furthest row, and the per-row vectors may be empty after an import that brought
 * none.
 */
#include "engine/runtime/transformer_batched_kv_cache.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "engine/core/tensor_transfer.h"
#include "ggml-backend.h"

namespace engine::runtime {

using core::TensorValue;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

std::size_t to_size(std::int64_t value) { return static_cast<std::size_t>(value); }

// The vector must not be empty, because the result of max_element is dereferenced. Callers either
// test for emptiness first or pass vectors with one entry per row, and the constructor refuses a
// batch of 0.
std::int64_t largest(const std::vector<std::int64_t>& values) {
    return *std::max_element(values.begin(), values.end());
}

}  // namespace

TransformerBatchedKVCache::TransformerBatchedKVCache(std::int64_t cache_steps, std::int64_t batch_size,
                                                     std::int64_t row_elems, std::vector<TensorValue> keys,
                                                     std::vector<TensorValue> values, TransformerKVCacheOptions options)
    : cache_steps_(std::max<std::int64_t>(cache_steps, 0)),
      batch_size_(std::max<std::int64_t>(batch_size, 0)),
      row_elems_(std::max<std::int64_t>(row_elems, 0)),
      options_(options) {
    if (cache_steps_ <= 0 || batch_size_ <= 0 || row_elems_ <= 0) {
        fail("TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems");
    }
    if (options_.direct_import) {
        fail("TransformerBatchedKVCache does not support direct_import");
    }
    // Counted in floats for one tensor: 2 rows of 10 steps with 4 floats each need 80. With
    // deferred staging the host buffers start empty and the first import gives them their size.
    const std::size_t capacity = to_size(batch_size_ * cache_steps_ * row_elems_);
    layers_ =
        make_kv_layer_caches(std::move(keys), std::move(values), options_, options_.defer_host_staging ? 0 : capacity,
                             "TransformerBatchedKVCache key/value layer counts must match");
}

TransformerBatchedKVCache::TransformerBatchedKVCache(std::int64_t cache_steps, std::int64_t batch_size,
                                                     std::int64_t row_elems, std::vector<TensorValue> keys,
                                                     std::vector<TensorValue> values)
    : TransformerBatchedKVCache(cache_steps, batch_size, row_elems, std::move(keys), std::move(values),
                                TransformerKVCacheOptions{}) {}

void TransformerBatchedKVCache::clear_on_backend() {
    zero_kv_layer_caches(layers_);
    valid_steps_ = 0;
    current_end_ = 0;
    // Filling the per-row vectors, not emptying them, is what lets the per-row append work after a
    // clear, as it demands one count per row.
    current_end_by_batch_.assign(to_size(batch_size_), 0);
    valid_steps_by_batch_ = current_end_by_batch_;
}

void TransformerBatchedKVCache::advance_after_direct_append(std::int64_t steps) {
    if (steps <= 0) {
        return;
    }
    // Testing the scalar is enough when it holds the largest row count. With 10 cache steps and
    // rows at 4 and 7, adding 3 gives 7 and 10, while adding 4 throws because 7 + 4 exceeds 10.
    // Empty per-row vectors stay empty in the loops below.
    if (valid_steps_ + steps > cache_steps_) {
        fail("TransformerBatchedKVCache direct append exceeds cache capacity");
    }
    valid_steps_ += steps;
    current_end_ += steps;
    for (std::int64_t& count : valid_steps_by_batch_) {
        count += steps;
    }
    for (std::int64_t& end : current_end_by_batch_) {
        end += steps;
    }
}

void TransformerBatchedKVCache::advance_after_direct_append(const std::vector<std::int64_t>& steps) {
    const auto rows = to_size(batch_size_);
    if (steps.size() != rows || valid_steps_by_batch_.size() != rows) {
        fail("TransformerBatchedKVCache append batch size mismatch");
    }
    // A separate pass over the rows, so that a bad count in the last row cannot leave earlier rows
    // already advanced.
    for (std::size_t r = 0; r < rows; ++r) {
        if (steps[r] < 0 || valid_steps_by_batch_[r] + steps[r] > cache_steps_) {
            fail("TransformerBatchedKVCache direct append exceeds cache capacity");
        }
    }
    if (current_end_by_batch_.size() != rows) {
        // Without ring mode a row ends where its valid steps end.
        current_end_by_batch_ = valid_steps_by_batch_;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        valid_steps_by_batch_[r] += steps[r];
        current_end_by_batch_[r] += steps[r];
    }
    // The maxima are taken afresh because another row may now lead: counts 5 and 3 advanced by 1
    // and 4 become 6 and 7, so the scalar goes from 5 to 7, which no single step count describes.
    valid_steps_ = largest(valid_steps_by_batch_);
    current_end_ = largest(current_end_by_batch_);
}

// Per-row counts take precedence, and the valid_steps of the layers is then not consulted. The
// state needs at least one layer when the counts are empty; import_state makes sure of that before
// calling.
std::int64_t TransformerBatchedKVCache::state_depth(const TransformerBatchedKVState& state) const {
    return state.valid_steps_by_batch.empty() ? state.layers.front().valid_steps : largest(state.valid_steps_by_batch);
}

// Checks the state against this cache without changing it and returns where each row's floats
// start. One plan serves both keys and values of all layers, because the checks hold every array
// to the same length.
std::vector<TransformerBatchedKVCache::RowSource> TransformerBatchedKVCache::validate_state(
    const TransformerBatchedKVState& state, std::int64_t depth) const {
    if (state.layers.size() != layers_.size()) {
        fail("TransformerBatchedKVCache state layer count does not match cache layer count");
    }
    if (depth > cache_steps_) {
        fail("TransformerBatchedKVCache state valid_steps exceeds cache capacity");
    }
    const bool per_row = !state.valid_steps_by_batch.empty();
    const auto rows = to_size(batch_size_);
    // This also catches a negative depth in the uniform layout, where depth itself is the count of
    // each row. The float totals below are therefore built from non-negative counts.
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t count = per_row ? state.valid_steps_by_batch[r] : depth;
        if (count < 0 || count > depth) {
            fail("TransformerBatchedKVCache row valid_steps is invalid");
        }
    }
    const auto padded_floats = static_cast<std::int64_t>(batch_size_ * depth * row_elems_);
    std::int64_t compact_floats = 0;
    for (std::int64_t count : state.valid_steps_by_batch) {
        compact_floats += count * row_elems_;
    }

    // The row sources of the layout the first layer's arrays have; every layer must share it.
    const auto length = [](const BatchedKVLayerState& layer) { return static_cast<std::int64_t>(layer.keys.size()); };
    // Rows with 3 and 1 steps of 4 floats make 2 * 3 * 4 = 24 floats when padded and (3 + 1) * 4 =
    // 16 when compact, so the length decides.
    const bool padded = !per_row || length(state.layers.front()) == padded_floats;
    std::vector<RowSource> sources(rows);
    std::size_t offset = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        sources[r].steps = padded ? depth : state.valid_steps_by_batch[r];
        // In that compact example row 0 starts at 0 with 3 steps and row 1 at 12 with 1 step.
        // Padded, row 1 also starts at 12 but gives 3 steps, the last two being padding.
        sources[r].offset = padded ? r * to_size(depth * row_elems_) : offset;
        offset += to_size(sources[r].steps * row_elems_);
    }

    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const BatchedKVLayerState& layer = state.layers[i];
        if (!per_row) {
            if (layer.valid_steps != depth) {
                fail("TransformerBatchedKVCache requires consistent valid_steps across all layers");
            }
            if (layer.keys.size() != layer.values.size() || length(layer) != padded_floats) {
                fail("TransformerBatchedKVCache source tensors do not match batch * valid_steps * row_elems");
            }
        }
        if (layer.keys.size() != layer.values.size() || length(layer) < (padded ? padded_floats : compact_floats)) {
            fail("TransformerBatchedKVCache compact source tensor size mismatch");
        }
        if (length(layer) != (padded ? padded_floats : compact_floats)) {
            fail("TransformerBatchedKVCache compact source tensor has trailing values");
        }
        // The staged upload writes whole tensors: let the transfer refuse a tensor of another
        // size now (it checks before reading a value), not after earlier layers were written.
        const std::size_t capacity = to_size(batch_size_ * cache_steps_ * row_elems_);
        for (const TensorValue* tensor : {&layers_[i].key, &layers_[i].value}) {
            if (to_size(tensor->shape.num_elements()) != capacity) {
                require_cache_tensor_type(*tensor, options_);
                core::write_tensor_float(*tensor, nullptr, capacity);
            }
        }
    }
    return sources;
}

// Checks the per-row vector sizes before validate_state, which indexes the counts by row. A cache
// without layers takes over the counters and per-row vectors but keeps a depth of 0.
void TransformerBatchedKVCache::import_state(const TransformerBatchedKVState& state) {
    const auto rows = to_size(batch_size_);
    if (state.batch_size != batch_size_) {
        fail("TransformerBatchedKVCache state batch size does not match cache batch size");
    }
    if (!state.valid_steps_by_batch.empty() && state.valid_steps_by_batch.size() != rows) {
        fail("TransformerBatchedKVCache valid_steps_by_batch size mismatch");
    }
    if (!state.current_end_by_batch.empty() && state.current_end_by_batch.size() != rows) {
        fail("TransformerBatchedKVCache current_end_by_batch size mismatch");
    }
    const std::int64_t end =
        state.current_end_by_batch.empty() ? state.current_end : largest(state.current_end_by_batch);
    std::int64_t depth = 0;
    if (!layers_.empty()) {
        if (state.layers.empty()) {
            fail("TransformerBatchedKVCache state layer count does not match cache layer count");
        }
        depth = state_depth(state);
        const std::vector<RowSource> sources = validate_state(state, depth);
        const std::size_t width = to_size(row_elems_);
        const std::size_t row_floats = to_size(cache_steps_) * width;
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            LayerCache& layer = layers_[i];
            for (auto [staging, data, tensor] :
                 {std::tuple{&layer.host_key, &state.layers[i].keys, &layer.key},
                  std::tuple{&layer.host_value, &state.layers[i].values, &layer.value}}) {
                // Zeroing the whole buffer clears what a previous import left there and also sizes
                // it when staging was deferred. Steps that no row fills reach the tensor as zeros.
                staging->assign(rows * row_floats, 0.0f);
                for (std::size_t r = 0; r < rows; ++r) {
                    // Source rows are packed closely but cache rows lie a full cache_steps apart.
                    // With 10 cache steps of 4 floats, row 1 is written from float 40 wherever it
                    // began in the source.
                    std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(sources[r].offset),
                                to_size(sources[r].steps) * width,
                                staging->begin() + static_cast<std::ptrdiff_t>(r * row_floats));
                }
                write_cache_tensor(*tensor, *staging, options_);
            }
        }
    }
    // Counters change only after the uploads of all layers, so they never describe data that has
    // not been written yet.
    valid_steps_by_batch_ = state.valid_steps_by_batch;
    current_end_by_batch_ = state.current_end_by_batch;
    current_end_ = end;
    valid_steps_ = depth;
}

// Every row is cut at the largest count so that the arrays have the padded length, which
// import_state recognises. With nothing valid, each layer still gets an entry with empty arrays,
// keeping the layer count right for a later import.
TransformerBatchedKVState TransformerBatchedKVCache::export_state() const {
    TransformerBatchedKVState state;
    state.batch_size = batch_size_;
    state.current_end = current_end_;
    state.current_end_by_batch = current_end_by_batch_;
    state.valid_steps_by_batch = valid_steps_by_batch_;
    state.layers.reserve(layers_.size());
    const std::size_t step_floats = to_size(valid_steps_ * row_elems_);
    const std::size_t row_floats = to_size(cache_steps_ * row_elems_);
    for (const LayerCache& layer : layers_) {
        BatchedKVLayerState out;
        out.valid_steps = valid_steps_;
        if (step_floats > 0) {
            for (auto [tensor, target] : {std::pair{&layer.key, &out.keys}, std::pair{&layer.value, &out.values}}) {
                const std::vector<float> all = read_cache_tensor(*tensor, options_);
                target->resize(to_size(batch_size_) * step_floats);
                for (std::size_t r = 0; r < to_size(batch_size_); ++r) {
                    // With 10 cache steps, 3 valid steps and 4 floats per step, row 1 is taken
                    // from floats 40 to 51 and lands at 12 to 23.
                    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(r * row_floats), step_floats,
                                target->begin() + static_cast<std::ptrdiff_t>(r * step_floats));
                }
            }
        }
        state.layers.push_back(std::move(out));
    }
    return state;
}

}  // namespace engine::runtime
