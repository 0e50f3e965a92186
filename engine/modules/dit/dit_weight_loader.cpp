/*
 * Loads the weights of a DiT model from a tensor source into a backend store, driven by a table of
 * tensor names in which an empty name stands for a part the model does not have. A loader object
 * lives for one call and applies the same storage rules to all parts: the requested type in
 * general, F32 for conditioning projections in BF16 mode, and a few choices that depend on the
 * backend. Layers are loaded in order, with the layer number put into each name pattern. Two steps
 * change the weights rather than copy them: packing attention inputs into one matrix, and folding
 * the context norm into the context query.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/tensor_transfer.h"
#include "engine/modules/binding/feed_forward_binder.h"
#include "engine/modules/dit/dit_weights.h"
#include "engine/modules/linear/packed_linear_weights_builder.h"

namespace engine::modules {

namespace {

using assets::TensorStorageType;
using core::BackendType;
using core::TensorShape;

// One load_dit_weights call: the store, the source and the settings every rule reads.
class DitWeightLoader {
public:
    // Members are initialised in the order they are declared, and conditioning_storage_ reads
    // bf16_, so bf16_ has to stay declared before it. The store, source and configuration are held
    // by reference and must outlive the loader.
    DitWeightLoader(core::BackendWeightStore& store, const assets::TensorSource& source, const DitConfig& config,
                    TensorStorageType storage, BackendType backend)
        : store_(store),
          source_(source),
          config_(config),
          storage_(storage),
          backend_(backend),
          bf16_(config.precision_mode == 1),
          // Conditioning projections stay F32 in the BF16 mode: their small products steer every block.
          conditioning_storage_(bf16_ ? TensorStorageType::f32 : storage) {}

    DitWeights load(const DitWeightNames& names) {
        DitWeights weights;
        // Parts outside the layers pass layer 0 to the name expansion. The last argument asks for
        // BF16 rounding of the bias; the time, auxiliary and modulation projections loaded with
        // conditioning_storage_ pass false, so their biases keep full F32 values too.
        weights.input_projection = projection(names.input_projection, storage_, 0, bf16_);
        weights.output_projection = projection(names.output_projection, storage_, 0, bf16_);
        weights.input_residual = projection(names.input_residual, storage_, 0, bf16_);
        weights.output_residual = projection(names.output_residual, storage_, 0, bf16_);
        weights.auxiliary_mlp = mlp(names.auxiliary_mlp, conditioning_storage_, false);
        weights.time_mlp = mlp(names.time_mlp, conditioning_storage_, false);
        weights.context_mlp = mlp(names.context_mlp, storage_, bf16_);
        weights.global_mlp = mlp(names.global_mlp, storage_, bf16_);
        weights.modulation_mlp = mlp(names.modulation_mlp, storage_, bf16_);
        if (!names.learned_token_table.empty()) {
            weights.learned_token_table = store_.load_f32_tensor(source_, names.learned_token_table,
                                                                 {config_.learned_tokens, config_.hidden_size});
        }
        weights.shared_modulation = projection(names.shared_modulation, conditioning_storage_, 0, false);
        weights.final_modulation = projection(names.final_modulation, conditioning_storage_, 0, false);
        if (!names.final_modulation_table.empty()) {
            // Two vectors of hidden size, matching the two that modulation_width counts for the
            // final layer.
            weights.final_modulation_table =
                store_.load_f32_tensor(source_, names.final_modulation_table, {1, 2, config_.hidden_size});
        }
        for (const DitLinearNames& conv : names.position_convs) {
            weights.position_convs.push_back(position_conv(conv));
        }
        for (std::int64_t layer = 0; layer < config_.num_layers; ++layer) {
            weights.layers.push_back(block(names.layer, layer));
        }
        weights.modulation_order = names.modulation_order;
        weights.final_modulation_order = names.final_modulation_order;
        return weights;
    }

private:
    // Asks for the type under which the source itself holds the tensor, for the places that must
    // decide by it and cannot simply pass native along.
    TensorStorageType own_type(const std::string& name) const {
        return assets::resolve_tensor_storage_type(source_, name, TensorStorageType::native);
    }

    // F32 [out], rounded to BF16 values when asked.
    core::TensorValue bias(const std::string& name, std::int64_t out, bool rounded) {
        if (!rounded) {
            return store_.load_f32_tensor(source_, name, {out});
        }
        // The rounded path goes through host memory, because the values must be changed before
        // they reach the store. The tensor stays F32 in type; just its values are limited to what
        // BF16 can hold.
        std::vector<float> values = source_.require_f32(name, {out});
        core::round_f32_to_bf16_in_place(values);
        return store_.make_f32(TensorShape::from_dims({out}), std::move(values));
    }

    LinearWeights projection(const DitLinearNames& names, TensorStorageType storage, std::int64_t layer,
                             bool bias_rounding) {
        LinearWeights weights;
        // An empty name gives weights without a valid tensor and is not an error. Callers depend
        // on this: optional parts are loaded without a check, and block clears the context query's
        // name to have it skipped.
        if (names.weight.empty()) {
            return weights;
        }
        const std::string name = expand_layer(names.weight, layer);
        const std::vector<std::int64_t> dims = source_.require_metadata(name).shape;
        // A convolution with kernel size 1 is the same product as a matrix, so a stored shape such
        // as [1024, 64, 1] is loaded as [1024, 64]. Any other three-axis shape is refused.
        const bool kernel_one = dims.size() == 3 && dims[2] == 1;
        if (dims.size() != 2 && !kernel_one) {
            throw std::runtime_error("DiT projection must be a matrix or a kernel-one convolution: " + name);
        }
        if (storage == TensorStorageType::native && backend_ == BackendType::vulkan && bias_rounding) {
            // On Vulkan, native is replaced by the tensor's concrete stored type when the bias is
            // rounded, that is, for the non-conditioning projections in BF16 mode.
            storage = own_type(name);
        }
        weights.weight = kernel_one ? store_.load_tensor_as_shape(source_, name, storage, dims,
                                                                  TensorShape::from_dims({dims[0], dims[1]}))
                                    : store_.load_tensor(source_, name, storage, dims);
        if (!names.bias.empty()) {
            // The bias length comes from the weight's first axis, its output size, so a bias that
            // does not fit its weight is asked for with the wrong shape.
            weights.bias = bias(expand_layer(names.bias, layer), dims[0], bias_rounding);
            weights.has_bias = true;
        }
        return weights;
    }

    std::vector<LinearWeights> mlp(const std::vector<DitLinearNames>& entries, TensorStorageType storage,
                                   bool bias_rounding) {
        std::vector<LinearWeights> layers;
        for (const DitLinearNames& entry : entries) {
            layers.push_back(projection(entry, storage, 0, bias_rounding));
        }
        return layers;
    }

    NormWeights norm(const DitNormNames& names, std::int64_t layer) {
        NormWeights weights;
        // The shape is taken from the source as it stands, so a norm over the head size and one
        // over the hidden size load through the same code. Nothing here compares it with the
        // configuration.
        const auto read = [&](const std::string& pattern) {
            const std::string name = expand_layer(pattern, layer);
            return store_.load_f32_tensor(source_, name, source_.require_metadata(name).shape);
        };
        if (!names.weight.empty()) {
            weights.weight = read(names.weight);
            weights.has_weight = true;
        }
        if (!names.bias.empty()) {
            weights.bias = read(names.bias);
            weights.has_bias = true;
        }
        return weights;
    }

    // Q, K and V (or the listed sources) as one weight, so one product serves all three.
    LinearWeights packed_qkv(const DitAttentionNames& names, std::int64_t layer) {
        // The order of this list is the order of the rows in the packed weight, and the biases are
        // appended in the same order. Three sources of 1024 rows each give 3072 rows and 3072 bias
        // values, with the key's part starting at 1024.
        const std::vector<DitLinearNames> sources =
            names.packed_sources.empty() ? std::vector<DitLinearNames>{names.query, names.key, names.value}
                                         : names.packed_sources;
        PackedLinearWeightsConfig packed;
        std::vector<float> biases;
        std::size_t with_bias = 0;
        std::vector<std::int64_t> first_dims;
        std::string first_name;
        for (const DitLinearNames& entry : sources) {
            const std::string name = expand_layer(entry.weight, layer);
            const std::vector<std::int64_t> dims = source_.require_metadata(name).shape;
            // Packed rows are read as stored, so a kernel-one convolution cannot join them.
            if (dims.size() != 2) {
                throw std::runtime_error("DiT projection must be a matrix or a kernel-one convolution: " + name);
            }
            // The first source stands for the rest: its second axis becomes the input size, and
            // its stored type decides the storage choice below.
            if (first_name.empty()) {
                first_name = name;
                first_dims = dims;
            }
            packed.sources.push_back({name, std::nullopt, dims[0]});
            if (!entry.bias.empty()) {
                const std::vector<float> values = source_.require_f32(expand_layer(entry.bias, layer), {dims[0]});
                biases.insert(biases.end(), values.begin(), values.end());
                ++with_bias;
            }
        }
        // A bias for only some rows would leave the packed bias shorter than the packed output.
        if (with_bias != 0 && with_bias != sources.size()) {
            throw std::runtime_error("DiT packed projection sources must all have a bias or none: " + first_name);
        }
        TensorStorageType storage = storage_;
        if (storage_ == TensorStorageType::native) {
            if (backend_ == BackendType::vulkan) {
                storage = own_type(first_name);
            }
            // Outside BF16 mode, a native BF16 source is packed as F16 on Vulkan and Metal. On
            // Vulkan this overrides the type set just above; Metal keeps native for other stored
            // types, and a storage type requested explicitly is left alone.
            if ((backend_ == BackendType::vulkan || backend_ == BackendType::metal) && !bf16_ &&
                own_type(first_name) == TensorStorageType::bf16) {
                storage = TensorStorageType::f16;
            }
        }
        packed.in_features = first_dims[1];
        LinearWeights weights = PackedLinearWeightsBuilder(std::move(packed)).build(store_, source_, storage);
        if (!biases.empty()) {
            if (bf16_) {
                // Rounded after joining, which gives the same values as rounding each source's
                // bias on its own.
                core::round_f32_to_bf16_in_place(biases);
            }
            const auto rows = static_cast<std::int64_t>(biases.size());
            weights.bias = store_.make_f32(TensorShape::from_dims({rows}), std::move(biases));
            weights.has_bias = true;
        }
        return weights;
    }

    DitAttentionWeights attention(const DitAttentionNames& names, std::int64_t layer, bool allow_packing) {
        DitAttentionWeights weights;
        weights.output = projection(names.output, storage_, layer, bf16_);
        weights.query_norm = norm(names.query_norm, layer);
        weights.key_norm = norm(names.key_norm, layer);
        weights.packed_qkv = projection(names.packed_qkv, storage_, layer, bf16_);
        weights.packed_kv = projection(names.packed_kv, storage_, layer, bf16_);
        // Packing happens when the caller allows it, the source has no packed weight of its own,
        // and either BF16 mode is on or the names list sources to pack. The separate query, key
        // and value then stay empty. In the other case they are loaded by name, and blank names
        // leave them empty next to a stored packed weight.
        if (allow_packing && names.packed_qkv.weight.empty() && (bf16_ || !names.packed_sources.empty())) {
            weights.packed_qkv = packed_qkv(names, layer);
        } else {
            weights.query = projection(names.query, storage_, layer, bf16_);
            weights.key = projection(names.key, storage_, layer, bf16_);
            weights.value = projection(names.value, storage_, layer, bf16_);
        }
        return weights;
    }

    // The context norm's affine parameters moved into the context query:
    // W (gamma n + beta) + b = (W diag(gamma)) n + (b + W beta).
    LinearWeights folded_context_query(const DitLayerNames& names, std::int64_t layer) {
        // As a check with single numbers: w = 2, b = 1, gamma = 0.5 and beta = 3 fold to w = 1 and
        // b = 7. For n = 4 the separate form gives 2 * (0.5 * 4 + 3) + 1 = 11, and the folded one
        // 1 * 4 + 7 = 11.
        const std::int64_t hidden = config_.hidden_size;
        const DitLinearNames& query = names.context_attention.query;
        std::vector<float> w = source_.require_f32(expand_layer(query.weight, layer), {hidden, hidden});
        std::vector<float> b = source_.require_f32(expand_layer(query.bias, layer), {hidden});
        const std::vector<float> gamma = source_.require_f32(expand_layer(names.context_norm.weight, layer), {hidden});
        const std::vector<float> beta = source_.require_f32(expand_layer(names.context_norm.bias, layer), {hidden});
        // The query is rounded before folding, so the fold starts from the BF16 values that the
        // unfolded projection would use. The norm's parameters enter at full F32 precision.
        core::round_f32_to_bf16_in_place(w);
        core::round_f32_to_bf16_in_place(b);
        const auto h = static_cast<std::size_t>(hidden);
        for (std::size_t j = 0; j < h; ++j) {
            float sum = b[j];
            for (std::size_t k = 0; k < h; ++k) {
                // The bias needs the row of W before gamma is applied, so this loop must finish
                // before the one that scales the same row. The fused form rounds once per term
                // instead of twice.
                sum = std::fma(w[j * h + k], beta[k], sum);
            }
            b[j] = sum;
            for (std::size_t k = 0; k < h; ++k) {
                w[j * h + k] *= gamma[k];
            }
        }
        std::vector<ggml_bf16_t> packed(w.size());
        // The scaled weight is brought back to BF16 for storage, while the folded bias is stored
        // as F32 without another rounding.
        ggml_fp32_to_bf16_row_ref(w.data(), packed.data(), static_cast<std::int64_t>(w.size()));
        LinearWeights weights;
        weights.weight = store_.make_tensor(TensorShape::from_dims({hidden, hidden}), GGML_TYPE_BF16, packed.data(),
                                            packed.size() * sizeof(ggml_bf16_t));
        weights.bias = store_.make_f32(TensorShape::from_dims({hidden}), std::move(b));
        weights.has_bias = true;
        return weights;
    }

    bool folds_context_norm(const DitLayerNames& names, std::int64_t layer) const {
        const DitLinearNames& query = names.context_attention.query;
        // The stored type is looked up last, once the names are known to be non-empty. Folding
        // needs both norm parameters and a query bias, since beta ends up in that bias; a query
        // without one keeps its separate norm.
        return storage_ == TensorStorageType::native && bf16_ && !query.weight.empty() && !query.bias.empty() &&
               !names.context_norm.weight.empty() && !names.context_norm.bias.empty() &&
               own_type(expand_layer(query.weight, layer)) == TensorStorageType::bf16;
    }

    DitLayerWeights block(const DitLayerNames& names, std::int64_t layer) {
        DitLayerWeights weights;
        weights.attention_norm = norm(names.attention_norm, layer);
        const bool fold = folds_context_norm(names, layer);
        DitAttentionNames context_names = names.context_attention;
        if (fold) {
            // The name is cleared in a copy, so that attention skips the query while
            // folded_context_query can still read the real name from names. The context norm is
            // left empty too: its scale and shift are now inside the query, and loading it as well
            // would apply them twice.
            context_names.query = {};
        } else {
            weights.context_norm = norm(names.context_norm, layer);
        }
        weights.feed_forward_norm = norm(names.feed_forward_norm, layer);
        weights.attention = attention(names.attention, layer, true);
        // Packing stays off for the context attention. With a folded norm the query's name is
        // blank here, and the query is filled in separately below.
        weights.context_attention = attention(context_names, layer, false);
        if (fold) {
            weights.context_attention.query = folded_context_query(names, layer);
        }
        const FeedForwardWeightNames& ff = names.feed_forward;
        if (config_.feed_forward_type != 0) {
            weights.feed_forward.up = projection({ff.up_weight, ff.up_bias}, storage_, layer, bf16_);
            weights.feed_forward.down = projection({ff.down_weight, ff.down_bias}, storage_, layer, bf16_);
        } else {
            // Feed-forward type 0 goes through the shared binder, which gets names with the layer
            // already filled in. Whether there is a bias is read from the up projection's name
            // alone. The other types load their two matrices with the rules used for the rest of
            // the block.
            const FeedForwardConfig ff_config{config_.hidden_size,
                                              config_.ffn_hidden_size,
                                              !ff.up_bias.empty(),
                                              config_.gelu_approximation,
                                              config_.matmul_precision,
                                              0,
                                              bf16_ ? 1 : 0};
            const FeedForwardWeightNames expanded{expand_layer(ff.up_weight, layer), expand_layer(ff.up_bias, layer),
                                                  expand_layer(ff.down_weight, layer),
                                                  expand_layer(ff.down_bias, layer)};
            weights.feed_forward =
                binding::feed_forward_from_source(store_, source_, expanded, ff_config, storage_, backend_);
        }
        for (const DitLinearNames& entry : names.condition_mlp) {
            weights.condition_mlp.push_back(projection(entry, storage_, layer, bf16_));
        }
        weights.modulation = projection(names.modulation, conditioning_storage_, layer, false);
        if (!names.modulation_table.empty()) {
            const std::string name = expand_layer(names.modulation_table, layer);
            source_.require_metadata(name);
            // Six vectors of hidden size, the number modulation_width counts for each layer.
            weights.modulation_table = store_.load_f32_tensor(source_, name, {1, 6, config_.hidden_size});
        }
        return weights;
    }

    Conv1dWeights position_conv(const DitLinearNames& names) {
        Conv1dWeights weights;
        const std::int64_t hidden = config_.hidden_size;
        // Loading may precede the configuration check; the group width below divides by this.
        if (config_.position_conv_groups < 1 || hidden % config_.position_conv_groups != 0) {
            throw std::invalid_argument("DiT positional convolution groups must divide hidden size");
        }
        // The CPU's grouped direct convolution reads f32 kernels; packages keep these in f16 (an
        // "embed" tensor is not quantised), which widen exactly. Left in f16, the convolution
        // would run as one column-matrix product per group, rounding every activation to f16.
        const TensorStorageType storage = backend_ == BackendType::cpu ? TensorStorageType::f32 : storage_;
        // The second axis is the number of input channels per group: a hidden size of 1024 with 16
        // groups gives 64. The name is used as it is, without a layer number, because these
        // convolutions sit outside the layers.
        weights.weight =
            store_.load_tensor(source_, names.weight, storage,
                               {hidden, hidden / config_.position_conv_groups, config_.position_conv_kernel});
        if (!names.bias.empty()) {
            weights.bias = store_.load_f32_tensor(source_, names.bias, {hidden});
        }
        return weights;
    }

    core::BackendWeightStore& store_;
    const assets::TensorSource& source_;
    const DitConfig& config_;
    TensorStorageType storage_;
    BackendType backend_;
    bool bf16_;
    TensorStorageType conditioning_storage_;
};

}  // namespace

// The loader is a temporary that is gone when this returns, so the references it holds need to be
// valid just for the length of the call.
DitWeights load_dit_weights(core::BackendWeightStore& store, const assets::TensorSource& source,
                            const DitConfig& config, const DitWeightNames& names, TensorStorageType storage,
                            BackendType backend) {
    return DitWeightLoader(store, source, config, storage, backend).load(names);
}

}  // namespace engine::modules
