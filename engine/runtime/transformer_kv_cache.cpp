/*
 * Tracks which steps of a single-sequence key/value cache are valid and converts between its
 * tensors and a host state in plain step order. An import validates the entire state, then uploads
 * either straight from the source arrays or through zero-filled staging buffers, and sets the
 * counters last. In ring mode one mapping from row to slot serves both import and export, so a
 * wrapped cache survives the round trip. A prefix can also be copied from other tensors without
 * passing through host vectors. The free functions at the top hold the rules on tensor type, layer
 * construction and zeroing.
 */
#include "engine/runtime/transformer_kv_cache.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"
#include "ggml-backend.h"

namespace engine::runtime {

using core::TensorValue;

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

std::size_t to_size(std::int64_t value) { return static_cast<std::size_t>(value); }

std::int64_t element_count(const TensorValue& tensor) { return tensor.shape.num_elements(); }

}  // namespace

// F32 is accepted whatever the options say; the two half-width types need their own flag. The
// reading and writing helpers repeat this check on each call, so an unsupported type fails before
// any transfer.
void require_cache_tensor_type(const TensorValue& tensor, const TransformerKVCacheOptions& options) {
    const bool accepted = tensor.type == GGML_TYPE_F32 || (tensor.type == GGML_TYPE_F16 && options.allow_f16) ||
                          (tensor.type == GGML_TYPE_BF16 && options.allow_bf16);
    if (!accepted) {
        fail(options.allow_f16 || options.allow_bf16
                 ? "TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled"
                 : "TransformerKVCache requires f32 cache tensors");
    }
}

std::vector<float> read_cache_tensor(const TensorValue& tensor, const TransformerKVCacheOptions& options) {
    require_cache_tensor_type(tensor, options);
    return core::read_tensor_float(tensor.tensor);
}

void write_cache_tensor(const TensorValue& tensor, const std::vector<float>& values,
                        const TransformerKVCacheOptions& options) {
    require_cache_tensor_type(tensor, options);
    core::write_tensor_float(tensor, values);
}

// Pairs keys[i] with values[i] as layer i. The counts are compared before the loop because it
// indexes both vectors by the size of the first. A staging_floats of 0 leaves the host buffers
// empty until an import sizes them.
std::vector<KVLayerCache> make_kv_layer_caches(std::vector<TensorValue> keys, std::vector<TensorValue> values,
                                               const TransformerKVCacheOptions& options, std::size_t staging_floats,
                                               const char* count_message) {
    if (keys.size() != values.size()) {
        fail(count_message);
    }
    std::vector<KVLayerCache> layers;
    layers.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        require_cache_tensor_type(keys[i], options);
        require_cache_tensor_type(values[i], options);
        layers.push_back({std::move(keys[i]), std::move(values[i]), std::vector<float>(staging_floats, 0.0f),
                          std::vector<float>(staging_floats, 0.0f)});
    }
    return layers;
}

// Works on bytes, which is correct for all accepted types because a zero bit pattern is 0.0 in
// F32, F16 and BF16 alike. Host staging is left alone, since each staged import refills it.
void zero_kv_layer_caches(const std::vector<KVLayerCache>& layers) {
    for (const KVLayerCache& layer : layers) {
        ggml_backend_tensor_memset(layer.key.tensor, 0, 0, ggml_nbytes(layer.key.tensor));
        ggml_backend_tensor_memset(layer.value.tensor, 0, 0, ggml_nbytes(layer.value.tensor));
    }
}

