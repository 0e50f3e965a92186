/*
 * Loads the FlashSR weights onto a back end and turns a waveform into one with three times as many
 * samples, scaled to a fixed peak. Loading creates the back end, fills a weight store from the
 * tensor source and uploads it. super_resolve_mono_16k takes the lock, then sends short input
 * through the network whole and longer input through overlapping segments that are cross-faded.
 * Both paths meet in run_network, which picks the plain-loop runner or the ggml graph, creates it
 * on demand and keeps it for later calls. The graph runner refers to the weights, so runners are
 * released before them.
 */
#include "engine/models/enhancement/flashsr_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/enhancement/flashsr_dsp.h"
#include "engine/models/enhancement/flashsr_graph.h"
#include "engine/core/backend.h"

namespace engine::audio {
namespace {

constexpr std::uint64_t kStoreContextBytes = 33554432;
constexpr std::int64_t kSegmentOutput = 3 * kFlashSrSegmentSamples;
// Output counts are three times the input counts: the overlap of 48000 output samples comes from
// 16000 shared input samples.
constexpr std::int64_t kOverlapOutput = 3 * (kFlashSrSegmentSamples - kFlashSrSegmentHop);

std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) text += ",";
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

// Only the first `rank` entries of dims count, so comparing the result with a list checks the rank
// along with the sizes.
std::vector<std::int64_t> dims_of(const core::TensorShape& shape) {
    return {shape.dims.begin(), shape.dims.begin() + static_cast<std::ptrdiff_t>(shape.rank)};
}

FlashSrWeights::Conv load_conv(core::BackendWeightStore& store, const assets::TensorSource& source,
                               const std::string& prefix, std::int64_t out_channels, std::int64_t in_channels,
                               std::int64_t kernel, bool bias) {
    FlashSrWeights::Conv conv;
    conv.out_channels = out_channels;
    conv.in_channels = in_channels;
    conv.kernel_size = kernel;
    conv.weights.weight = store.load_f32_tensor(source, prefix + ".weight", {out_channels, in_channels, kernel});
    // Left unset for conv_post, so its convolution adds no offset.
    if (bias) conv.weights.bias = store.load_f32_tensor(source, prefix + ".bias", {out_channels});
    return conv;
}

// alpha and inv_beta are stored [1, 32, 1] and kept as [32].
FlashSrWeights::ActivationParams load_activation(core::BackendWeightStore& store, const assets::TensorSource& source,
                                                 const std::string& prefix) {
    const auto load = [&](const std::string& name) {
        const assets::TensorDataF32 data = source.require_f32_tensor(name);
        const std::vector<std::int64_t> dims = dims_of(data.shape);
        if (dims != std::vector<std::int64_t>{1, kFlashSrChannels, 1}) {
            throw std::runtime_error("FlashSR tensor shape mismatch for " + name + ": " + shape_text(dims));
        }
        // Dropping the two axes of size 1 leaves the order of the 32 values as it was.
        return store.make_f32(core::TensorShape::from_dims({kFlashSrChannels}), data.values);
    };
    return {load(prefix + ".alpha"), load(prefix + ".inv_beta")};
}

// `block` is the number in the checkpoint's tensor names, not the slot in FlashSrWeights::blocks.
FlashSrWeights::ResBlockWeights load_block(core::BackendWeightStore& store, const assets::TensorSource& source,
                                           int block, std::int64_t kernel) {
    FlashSrWeights::ResBlockWeights weights;
    const std::string prefix = "resblocks." + std::to_string(block);
    for (int i = 0; i < 3; ++i) {
        const std::string index = std::to_string(i);
        weights.convs1[i] = load_conv(store, source, prefix + ".convs1." + index, kFlashSrChannels, kFlashSrChannels,
                                      kernel, true);
        weights.convs2[i] = load_conv(store, source, prefix + ".convs2." + index, kFlashSrChannels, kFlashSrChannels,
                                      kernel, true);
    }
    for (int j = 0; j < 6; ++j) {
        weights.activations[j] = load_activation(store, source, prefix + ".activations." + std::to_string(j));
    }
    return weights;
}

// Channel c to channel c only; tap k of the diagonal from the filter.
std::vector<float> diagonal_filter(const std::vector<float>& taps) {
    // Starts as 32 * 32 * 12 = 12288 zeros, which keep the channels apart. Channel 1's taps go to
    // offset (32 + 1) * 12 = 396. `taps` must hold 12 values; more would spill into the next
    // entry.
    std::vector<float> weights(static_cast<std::size_t>(kFlashSrChannels * kFlashSrChannels * kFlashSrFilterTaps));
    for (std::int64_t c = 0; c < kFlashSrChannels; ++c) {
        std::copy(taps.begin(), taps.end(),
                  weights.begin() + (c * kFlashSrChannels + c) * kFlashSrFilterTaps);
    }
    return weights;
}

}  // namespace

