#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/assets/tensor_source.h"

// Weight adapters: small checkpoints that change some weights of a base model by
// low-rank updates (LoRA, scale · B·A), Kronecker updates (LoKr, scale · w1 ⊗ w2) or full
// replacements. Matrices are row-major float32, dims in logical order (rows first).

namespace engine::assets {

struct WeightAdapterReadOptions {
    // Multiplies every computed scale; must be finite.
    float strength = 1.0f;
    // When present, every update's scale is strength · scale and all scaling metadata is
    // ignored; must be finite.
    std::optional<float> scale;
    // Refuses a target whose scale would come from defaults alone.
    bool require_scale_metadata = false;
};

// delta = B·A, shape [out, in].
struct LowRankWeightUpdate {
    std::vector<float> a;  // rank × in
    std::vector<float> b;  // out × rank
    std::int64_t rank = 0;
    std::int64_t in = 0;
    std::int64_t out = 0;
};

// delta = w1 ⊗ w2, shape [w1_rows · w2_rows, w1_cols · w2_cols].
struct KroneckerWeightUpdate {
    std::vector<float> w1;
    std::vector<float> w2;
    std::int64_t w1_rows = 0;
    std::int64_t w1_cols = 0;
    std::int64_t w2_rows = 0;
    std::int64_t w2_cols = 0;
};

// How an update is added to a base weight.
enum class WeightMergeMode : std::int32_t {
    // The scaled factor products are accumulated straight into the base values.
    accumulate = 0,
    // The delta is formed in float32 first, then scaled and added.
    delta_f32 = 1,
    // As delta_f32, with the scaled delta and the sum each rounded through bfloat16; full
    // replacements are rounded through bfloat16 when bound.
    delta_bf16 = 2,
};

struct WeightUpdate {
    std::variant<LowRankWeightUpdate, KroneckerWeightUpdate> update;
    float scale = 1.0f;
    WeightMergeMode merge_mode = WeightMergeMode::delta_f32;
};

struct WeightReplacement {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// Keyed by adapter target names before binding and by the model's tensor names after.
struct WeightAdapter {
    std::map<std::string, WeightUpdate> updates;
    std::map<std::string, WeightReplacement> replacements;
};

// The merged shape of an update: [out, in] or [w1_rows · w2_rows, w1_cols · w2_cols].
std::vector<std::int64_t> weight_update_shape(const WeightUpdate& update);

// Reads an adapter directory ("adapter_model" checkpoint of any openable format, optional
// "adapter_config.json" beside it) or a checkpoint file. The configuration's patterns
// ("rank_pattern", "alpha_pattern") are matched without backtracking, so a hostile file
// cannot stall the reader.
WeightAdapter read_weight_adapter(const std::filesystem::path& path, const WeightAdapterReadOptions& options);

// Throws "tensor shape mismatch for <name>" unless the source's metadata has exactly
// these logical dims; errors of the source (a missing tensor) pass through.
void require_tensor_shape(const TensorSource& source, std::string_view name, const std::vector<std::int64_t>& dims);

}  // namespace engine::assets