// Outside ring mode a cache of 0 steps is allowed: it has no room for data, and an import then
// accepts only a state of 0 steps.
TransformerKVCache::TransformerKVCache(std::int64_t cache_steps, std::int64_t step_elems, std::vector<TensorValue> keys,
                                       std::vector<TensorValue> values, TransformerKVCacheOptions options)
    : cache_steps_(std::max<std::int64_t>(cache_steps, 0)),
      step_elems_(std::max<std::int64_t>(step_elems, 0)),
      options_(options) {
    if (step_elems_ <= 0) {
        fail("TransformerKVCache requires positive step_elems");
    }
    if (options_.direct_import && options_.ring_mode) {
        fail("TransformerKVCache direct_import requires a non-ring cache");
    }
    if (options_.ring_mode) {
        if (cache_steps_ <= 0) {
            fail("TransformerKVCache ring_mode requires positive cache_steps");
        }
        // The unsigned comparison covers both bounds, as a negative count turns into a huge
        // number. Keeping the pinned count below cache_steps also leaves at least one slot to
        // rotate through, so the modulo in slot_for_position never divides by 0.
        if (static_cast<std::uint64_t>(options_.ring_pinned_steps) >= static_cast<std::uint64_t>(cache_steps_)) {
            fail("TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps");
        }
    }
    const std::int64_t capacity = cache_steps_ * step_elems_;
    // A direct import uploads from the caller's arrays, so host buffers would only take up memory.
    const bool staged = !options_.direct_import && !options_.defer_host_staging;
    layers_ = make_kv_layer_caches(std::move(keys), std::move(values), options_, staged ? to_size(capacity) : 0,
                                   "TransformerKVCache key/value layer counts must match");
    if (options_.direct_import) {
        for (const LayerCache& layer : layers_) {
            for (const TensorValue* tensor : {&layer.key, &layer.value}) {
                // The direct upload copies raw floats to byte offset 0 onwards. That is right only
                // if the tensor stores F32 without gaps and has exactly the expected number of
                // elements.
                if (tensor->type != GGML_TYPE_F32 || !ggml_is_contiguous(tensor->tensor) ||
                    element_count(*tensor) != capacity) {
                    fail("TransformerKVCache direct_import requires dense F32 tensors matching cache capacity");
                }
            }
        }
    }
}

TransformerKVCache::TransformerKVCache(std::int64_t cache_steps, std::int64_t step_elems, std::vector<TensorValue> keys,
                                       std::vector<TensorValue> values)
    : TransformerKVCache(cache_steps, step_elems, std::move(keys), std::move(values), TransformerKVCacheOptions{}) {}

void TransformerKVCache::clear_on_backend() {
    zero_kv_layer_caches(layers_);
    valid_steps_ = 0;
    current_end_ = 0;
}

// Pinned positions keep their own slot and later ones rotate through the rest. With 8 slots and 2
// pinned, position 7 goes to slot 7, position 8 to 2 + 6 % 6 = 2 and position 13 to 2 + 11 % 6 =
// 7. Without ring mode the position is returned as it is, with no check against cache_steps.
std::int64_t TransformerKVCache::slot_for_position(std::int64_t position) const {
    if (position < 0) {
        fail("TransformerKVCache slot_for_position requires a non-negative position");
    }
    const std::int64_t pinned = options_.ring_pinned_steps;
    if (!options_.ring_mode || position < pinned) {
        return position;
    }
    return pinned + (position - pinned) % (cache_steps_ - pinned);
}

// Rows number the valid steps in export order: the pinned steps first, then the most recent ones,
// oldest to newest. With 8 slots, 2 pinned, 8 valid and an end of 12, rows 2 to 7 stand for
// positions 6 to 11 and sit in slots 6, 7, 2, 3, 4, 5.
std::int64_t TransformerKVCache::slot_for_row(std::int64_t row, std::int64_t valid, std::int64_t end) const {
    if (!options_.ring_mode || row < options_.ring_pinned_steps) {
        return slot_for_position(row);
    }
    return slot_for_position(row + end - valid);
}