// The store was built on the raw back-end pointer, so it is let go here, before any member is
// destroyed and whatever their order.
FlashSrWeights::~FlashSrWeights() {
    store.reset();
}

// The variable is read anew on each call. A value starting with 0 selects the graph; unset, empty
// or anything else keeps the plain loops, and back ends other than the CPU use the graph
// regardless.
bool flashsr_dsp_enabled(const FlashSrWeights& weights) {
    if (weights.backend_type != core::BackendType::cpu) return false;
    const char* value = std::getenv("VOCALITH_FLASHSR_DSP");
    return value == nullptr || value[0] != '0';
}

// Scales the largest magnitude to 0.999, up as well as down: a peak of 0.5 gives the factor 1.998,
// so the level of the input is not preserved. Empty or all-zero samples throw, as no factor exists
// for them.
std::vector<float> normalize_output(std::vector<float> samples) {
    float peak = 0.0f;
    for (const float v : samples) peak = std::max(peak, std::fabs(v));
    if (samples.empty() || !(peak > 0.0f)) {
        throw std::runtime_error("FlashSR output normalization has zero peak");
    }
    const float scale = 0.999f / peak;
    for (float& v : samples) v *= scale;
    return samples;
}

// Rounds up to one segment plus whole hops, so the last segment of run_segmented ends exactly at
// the padded end. One sample more than a segment already costs a full hop; an input of one segment
// plus one hop needs no padding.
std::int64_t flashsr_padded_length(std::int64_t n) {
    if (n <= kFlashSrSegmentSamples) return kFlashSrSegmentSamples;
    const std::int64_t hops = (n - kFlashSrSegmentSamples + kFlashSrSegmentHop - 1) / kFlashSrSegmentHop;
    return kFlashSrSegmentSamples + hops * kFlashSrSegmentHop;
}

// Linear ramps over each segment's 48000-sample overlaps: rising ones and falling ones add up to
// exactly one in every overlap.
float flashsr_segment_weight(std::int64_t i, bool first, bool last) {
    // The divisor is 48001. At overlap position i the rising weight is (i + 1) / 48001 and the
    // falling one (48000 - i) / 48001; at i = 0 these are 1 / 48001 and 48000 / 48001. No weight
    // is zero, so covered samples have a positive sum.
    constexpr double divisor = static_cast<double>(kOverlapOutput + 1);
    // The first segment has no predecessor and the last no successor, so those ends keep the
    // weight 1.
    if (!first && i < kOverlapOutput) return static_cast<float>(static_cast<double>(i + 1) / divisor);
    if (!last && i >= kSegmentOutput - kOverlapOutput) {
        return static_cast<float>(static_cast<double>(kSegmentOutput - i) / divisor);
    }
    return 1.0f;
}

// The mutex sits behind a pointer because std::mutex cannot be moved, while the model can. A model
// made this way has no weights, and super_resolve_mono_16k throws on it.
FlashSrModel::FlashSrModel() : runners_mutex_(std::make_unique<std::mutex>()) {}

FlashSrModel::FlashSrModel(std::shared_ptr<const FlashSrWeights> weights)
    : weights_(std::move(weights)), runners_mutex_(std::make_unique<std::mutex>()) {
    if (!weights_) throw std::runtime_error("FlashSR weights are missing");
}

// The new object gets a mutex of its own and the source keeps the one it had. Neither is locked
// here, so no run may be in progress on the source.
FlashSrModel::FlashSrModel(FlashSrModel&& other) noexcept
    : weights_(std::move(other.weights_)),
      graph_(std::move(other.graph_)),
      dsp_(std::move(other.dsp_)),
      graphs_built_(std::exchange(other.graphs_built_, 0)),
      runners_mutex_(std::make_unique<std::mutex>()) {}

