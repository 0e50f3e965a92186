/*
 * Presents weight-normalised value/scale pairs of a base tensor source as single ".weight"
 * tensors. The constructor lists the base once and sorts its names into two maps, folded_ and
 * visible_names_, which don't change afterwards. Weight lookups try folded_ first and then
 * visible_names_, so the names of a folded pair are no longer found. The folding itself runs on
 * each read or upload: a channel of the value tensor is divided by its norm and multiplied by its
 * scale. Results aren't cached, so repeated reads repeat the work.
 */
#include "engine/assets/weight_norm_folding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/assets/tensor_conversion.h"
#include "engine/assets/tensor_element_count.h"
#include "engine/assets/tensor_name_pattern.h"

namespace engine::assets {

namespace {

struct PairStyle {
    std::string_view value_suffix;
    std::string_view scale_suffix;
};

// Tried in this order; the value tensor's suffix decides the style.
constexpr std::array<PairStyle, 2> k_pair_styles{{
    {".weight_v", ".weight_g"},
    {".parametrizations.weight.original1", ".parametrizations.weight.original0"},
}};

constexpr std::string_view k_folded_suffix = ".weight";

// Null means the name isn't a value tensor; scale names give null as well. The pointer goes into a
// static table, so callers may keep it.
const PairStyle* style_of(std::string_view name) {
    for (const PairStyle& style : k_pair_styles) {
        if (name.ends_with(style.value_suffix)) {
            return &style;
        }
    }
    return nullptr;
}

[[noreturn]] void missing_tensor(std::string_view name) {
    throw std::runtime_error("missing tensor: " + std::string(name));
}

class WeightNormFoldedTensorSource final : public TensorSource {
public:
    // value_name and scale_name are the base's names. metadata is what callers see: the folded
    // name, the value tensor's shape and F32, whatever dtype the pair is stored in.
    struct FoldedWeight {
        std::string value_name;
        std::string scale_name;
        TensorMetadata metadata;
    };

    WeightNormFoldedTensorSource(TensorSourcePtr base, std::vector<std::string> patterns)
        : base_(std::move(base)), patterns_(std::move(patterns)) {
        if (!base_) {
            throw std::invalid_argument("weight-norm folding requires a base tensor source");
        }
        const std::vector<TensorMetadata> listed = base_->tensors();
        std::unordered_map<std::string_view, const TensorMetadata*> by_name;
        for (const TensorMetadata& metadata : listed) {
            by_name.emplace(metadata.name, &metadata);
        }
        std::unordered_set<std::string> hidden;
        for (const TensorMetadata& metadata : listed) {
            const PairStyle* style = style_of(metadata.name);
            if (style == nullptr) {
                continue;
            }
            // The suffix is cut off by length: "conv.weight_v" leaves "conv", and the folded name
            // becomes "conv.weight".
            const std::string_view prefix =
                std::string_view(metadata.name).substr(0, metadata.name.size() - style->value_suffix.size());
            std::string folded_name = std::string(prefix) + std::string(k_folded_suffix);
            // A pair stays visible under its own names when no pattern selects it, or when the
            // base already has a tensor with the folded name, which a fold would shadow.
            if (!matches_any_pattern(folded_name) || by_name.contains(folded_name)) {
                continue;
            }
            std::string scale_name = weight_norm_scale_name(metadata.name);
            if (!by_name.contains(scale_name)) {
                throw std::runtime_error("weight-norm fold is missing scale tensor: " + scale_name);
            }
            // When both styles of one prefix are present, the first listed wins.
            folded_.try_emplace(folded_name, FoldedWeight{metadata.name, scale_name,
                                                          TensorMetadata{folded_name, "F32", metadata.shape}});
            // Both names are hidden even when try_emplace kept an earlier pair, so the losing
            // style disappears too. scale_name is moved only here, after its last other use.
            hidden.insert(metadata.name);
            hidden.insert(std::move(scale_name));
        }
        // A second pass is needed because a scale tensor can be listed before its value tensor;
        // only now is the hidden set complete.
        for (const TensorMetadata& metadata : listed) {
            if (!hidden.contains(metadata.name)) {
                visible_names_.emplace(metadata.name, metadata.name);
            }
        }
    }