// Takes the first layer's step count as the reference for all others. The caller must rule out a
// cache without layers, because front() on an empty vector is undefined; import_state returns
// early in that case.
void TransformerKVCache::validate_state(const TransformerKVState& state) const {
    if (state.layers.size() != layers_.size()) {
        fail("TransformerKVCache state layer count does not match cache layer count");
    }
    const std::int64_t steps = state.layers.front().valid_steps;
    if (steps > cache_steps_) {
        fail("TransformerKVCache state valid_steps exceeds cache capacity");
    }
    if (steps < 0) {
        // No array length matches a negative count.
        fail("TransformerKVCache source tensors do not match valid_steps * step_elems");
    }
    // Computed only after negative counts are refused, as the cast would turn them into huge
    // sizes.
    const auto expected = static_cast<std::uint64_t>(steps * step_elems_);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const KVLayerState& source = state.layers[i];
        if (source.valid_steps != steps) {
            fail("TransformerKVCache requires consistent valid_steps across all layers");
        }
        if (source.keys.size() != source.values.size()) {
            fail("TransformerKVCache source key/value sizes must match");
        }
        if (source.keys.size() != expected) {
            fail("TransformerKVCache source tensors do not match valid_steps * step_elems");
        }
        if (!options_.direct_import && cache_steps_ > 0) {
            // The staged upload writes whole tensors: let the transfer refuse a tensor of another
            // size now (it checks before reading a value), not after earlier layers were written.
            for (const TensorValue* tensor : {&layers_[i].key, &layers_[i].value}) {
                if (element_count(*tensor) != cache_steps_ * step_elems_) {
                    core::write_tensor_float(*tensor, nullptr, to_size(cache_steps_ * step_elems_));
                }
            }
        }
    }
    if (options_.ring_mode) {
        // Rows past the pinned ones stand for positions end - valid + j; the oldest must exist.
        for (std::int64_t row = 0; row < steps; ++row) {
            // Called only for its exception; the slot is discarded. With 5 valid steps, an end of
            // 3 and nothing pinned, row 0 would stand for position -2 and is refused here, before
            // any upload.
            slot_for_row(row, steps, state.current_end);
        }
    }
}

// Writes the valid steps and zeroes the remainder in place. For 3 of 8 steps with 4 floats each,
// 48 bytes are set and the other 80 of 128 are cleared. The guards skip empty ranges, such as a
// state without steps or a full cache.
void TransformerKVCache::upload_direct(LayerCache& layer, const KVLayerState& source, std::int64_t steps) {
    const std::size_t filled = to_size(steps * step_elems_) * sizeof(float);
    const std::size_t total = to_size(cache_steps_ * step_elems_) * sizeof(float);
    for (auto [tensor, data] :
         {std::pair{layer.key.tensor, source.keys.data()}, std::pair{layer.value.tensor, source.values.data()}}) {
        if (filled > 0) {
            ggml_backend_tensor_set(tensor, data, 0, filled);
        }
        if (total > filled) {
            ggml_backend_tensor_memset(tensor, 0, filled, total - filled);
        }
    }
}

void TransformerKVCache::upload_staged(LayerCache& layer, const KVLayerState& source, std::int64_t steps,
                                       std::int64_t end) {
    const std::size_t width = to_size(step_elems_);
    for (auto [staging, data, tensor] : {std::tuple{&layer.host_key, &source.keys, &layer.key},
                                         std::tuple{&layer.host_value, &source.values, &layer.value}}) {
        // Sizes the buffer if it was deferred and wipes the previous import. In ring mode the rows
        // are scattered, so slots that receive no row must already be zero.
        staging->assign(to_size(cache_steps_) * width, 0.0f);
        if (options_.ring_mode) {
            for (std::int64_t row = 0; row < steps; ++row) {
                const std::size_t slot = to_size(slot_for_row(row, steps, end));
                std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(to_size(row) * width), width,
                            staging->begin() + static_cast<std::ptrdiff_t>(slot * width));
            }
        } else {
            // The source can be copied whole: validation fixed its length at steps * step_elems,
            // and steps does not exceed cache_steps.
            std::copy(data->begin(), data->end(), staging->begin());
        }
        write_cache_tensor(*tensor, *staging, options_);
    }
}

void TransformerKVCache::import_state(const TransformerKVState& state) {
    // Without layers there is nothing to hold steps, so only the end position is adopted and the
    // layers of the state are not examined.
    if (layers_.empty()) {
        current_end_ = state.current_end;
        valid_steps_ = 0;
        return;
    }
    validate_state(state);
    const std::int64_t steps = state.layers.front().valid_steps;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (options_.direct_import) {
            upload_direct(layers_[i], state.layers[i], steps);
        } else if (cache_steps_ > 0) {
            upload_staged(layers_[i], state.layers[i], steps, state.current_end);
        }
    }
    // The counters follow the uploads. Both are needed in ring mode, where the slot of a row
    // depends on the valid count and the end together.
    valid_steps_ = steps;
    current_end_ = state.current_end;
}