FlashSrModel& FlashSrModel::operator=(FlashSrModel&& other) noexcept {
    // Without this test, self-assignment would release the runners that are about to be moved.
    // Both objects keep their own mutex.
    if (this != &other) {
        // The graph runner tears down through the weights' back end: runners go first.
        release_runners();
        weights_ = std::move(other.weights_);
        graph_ = std::move(other.graph_);
        dsp_ = std::move(other.dsp_);
        graphs_built_ = std::exchange(other.graphs_built_, 0);
    }
    return *this;
}

FlashSrModel::~FlashSrModel() {
    release_runners();
}

// FlashSrGraph holds a plain reference to the weights and its destructor uses their back end, so
// this has to run while weights_ is still set.
void FlashSrModel::release_runners() noexcept {
    dsp_.reset();
    graph_.reset();
}

FlashSrModel FlashSrModel::load_from_directory(const std::filesystem::path& directory) {
    return load_from_directory(directory, core::BackendConfig{});
}

FlashSrModel FlashSrModel::load_from_directory(const std::filesystem::path& directory,
                                               const core::BackendConfig& config) {
    return load_from_tensor_source(assets::open_tensor_source(directory / "flashsr.safetensors"), config);
}

FlashSrModel FlashSrModel::load_from_tensor_source(std::shared_ptr<const assets::TensorSource> source,
                                                   const core::BackendConfig& config) {
    if (!source) throw std::runtime_error("FlashSR tensor source is missing");
    auto weights = std::make_shared<FlashSrWeights>();
    weights->backend = core::init_backend(config);
    weights->backend_type = core::backend_type(weights->backend.get());
    // Zero, negative and unit thread counts all become 1.
    weights->threads = config.threads >= 2 ? config.threads : 1;
    weights->store = std::make_shared<core::BackendWeightStore>(weights->backend.get(), weights->backend_type, "FlashSR",
                                                                kStoreContextBytes);
    core::BackendWeightStore& store = *weights->store;
    const assets::TensorSource& src = *source;
    weights->conv_pre = load_conv(store, src, "conv_pre", kFlashSrChannels, 1, 7, true);
    weights->conv_post = load_conv(store, src, "conv_post", 1, kFlashSrChannels, 7, false);
    // Slot 0 takes checkpoint block 2 and slot 1 takes block 0. The kernel must come from the same
    // slot, since it sets the shape asked of the source.
    weights->blocks[0] = load_block(store, src, 2, weights->block_kernels[0]);
    weights->blocks[1] = load_block(store, src, 0, weights->block_kernels[1]);
    weights->activation_post = load_activation(store, src, "activation_post");

    const assets::TensorDataF32 filter = src.require_f32_tensor("activation_filter");
    const std::vector<std::int64_t> dims = dims_of(filter.shape);
    if (dims != std::vector<std::int64_t>{1, 1, kFlashSrFilterTaps}) {
        throw std::runtime_error("FlashSR lowpass filter shape mismatch: " + shape_text(dims));
    }
    // The count is checked apart from the shape because the loop below reads 12 values by index.
    if (filter.values.size() != static_cast<std::size_t>(kFlashSrFilterTaps)) {
        throw std::runtime_error("FlashSR lowpass filter shape mismatch");
    }
    std::vector<float> up(filter.values.size());
    for (std::int64_t k = 0; k < kFlashSrFilterTaps; ++k) {
        // Reversed and doubled: up[0] = 2 f[11] and up[11] = 2 f[0]. The factor 2 makes up for the
        // level lost when a stride of 2 spreads the input over twice as many samples.
        up[static_cast<std::size_t>(k)] = 2.0f * filter.values[static_cast<std::size_t>(kFlashSrFilterTaps - 1 - k)];
    }
    const core::TensorShape shape =
        core::TensorShape::from_dims({kFlashSrChannels, kFlashSrChannels, kFlashSrFilterTaps});
    weights->downsample_weight = store.make_f32(shape, diagonal_filter(filter.values));
    weights->upsample_weight = store.make_f32(shape, diagonal_filter(up));
    // Comes after the last tensor is added to the store and before any runner reads the weights.
    store.upload();
    return FlashSrModel(std::move(weights));
}