    using TensorSource::require_f32;

    const std::filesystem::path& source_path() const override { return base_->source_path(); }

    bool has_tensor(std::string_view name) const override {
        const std::string key(name);
        return folded_.contains(key) || visible_names_.contains(key);
    }

    TensorMetadata require_metadata(std::string_view name) const override {
        if (const FoldedWeight* folded = find_folded(name)) {
            return folded->metadata;
        }
        return base_->require_metadata(require_name(name));
    }

    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> records;
        records.reserve(visible_names_.size() + folded_.size());
        for (const auto& [name, base_name] : visible_names_) {
            records.push_back(base_->require_metadata(base_name));
        }
        for (const auto& [name, folded] : folded_) {
            records.push_back(folded.metadata);
        }
        sort_by_name(records);
        return records;
    }

    void release_storage() const override { base_->release_storage(); }

    RawTensorData require_tensor_data(std::string_view name) const override {
        if (const FoldedWeight* folded = find_folded(name)) {
            const std::vector<float> values = fold_weight_norm(*folded);
            RawTensorData raw{folded->metadata.name, "F32", folded->metadata.shape, {}};
            raw.data.resize(values.size() * sizeof(float));
            std::copy_n(reinterpret_cast<const std::uint8_t*>(values.data()), raw.data.size(), raw.data.begin());
            return raw;
        }
        return base_->require_tensor_data(require_name(name));
    }

    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        if (const FoldedWeight* folded = find_folded(name)) {
            // Checked before the fold so that a mismatch costs no tensor reads.
            if (expected_shape) {
                validate_expected_shape(name, folded->metadata.shape, *expected_shape);
            }
            return fold_weight_norm(*folded);
        }
        return base_->require_f32(require_name(name), expected_shape);
    }

    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }

    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& shape) const override {
        const FoldedWeight* folded = find_folded(name);
        if (folded == nullptr) {
            base_->set_backend_tensor(tensor, require_name(name), storage, shape);
            return;
        }
        const BackendTarget target = backend_target(name, folded->metadata.shape, storage, shape);
        const std::vector<float> values = fold_weight_norm(*folded);
        set_backend_tensor_from_f32_parallel(tensor, name, values, target.shape, target.type, nullptr);
    }

    // Goes through set_backend_tensor so that folded names work here as well.
    void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                const std::vector<std::int64_t>& shape) const override {
        set_backend_tensor(tensor, name, TensorStorageType::f32, shape);
    }

    // A folded name fails here as missing: it isn't in visible_names_, and folding yields floats,
    // not an integer.
    std::int64_t require_i64_scalar(std::string_view name) const override {
        return base_->require_i64_scalar(require_name(name));
    }

