/*
 * Turns a checkpoint directory into a read-only model state and runs audio or ready-made features
 * through it. Loading copies each tensor to the host and the store, checks key shapes, derives
 * extra tensors, uploads, then drops nearly all host copies; each step reads what earlier ones
 * left, so the order is fixed. Audio goes to the signal code as one pass or as segments, while
 * ready-made features go straight to the graph. On both paths the state's mutex is held only
 * around the network.
 */
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_model.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_graph.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_signal.h"
#include "engine/core/backend.h"
#include "engine/io/safetensors.h"

namespace engine::audio {
namespace {

constexpr std::uint64_t kStoreContextBytes = 32ull * 1024 * 1024;
// Added to the variance before the square root, so a channel with variance 0 still gets a finite
// scale, about 316 times its weight.
constexpr float kBatchNormEpsilon = 1e-5f;
// The one tensor whose host values survive loading.
constexpr const char* kInverseFilterBank = "mask.erb_inv_fb";

struct RequiredWeight {
    const char* name;
    std::vector<std::int64_t> shape;
};

// A selection from the encoder and both decoders, not the full set; another absent weight shows up
// only when it is looked up. The leading 768 is 3 · 256, the reset, update and candidate matrices
// of a GRU with 256 hidden units stacked in one tensor.
const std::vector<RequiredWeight>& required_weights() {
    static const std::vector<RequiredWeight> list = {
        {"enc.erb_conv0.1.weight", {64, 1, 3, 3}},
        {"enc.df_conv0.1.weight", {64, 1, 3, 3}},
        {"enc.emb_gru.linear_in.0.weight", {8, 128, 32}},
        {"enc.emb_gru.gru.weight_ih_l0", {768, 256}},
        {"erb_dec.emb_gru.linear_out.0.weight", {8, 32, 64}},
        {"erb_dec.convt2.0.weight", {64, 1, 1, 3}},
        {"df_dec.df_convp.1.weight", {10, 32, 5, 1}},
        {"df_dec.df_gru.gru.weight_ih_l1", {768, 256}},
        {"df_dec.df_out.0.weight", {8, 32, 120}},
        {kInverseFilterBank, {32, 481}},
    };
    return list;
}

// ggml tensors have at most four dimensions. A rank 0 scalar is refused as well: it passes the
// loader's byte check with a count of 1 and stops the load here.
core::TensorShape tensor_shape_from_vector(const std::vector<std::int64_t>& dims) {
    if (dims.empty() || dims.size() > 4) throw std::runtime_error("DeepFilterNet2 weight rank must be between 1 and 4");
    return core::TensorShape::from_dims(dims);
}

// Inserts a tensor (its host values and a store tensor); an existing name is kept.
void add_f32_weight(DeepFilterNet2ModelState& state, const std::string& name, std::vector<std::int64_t> shape,
                    std::vector<float> values) {
    // Returning before make_f32 means a known name adds no second tensor to the store. A
    // checkpoint that already carries a derived name therefore wins over the computed values.
    if (state.weights.contains(name)) return;
    NamedWeight weight;
    // Reads shape and values before the moves below empty them.
    weight.tensor = state.weight_store->make_f32(tensor_shape_from_vector(shape), values);
    weight.shape = std::move(shape);
    weight.values = std::move(values);
    state.weights.emplace(name, std::move(weight));
}

// [G, I, O] -> [G, O, I], each group's matrix transposed.
std::vector<float> transpose_groups(const NamedWeight& weight) {
    const std::int64_t groups = weight.shape[0];
    const std::int64_t in = weight.shape[1];
    const std::int64_t out = weight.shape[2];
    std::vector<float> values(weight.values.size());
    for (std::int64_t g = 0; g < groups; ++g) {
        for (std::int64_t i = 0; i < in; ++i) {
            for (std::int64_t o = 0; o < out; ++o) {
                // Source and target share the group offset and differ in which index runs fastest.
                // For [8, 128, 32] with g = 1, i = 2, o = 3 the source is (1 · 128 + 2) · 32 + 3 =
                // 4163 and the target (1 · 32 + 3) · 128 + 2 = 4482.
                values[static_cast<std::size_t>((g * out + o) * in + i)] =
                    weight.values[static_cast<std::size_t>((g * in + i) * out + o)];
            }
        }
    }
    return values;
}

// The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
// text shorter than the suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Adds the ".__linear" companion of each rank 3 tensor and the folded scale and bias of each batch
// norm. It needs the host values, so it runs before they are dropped.
void add_derived_weights(DeepFilterNet2ModelState& state) {
    std::vector<std::string> names;
    names.reserve(state.weights.size());
    // The names are copied first because the loop below inserts into the map. It also keeps
    // derived tensors out of the loop; a rank 3 companion would otherwise get a companion of its
    // own.
    for (const auto& entry : state.weights) names.push_back(entry.first);
    for (const std::string& name : names) {
        const auto found = state.weights.find(name);
        if (found == state.weights.end()) {
            throw std::runtime_error("DeepFilterNet2 missing weight while creating derived tensors: " + name);
        }
        const NamedWeight& weight = found->second;
        if (weight.shape.size() == 3) {
            add_f32_weight(state, name + ".__linear", {weight.shape[0], weight.shape[2], weight.shape[1]},
                           transpose_groups(weight));
            continue;
        }
        // A batch norm is recognised by a rank 1 ".weight" with bias, running mean and running
        // variance beside it; a rank 1 weight lacking one of them is left alone.
        if (weight.shape.size() != 1 || !ends_with(name, ".weight")) continue;
        const std::string base = name.substr(0, name.size() - std::strlen(".weight"));
        const auto bias = state.weights.find(base + ".bias");
        const auto mean = state.weights.find(base + ".running_mean");
        const auto variance = state.weights.find(base + ".running_var");
        if (bias == state.weights.end() || mean == state.weights.end() || variance == state.weights.end()) continue;
        // Folding reads one value of each statistic per channel.
        const std::size_t channels = weight.values.size();
        if (bias->second.values.size() != channels || mean->second.values.size() != channels ||
            variance->second.values.size() != channels) {
            throw std::runtime_error("DeepFilterNet2 batch norm statistics length mismatch: " + base);
        }
        std::vector<float> scale(channels);
        std::vector<float> shift(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            // Rewrites (x - mean) / sqrt(var + eps) · w + b as x · scale + shift. With w = 2, var
            // = 4, mean = 3, b = 1 and eps ignored, scale is 1 and shift -2, so x = 5 gives 3
            // either way.
            scale[c] = weight.values[c] / std::sqrt(variance->second.values[c] + kBatchNormEpsilon);
            shift[c] = bias->second.values[c] - mean->second.values[c] * scale[c];
        }
        const auto length = static_cast<std::int64_t>(channels);
        // Both arrays are complete before the first insertion, so the iterators found above are
        // not used once the map changes.
        add_f32_weight(state, base + ".__bn_scale", {length}, std::move(scale));
        add_f32_weight(state, base + ".__bn_bias", {length}, std::move(shift));
    }
}

// The pointer is null in a default-constructed handle and in one that has been moved from.
const DeepFilterNet2ModelState& require_state(const std::shared_ptr<const DeepFilterNet2ModelState>& state) {
    if (!state) throw std::runtime_error("DeepFilterNet2 model is not initialized");
    return *state;
}

}  // namespace

DeepFilterNet2ModelState::DeepFilterNet2ModelState() = default;
DeepFilterNet2ModelState::~DeepFilterNet2ModelState() = default;

DeepFilterNet2Model::DeepFilterNet2Model(std::shared_ptr<const DeepFilterNet2ModelState> state)
    : state_(std::move(state)) {
    if (!state_ || !state_->backend || !state_->weight_store || state_->weights.empty()) {
        throw std::runtime_error("DeepFilterNet2 requires loaded named weights");
    }
}

DeepFilterNet2Model::DeepFilterNet2Model(DeepFilterNet2Model&& other) noexcept = default;
DeepFilterNet2Model& DeepFilterNet2Model::operator=(DeepFilterNet2Model&& other) noexcept = default;
DeepFilterNet2Model::~DeepFilterNet2Model() = default;

DeepFilterNet2Model DeepFilterNet2Model::load_from_directory(const std::filesystem::path& directory) {
    core::BackendConfig config;
    config.threads = 1;
    return load_from_directory(directory, config);
}

DeepFilterNet2Model DeepFilterNet2Model::load_from_directory(const std::filesystem::path& directory,
                                                             const core::BackendConfig& config) {
    const std::filesystem::path path = directory / kDeepFilterNet2CheckpointName;
    const io::SafeTensorIndex index = io::load_safetensors_index(path);
    const auto architecture = index.metadata.find("architecture");
    // Checked before the back end starts, so a foreign checkpoint fails early.
    if (architecture == index.metadata.end() || architecture->second != "DeepFilterNet2") {
        throw std::runtime_error("DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: " +
                                 path.string());
    }
    auto state = std::make_shared<DeepFilterNet2ModelState>();
    state->backend = core::init_backend(config);
    state->backend_type = core::backend_type(state->backend.get());
    // A thread count of zero or less leaves the back end as init_backend set it up.
    if (config.threads > 0) core::set_backend_threads(state->backend.get(), config.threads);
    // The store gets a raw pointer to the back end, which the same state owns.
    state->weight_store = std::make_shared<core::BackendWeightStore>(
        state->backend.get(), state->backend_type, "DeepFilterNet2", kStoreContextBytes,
        ggml_backend_get_default_buffer_type(state->backend.get()));

    const assets::TensorSourcePtr source = assets::open_tensor_source(path);
    for (const assets::TensorMetadata& listed : source->tensors()) {
        assets::RawTensorData data = source->require_tensor_data(listed.name);
        if (data.dtype != "F32") throw std::runtime_error("DeepFilterNet2 named runtime supports only F32 weights: " + data.name);
        std::uint64_t count = 1;
        for (const std::int64_t d : data.shape) {
            // Refuses zero as well as negative sizes, so the element count cannot drop to 0.
            if (d < 1) throw std::runtime_error("DeepFilterNet2 tensor shape must be positive");
            count *= static_cast<std::uint64_t>(d);
        }
        if (data.data.size() != 4 * count) throw std::runtime_error("DeepFilterNet2 weight byte size mismatch: " + data.name);
        std::vector<float> values(count);
        // The bytes are copied into a float vector, not read in place, so the source buffer needs
        // no float alignment and can be released after the loop.
        std::memcpy(values.data(), data.data.data(), data.data.size());
        const core::TensorShape shape = tensor_shape_from_vector(data.shape);
        NamedWeight weight;
        weight.tensor = state->weight_store->make_f32(shape, values);
        weight.shape = data.shape;
        weight.values = std::move(values);
        state->weights.emplace(listed.name, std::move(weight));
    }
    source->release_storage();

    for (const RequiredWeight& required : required_weights()) {
        const auto found = state->weights.find(required.name);
        if (found == state->weights.end()) {
            throw std::runtime_error(std::string("DeepFilterNet2 missing required weight: ") + required.name);
        }
        // Compares rank and every dimension, so a tensor with the right element count but another
        // layout is refused.
        if (found->second.shape != required.shape) {
            throw std::runtime_error(std::string("DeepFilterNet2 required weight shape mismatch: ") + required.name);
        }
    }
    // Runs before the upload so that the derived tensors are in the store when it happens.
    add_derived_weights(*state);
    state->weight_store->upload();
    for (auto& [name, weight] : state->weights) {
        // Swapping with an empty vector frees the memory, which clear() would not have to do. From
        // here on the shape and store tensor of other weights remain usable, but their values are
        // empty.
        if (name != kInverseFilterBank) std::vector<float>().swap(weight.values);
    }
    return DeepFilterNet2Model(std::move(state));
}

MonoAudio DeepFilterNet2Model::run_mono_48k(const std::vector<float>& samples) const {
    const DeepFilterNet2ModelState& state = require_state(state_);
    if (samples.empty()) throw std::runtime_error("DeepFilterNet2 waveform input is empty");
    // The limit itself still takes one pass: 96000 samples run whole, 96001 in segments. No lock
    // is taken here, because run_mono_48k_whole locks the same non-recursive mutex for each pass;
    // holding it here would deadlock.
    if (static_cast<std::int64_t>(samples.size()) <= kDeepFilterNet2OnePassLimit) return run_mono_48k_whole(state, samples);
    return deepfilternet2_segmented(samples,
                                    [&state](const std::vector<float>& segment) { return run_mono_48k_whole(state, segment); });
}

DeepFilterNet2Outputs DeepFilterNet2Model::run_features(const std::vector<float>& feat_erb,
                                                        const std::vector<std::int64_t>& erb_shape,
                                                        const std::vector<float>& feat_spec,
                                                        const std::vector<std::int64_t>& spec_shape) const {
    const DeepFilterNet2ModelState& state = require_state(state_);
    const Tensor4 erb = tensor4_from_values(feat_erb, erb_shape, "feat_erb");
    const Tensor4 spec = tensor4_from_values(feat_spec, spec_shape, "feat_spec");
    // Both inputs must cover the same frames, as the frame count alone selects the graph.
    if (erb.channels != 1 || erb.bins != 32 || spec.channels != 2 || spec.bins != 96 || erb.frames != spec.frames ||
        erb.frames < 1) {
        throw std::runtime_error("DeepFilterNet2 feature input shape mismatch");
    }
    // Held from the graph lookup until the outputs have been built; the input checks above need no
    // lock.
    const std::lock_guard<std::mutex> lock(state.mutex);
    return deepfilternet2_graph_for(state, erb.frames).run(erb, spec);
}

}  // namespace engine::audio
