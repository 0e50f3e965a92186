/*
 * Computes decoder position ids and causal masks in host memory and copies the masks into graph
 * tensors. The value functions check their arguments and then share causal_rows, which differs
 * between prefill and suffix masks just by an offset. The writers first check the tensor pointer,
 * then the arguments, then fill the values and hand them to upload_mask, which does the type and
 * size checks before copying. The two cached-step writers differ in their batch count and keep
 * their values in the caller's scratch vector.
 */
#include "engine/modules/attention/causal_masks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ggml-backend.h"

namespace engine::modules {

namespace {

// The label leads the message, and callers pass names that differ from the C++ function names, so
// search for the message text rather than the function.
void require_positive_steps(std::int64_t steps, const char* label) {
    if (steps <= 0) {
        throw std::runtime_error(std::string(label) + " requires positive step count");
    }
}

void require_positive_batch(std::int64_t batch, const char* label) {
    if (batch < 1) {
        throw std::runtime_error(std::string(label) + " requires positive batch size");
    }
}

void require_tensor(const ggml_tensor* tensor, const char* label) {
    if (tensor == nullptr) {
        throw std::runtime_error(std::string(label) + " requires a tensor");
    }
}

// The upload copies raw half-precision bits; anything but an F16 tensor large enough for them
// would end in the back end's assertion or in a misread mask.
void upload_mask(ggml_tensor* tensor, const std::vector<std::uint16_t>& values, const char* label) {
    if (tensor->type != GGML_TYPE_F16) {
        throw std::runtime_error(std::string(label) + " requires an F16 tensor");
    }
    // A larger tensor is accepted. Just the leading values are written then, and the elements
    // after them keep what they held.
    if (ggml_nelements(tensor) < static_cast<std::int64_t>(values.size())) {
        throw std::runtime_error(std::string(label) + " tensor is smaller than the mask");
    }
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(std::uint16_t));
}

// `rows` rows of `columns` keys where row i sees columns 0..i + offset.
std::vector<std::uint16_t> causal_rows(std::int64_t batch, std::int64_t rows, std::int64_t columns,
                                       std::int64_t offset) {
    // Everything starts hidden, so the loop below has to open the visible prefix of each row and
    // nothing else.
    std::vector<std::uint16_t> values(static_cast<std::size_t>(batch * rows * columns), kMaskHidden);
    auto it = values.begin();
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t i = 0; i < rows; ++i, it += columns) {
            // The count is i + offset + 1 because column i + offset is included. With 2 rows,
            // offset 3 and 5 columns, row 0 opens 4 keys and row 1 all 5. The last row opens rows
            // + offset keys, which must not exceed columns or the fill would run into the next
            // row; both callers pass exactly that width.
            std::fill_n(it, i + offset + 1, kMaskVisible);
        }
    }
    return values;
}

void check_cached_step(std::int64_t cache_steps, std::int64_t visible, std::int64_t slot, const char* label) {
    require_positive_steps(cache_steps, label);
    // visible is a count and may equal cache_steps (a full cache), while slot below is an index
    // and has to stay under it. With 8 slots, visible 8 and slot 7 pass, but slot 8 throws.
    if (visible < 0 || visible > cache_steps) {
        throw std::runtime_error(std::string(label) + " visible prefix is out of range");
    }
    if (slot < 0 || slot >= cache_steps) {
        throw std::runtime_error(std::string(label) + " current slot is out of range");
    }
}

// batch identical rows of one decode step.
void fill_cached_step(std::vector<std::uint16_t>& scratch, std::int64_t batch, std::int64_t cache_steps,
                      std::int64_t visible, std::int64_t slot) {
    // assign resets every value, so nothing visible from the previous step survives, and it reuses
    // the vector's capacity when that is large enough.
    scratch.assign(static_cast<std::size_t>(batch * cache_steps), kMaskHidden);
    for (std::int64_t b = 0; b < batch; ++b) {
        const auto row = scratch.begin() + b * cache_steps;
        std::fill_n(row, visible, kMaskVisible);
        // The slot being written is opened separately since it need not follow the prefix: 8
        // slots, visible 3 and slot 5 open 0, 1, 2 and 5. A slot already inside the prefix changes
        // nothing.
        row[slot] = kMaskVisible;
    }
}

}  // namespace

std::vector<std::int32_t> decoder_position_ids(std::int64_t steps, std::int64_t start) {
    require_positive_steps(steps, "qwen_position_ids");
    std::vector<std::int32_t> ids(static_cast<std::size_t>(steps));
    for (std::int64_t i = 0; i < steps; ++i) {
        ids[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(start + i);
    }
    return ids;
}

std::vector<std::uint16_t> causal_prefill_mask_values(std::int64_t batch, std::int64_t steps) {
    require_positive_batch(batch, "qwen_causal_prefill_mask_values");
    require_positive_steps(steps, "qwen_causal_prefill_mask_values");
    return causal_rows(batch, steps, steps, 0);
}

std::vector<std::uint16_t> causal_suffix_mask_values(std::int64_t batch, std::int64_t steps, std::int64_t prefix) {
    const char* label = "qwen_causal_suffix_mask_values";
    require_positive_batch(batch, label);
    require_positive_steps(steps, label);
    if (prefix < 0) {
        throw std::runtime_error(std::string(label) + " requires non-negative prefix steps");
    }
    // With prefix 0 this gives the same values as the prefill mask.
    return causal_rows(batch, steps, prefix + steps, prefix);
}

void write_causal_prefill_mask(ggml_tensor* tensor, std::int64_t batch, std::int64_t steps) {
    const char* label = "write_qwen_causal_prefill_mask";
    require_tensor(tensor, label);
    // The argument checks run inside the values call, before the tensor's type and size are looked
    // at.
    upload_mask(tensor, causal_prefill_mask_values(batch, steps), label);
}

void write_decoder_cached_step_mask(ggml_tensor* tensor, std::vector<std::uint16_t>& scratch,
                                    std::int64_t cache_steps, std::int64_t visible, std::int64_t slot) {
    const char* label = "write_qwen_cached_step_mask";
    require_tensor(tensor, label);
    // Checked before the fill, because an out-of-range slot or prefix would write outside the row.
    // A throw here also leaves scratch as it was.
    check_cached_step(cache_steps, visible, slot, label);
    fill_cached_step(scratch, 1, cache_steps, visible, slot);
    upload_mask(tensor, scratch, label);
}

void write_decoder_batched_cached_step_mask(ggml_tensor* tensor, std::vector<std::uint16_t>& scratch,
                                            std::int64_t batch, std::int64_t cache_steps, std::int64_t visible,
                                            std::int64_t slot) {
    const char* label = "write_qwen_batched_cached_step_mask";
    require_tensor(tensor, label);
    require_positive_batch(batch, label);
    check_cached_step(cache_steps, visible, slot, label);
    // Every sequence gets the same prefix and slot, so the batch has to advance in step.
    fill_cached_step(scratch, batch, cache_steps, visible, slot);
    upload_mask(tensor, scratch, label);
}

}  // namespace engine::modules