private:
    bool matches_any_pattern(std::string_view folded_name) const {
        return std::any_of(patterns_.begin(), patterns_.end(), [&](const std::string& pattern) {
            return tensor_name_matches_pattern(pattern, folded_name);
        });
    }

    const FoldedWeight* find_folded(std::string_view name) const {
        const auto found = folded_.find(std::string(name));
        return found == folded_.end() ? nullptr : &found->second;
    }

    // The names of a folded pair throw here although the base holds them. missing_tensor doesn't
    // return, so the end iterator is not dereferenced.
    const std::string& require_name(std::string_view name) const {
        const auto found = visible_names_.find(std::string(name));
        if (found == visible_names_.end()) {
            missing_tensor(name);
        }
        return found->second;
    }

    // Computes g · v / ‖v‖ for each index of the leading dimension. With shape [2, 2], v = {3, 4,
    // 0, 2} and g = {10, 1}, the norms are 5 and 2, the factors 2 and 0.5, and the result is {6,
    // 8, 0, 1}.
    std::vector<float> fold_weight_norm(const FoldedWeight& folded) const {
        const std::string& name = folded.metadata.name;
        const std::vector<std::int64_t>& shape = folded.metadata.shape;
        if (shape.empty()) {
            throw std::runtime_error("weight-norm tensor shape is empty: " + name);
        }
        const std::int64_t count = checked_element_count(name, shape);
        const std::int64_t channels = shape.front();
        // channels < 1 is tested first, as a zero leading dimension would make the modulo
        // undefined. Shape [4, 3, 5] has 60 values, 4 channels and 15 values per channel.
        if (channels < 1 || count % channels != 0) {
            throw std::runtime_error("weight-norm tensor shape mismatch: " + name);
        }
        const auto per_channel = static_cast<std::size_t>(count / channels);

        std::vector<float> values = base_->require_f32(folded.value_name, ExpectedShape(shape));
        const TensorMetadata scale_metadata = base_->require_metadata(folded.scale_name);
        // Only the element count matters, so scales of shape [4], [4, 1, 1] and [1, 4] all fit 4
        // channels.
        if (checked_element_count(folded.scale_name, scale_metadata.shape) != channels) {
            throw std::runtime_error("weight-norm scale tensor shape mismatch: " + folded.scale_name);
        }
        const std::vector<float> scales = base_->require_f32(folded.scale_name, ExpectedShape(scale_metadata.shape));
        // A source that decodes fewer values than its shape promises must not be read past.
        if (values.size() != static_cast<std::size_t>(count) || scales.size() != static_cast<std::size_t>(channels)) {
            throw std::runtime_error("weight-norm tensor shape mismatch: " + name);
        }

        // The output overwrites v in place: each channel's norm is taken before any of its
        // elements is scaled.
        for (std::size_t channel = 0; channel < static_cast<std::size_t>(channels); ++channel) {
            float* row = values.data() + channel * per_channel;
            double sum = 0.0;
            for (std::size_t j = 0; j < per_channel; ++j) {
                const double v = row[j];
                sum += v * v;
            }
            // A row of zeros has no direction to scale and would divide by zero. A row with no
            // elements also ends here, with a sum of 0.
            if (sum <= 0.0) {
                throw std::runtime_error("weight-norm value tensor has zero norm: " + folded.value_name);
            }
            const float factor = scales[channel] / static_cast<float>(std::sqrt(sum));
            for (std::size_t j = 0; j < per_channel; ++j) {
                row[j] = factor * row[j];
            }
        }
        return values;
    }

    TensorSourcePtr base_;
    std::vector<std::string> patterns_;
    // Names passed through to the base, each mapped to itself. They don't overlap the keys of
    // folded_, because a pair is folded only when the base lacks the folded name.
    std::unordered_map<std::string, std::string> visible_names_;
    std::unordered_map<std::string, FoldedWeight> folded_;
};

}  // namespace

// Patterns are compared with the folded name, such as "conv.weight", not with the names of the
// pair; an empty list folds nothing. A null base throws std::invalid_argument.
TensorSourcePtr make_weight_norm_folded_tensor_source(TensorSourcePtr base, std::vector<std::string> patterns) {
    return std::make_shared<const WeightNormFoldedTensorSource>(std::move(base), std::move(patterns));
}

bool is_weight_norm_value_name(std::string_view name) {
    return style_of(name) != nullptr;
}

// The constructor uses this too, so the pairing rule has one home. "conv.weight_v" gives
// "conv.weight_g"; a name without a value suffix, a scale name included, throws.
std::string weight_norm_scale_name(std::string_view value_name) {
    const PairStyle* style = style_of(value_name);
    if (style == nullptr) {
        throw std::runtime_error("not a weight-norm value tensor: " + std::string(value_name));
    }
    return std::string(value_name.substr(0, value_name.size() - style->value_suffix.size())) +
           std::string(style->scale_suffix);
}

}  // namespace engine::assets