// Needs runners_mutex_ held: it changes dsp_, graph_ and graphs_built_ although it is const.
// `buffers` serves the plain-loop runner alone.
std::vector<float> FlashSrModel::run_network(const std::vector<float>& samples, FlashSrDspBuffers& buffers) const {
    const FlashSrWeights& weights = *weights_;
    if (flashsr_dsp_enabled(weights)) {
        // The weights are read back on the first use, and the runner then stays for inputs of any
        // length.
        if (!dsp_) dsp_ = std::make_unique<FlashSrDsp>(FlashSrDsp::make_weights(weights));
        return dsp_->run(samples, buffers);
    }
    const auto length = static_cast<std::int64_t>(samples.size());
    // One graph is kept, for the last length used. Segments share a length, so a segmented run
    // builds at most one, while whole inputs of changing length rebuild each time.
    if (!graph_ || graph_->input_length() != length) {
        // Built into a local first: if the constructor throws, the old graph stays in place. Both
        // exist for a moment, so memory for two is needed.
        auto rebuilt = std::make_unique<FlashSrGraph>(weights, length);
        graph_ = std::move(rebuilt);
        ++graphs_built_;
    }
    return graph_->run(samples);
}

std::vector<float> FlashSrModel::run_segmented(const std::vector<float>& samples) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t padded = flashsr_padded_length(n);
    std::vector<float> x(samples);
    x.resize(static_cast<std::size_t>(padded), 0.0f);
    std::vector<float> accumulated(static_cast<std::size_t>(3 * padded), 0.0f);
    // Collects the weights that reached each output sample, as the divisor for the final pass.
    std::vector<float> weight_sum(accumulated.size(), 0.0f);
    std::vector<float> segment(static_cast<std::size_t>(kFlashSrSegmentSamples));
    FlashSrDspBuffers buffers;
    for (std::int64_t start = 0; start + kFlashSrSegmentSamples <= padded; start += kFlashSrSegmentHop) {
        std::copy(x.begin() + start, x.begin() + start + kFlashSrSegmentSamples, segment.begin());
        const std::vector<float> y = run_network(segment, buffers);
        // The loop below indexes y up to kSegmentOutput, so the length has to match first.
        if (static_cast<std::int64_t>(y.size()) != kSegmentOutput) {
            throw std::runtime_error("FlashSR segmented output length mismatch");
        }
        const bool first = start == 0;
        // The padded length makes this true for exactly one start. If one segment covers
        // everything, first and last both hold and all weights are 1.
        const bool last = start + kFlashSrSegmentSamples == padded;
        for (std::int64_t i = 0; i < kSegmentOutput; ++i) {
            const float w = flashsr_segment_weight(i, first, last);
            // Input position `start` corresponds to output position 3 * start.
            const auto at = static_cast<std::size_t>(3 * start + i);
            accumulated[at] += y[static_cast<std::size_t>(i)] * w;
            weight_sum[at] += w;
        }
    }
    // Sized by n, not by the padded length, which cuts off the output that belongs to the zero
    // padding.
    std::vector<float> out(static_cast<std::size_t>(3 * n));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (weight_sum[i] <= 0.0f) throw std::runtime_error("FlashSR segmented synthesis produced an uncovered sample");
        // The sums are already close to 1; dividing removes what rounding the weights to float
        // left over.
        out[i] = accumulated[i] / weight_sum[i];
    }
    return out;
}

MonoAudio FlashSrModel::super_resolve_mono_16k(const std::vector<float>& samples) const {
    if (!weights_) throw std::runtime_error("FlashSR model is not loaded");
    if (samples.empty()) throw std::runtime_error("FlashSR input waveform is empty");
    // Held for the whole run, because the runners are shared and replaced in place; concurrent
    // calls on one model wait for each other.
    const std::lock_guard<std::mutex> lock(*runners_mutex_);
    const auto n = static_cast<std::int64_t>(samples.size());
    FlashSrDspBuffers buffers;
    std::vector<float> out = n <= kFlashSrWholeSamples ? run_network(samples, buffers) : run_segmented(samples);
    // Normalizing comes after the segments are joined, so one factor applies to the whole signal
    // and no level steps appear between them. The rate is 3 * 16000.
    return MonoAudio{48000, normalize_output(std::move(out))};
}

}  // namespace engine::audio