// Undoes the ring rotation, so the arrays run in step order whatever slots the steps occupy.
// Importing the result into a cache of the same settings computes the same slots again.
TransformerKVState TransformerKVCache::export_state() const {
    TransformerKVState state;
    state.current_end = current_end_;
    state.layers.reserve(layers_.size());
    const std::size_t width = to_size(step_elems_);
    const std::size_t count = to_size(valid_steps_) * width;
    for (const LayerCache& layer : layers_) {
        KVLayerState out;
        out.valid_steps = valid_steps_;
        if (count > 0) {
            for (auto [tensor, target] : {std::pair{&layer.key, &out.keys}, std::pair{&layer.value, &out.values}}) {
                // The whole tensor is read even if few steps are valid; the wanted part is then
                // picked out on the host.
                const std::vector<float> all = read_cache_tensor(*tensor, options_);
                if (options_.ring_mode) {
                    target->resize(count);
                    for (std::int64_t row = 0; row < valid_steps_; ++row) {
                        const std::size_t slot = to_size(slot_for_row(row, valid_steps_, current_end_));
                        std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(slot * width), width,
                                    target->begin() + static_cast<std::ptrdiff_t>(to_size(row) * width));
                    }
                } else {
                    // Outside ring mode slot and step agree, so the valid steps are simply the
                    // leading floats.
                    target->assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
                }
            }
        }
        state.layers.push_back(std::move(out));
    }
    return state;
}

// Replaces the contents by the first steps held in other tensors, one pair per layer. It works for
// a ring cache as well: positions below cache_steps map to their own slot, so a prefix that fits
// has not wrapped yet.
void TransformerKVCache::import_prefix(const std::vector<TensorValue>& keys, const std::vector<TensorValue>& values,
                                       std::int64_t steps) {
    if (steps <= 0 || steps > cache_steps_ || keys.size() != layers_.size() || values.size() != keys.size()) {
        fail("TransformerKVCache prefix shape exceeds cache or has different layers");
    }
    const auto check = [&](const TensorValue& prefix, const TensorValue& cache) {
        core::TensorShape expected = cache.shape;
        // Dimension 1 counts steps. The prefix must match the cache in every other dimension, so
        // only the number of steps may differ.
        expected.dims[1] = steps;
        core::validate_shape(prefix, expected, "KV prefix");
        // These conditions make the prefix bytes equal to the leading bytes of the cache tensor.
        // With more than one sequence in dimension 0, the second would have to start a full
        // cache_steps further on, and one block copy could not place it.
        if (prefix.shape.dims[0] != 1 || prefix.type != cache.type || !ggml_is_contiguous(prefix.tensor)) {
            fail("TransformerKVCache prefix requires unbatched contiguous tensors of matching precision");
        }
    };
    // All layers are checked before the first copy, so a mismatch in a late layer leaves the cache
    // unchanged.
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        check(keys[i], layers_[i].key);
        check(values[i], layers_[i].value);
    }
    const auto copy = [](const TensorValue& prefix, const TensorValue& cache) {
        // ggml copies between tensors of one layout: describe the cache's leading bytes as a
        // tensor shaped like the prefix.
        ggml_tensor destination = *cache.tensor;
        std::copy(std::begin(prefix.tensor->ne), std::end(prefix.tensor->ne), std::begin(destination.ne));
        std::copy(std::begin(prefix.tensor->nb), std::end(prefix.tensor->nb), std::begin(destination.nb));
        ggml_backend_tensor_copy(prefix.tensor, &destination);
        const std::size_t written = ggml_nbytes(prefix.tensor);
        const std::size_t total = ggml_nbytes(cache.tensor);
        if (total > written) {
            // Clears the steps after the prefix, so nothing from the earlier contents remains in
            // the tensor.
            ggml_backend_tensor_memset(cache.tensor, 0, written, total - written);
        }
    };
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        copy(keys[i], layers_[i].key);
        copy(values[i], layers_[i].value);
    }
    valid_steps_ = steps;
    current_end_ = steps;
}

// Records steps already written to the tensors; no data moves here. A ring cache saturates its
// valid count while the end keeps growing: with 8 slots, 7 valid and an end of 7, adding 3 gives 8
// valid and an end of 10. Without ring mode an overflow throws before either counter changes.
void TransformerKVCache::advance_after_direct_append(std::int64_t steps) {
    if (steps <= 0) {
        return;
    }
    std::int64_t valid = valid_steps_ + steps;
    if (options_.ring_mode) {
        valid = std::min(valid, cache_steps_);
    } else if (valid > cache_steps_) {
        fail("TransformerKVCache direct append exceeds cache capacity");
    }
    valid_steps_ = valid;
    current_end_ += steps;
}

// Shortens the sequence by moving the counters alone. The dropped steps stay in the tensors, so
// code that reads the tensors directly must respect valid_steps. A length of 0 is accepted and
// empties the cache without clearing it.
void TransformerKVCache::retain_prefix(std::int64_t steps) {
    if (steps < 0 || steps > valid_steps_) {
        fail("TransformerKVCache prefix length exceeds current state");
    }
    valid_steps_ = steps;
    current_end_ = steps;
}

void TransformerKVCache::trace_log_state(const std::string& label, std::int64_t heads, std::int64_t head_dim) const {
    // Leaving early matters because the logging below reads complete key tensors back to the host.
    if (!debug::trace_log_enabled()) {
        return;
    }
    debug::trace_log_scalar(label + ".current_end", current_end_);
    if (layers_.empty() || valid_steps_ <= 0) {
        return;
    }
    const auto log_keys = [&](const LayerCache& layer, const std::string& name) {
        std::vector<float> keys = read_cache_tensor(layer.key, options_);
        // Cuts the unused tail so that the value count fits the logged shape, which also requires
        // heads * head_dim to equal step_elems. The values appear in slot order, without the
        // unrolling that export_state does for a ring.
        keys.resize(to_size(valid_steps_ * step_elems_));
        debug::trace_log_f32(name, {1, valid_steps_, heads, head_dim}, keys);
    };
    log_keys(layers_.front(), label + ".layer0.key");
    if (layers_.size() >= 2) {
        log_keys(layers_.back(), label + ".layer_last.key");
    }
}

// Gives a window onto some steps of one batch row without copying, so writing through the view
// changes the cache. The type is handed to the wrapper as given and is not compared with the
// cache's type here.
TensorValue view_transformer_kv_cache_steps(core::ModuleBuildContext& context, const TensorValue& cache,
                                            std::int64_t start_step, std::int64_t step_count, std::int64_t heads,
                                            std::int64_t head_dim, const char* label, ggml_type type,
                                            std::int64_t batch_index) {
    const std::int64_t steps = cache.shape.dims[1];
    const std::int64_t batch = cache.shape.dims[0];
    // Subtracting on the right avoids a sum that could overflow for a huge start_step. With 10
    // steps and a count of 3, a start of 7 passes and a start of 8 is refused.
    if (start_step < 0 || step_count < 1 || batch_index < 0 || start_step > steps - step_count ||
        batch_index >= batch) {
        throw std::runtime_error(std::string(label) + " cache view range is invalid");
    }
    const ggml_tensor* t = cache.tensor;
    // ggml lists dimensions innermost first, so nb[2] is the byte distance between steps and nb[3]
    // the distance between batch rows. For F32 with 2 heads of 4 floats and 10 steps these are 32
    // and 320, so step 3 of row 1 starts at byte 96 + 320 = 416.
    ggml_tensor* view = ggml_view_4d(context.ggml, cache.tensor, head_dim, heads, step_count, 1, t->nb[1], t->nb[2],
                                     t->nb[3], to_size(start_step) * t->nb[2] + to_size(batch_index) * t->nb[3]);
    return core::wrap_tensor(view, core::TensorShape::from_dims({1, step_count, heads, head_dim}), type);
}

}  // namespace engine::runtime
