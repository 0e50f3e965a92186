/*
 * Turns reference audio into a speaker embedding: a log-mel spectrogram goes through a
 * convolutional ggml network that pools over time, so clips of different lengths give vectors of
 * one size. The runtime loads the weights once and keeps the last graph, which is built for an
 * exact frame count and replaced when that count, the thread count or the back end changes. A call
 * passes through extract_features, which rejects audio that is too short, and then
 * encode_features, which finds or builds the graph and runs it. The tensor names and sizes appear
 * both in load_weights and in qwen3_speaker_encoder_tensor_shapes, and the two must agree.
 */
#include "engine/models/qwen3_tts/qwen3_speaker_encoder.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "engine/audio/mel_spectrogram_frontend.h"
#include "engine/core/backend.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/graph_workspace.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/conditioning/conditioning_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/padding_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace engine::models::qwen3_tts {
namespace {

using core::TensorShape;
using core::TensorValue;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMels = 128;
constexpr std::int64_t kChannels = 512;
constexpr std::int64_t kScale = 8;  // Res2Net slices of 64 channels
// The outputs of the three residual blocks side by side, 3 * 512 channels. The network
// concatenates 3 * kChannels and feeds a layer loaded with this width, so the two have to stay
// equal.
constexpr std::int64_t kAggregated = 1536;
constexpr std::int64_t kAttention = 128;
constexpr std::int64_t kSampleRate = 24000;
// Solves frames = (samples + 768 - 1024) / 256 + 1 for the samples, 768 being the padding the
// front end adds. For 5 frames: 256 * 4 + 1024 - 768 = 1280. The 256 and 1024 repeat the hop and
// window of speaker_mel_config and must change with them.
constexpr std::int64_t kMinSamples = 256 * (kQwen3SpeakerMinFrames - 1) + 1024 - 768;
constexpr std::uint64_t kWeightContextBytes = std::uint64_t{32} << 20;
constexpr std::uint64_t kConstantBytes = std::uint64_t{128} << 20;
constexpr std::size_t kGraphNodes = 4096;
constexpr float kPoolingEpsilon = 1e-12f;

// Shared by the length checks in extract_features and encode_features. The figures are plain text,
// so they need editing by hand when kQwen3SpeakerMinFrames, kMinSamples or kSampleRate changes.
const char* const kTooShort =
    "Qwen3 speaker encoder reference audio is too short: at least 5 mel frames "
    "(1280 samples at 24000 Hz) are "
    "required";

// These settings define the features the weights expect. Of all of them, only a changed mel count
// would be caught by the shape checks further down; another hop, window, floor or frequency range
// would quietly give different embeddings.
audio::MelSpectrogramFrontendConfig speaker_mel_config() {
    audio::MelSpectrogramFrontendConfig c;
    c.sample_rate = kSampleRate;
    c.n_fft = 1024;
    c.hop_length = 256;
    c.win_length = 1024;
    c.n_mels = kMels;
    c.f_min = 0.0f;
    c.f_max = 12000.0f;
    c.mel_norm = 1;
    c.window = 1;
    c.center = false;
    c.pre_pad = audio::FrontendPrePad::reflect;
    c.spectrum = audio::SpectrumKind::magnitude;
    c.log_floor = 1e-5;
    c.log_kind = audio::MelLogKind::natural;
    c.resampler = audio::FrontendResampler::linear;
    return c;
}

// ggml operations return bare tensors; this puts the shape back on for the modules. The shape
// lists dimensions outermost first, ggml innermost first, so [1, channels, frames] is ggml's
// (frames, channels, 1), and channels are axis 1 in both.
TensorValue wrap(ggml_tensor* tensor, std::int64_t channels, std::int64_t frames) {
    return core::wrap_tensor(tensor, TensorShape::from_dims({1, channels, frames}), GGML_TYPE_F32);
}

// Adds the network's nodes to the context while a graph is being constructed and is not needed
// afterwards. The frame count stays the same through each layer up to the pooling, which is why
// one field serves for rewrapping concatenated tensors.
struct NetworkBuilder {
    core::ModuleBuildContext& build;
    core::ConstantTensorCache& constants;
    std::int64_t frames;

    ggml_context* ctx() const { return build.ggml; }

    // Reflect padding of half the dilated reach when it is at least 2, then the convolution.
    TensorValue conv(const TensorValue& input, const Qwen3SpeakerConvWeights& w, bool relu) const {
        if (input.shape.dims[1] != w.in_channels) {
            throw std::runtime_error("Qwen3 speaker conv channel mismatch");
        }
        TensorValue x = input;
        // The number of frames an unpadded convolution would lose. Kernel 5 with dilation 1 gives
        // 4, so 2 frames are added on each side; kernel 3 with dilation 4 gives 8, so 4 on each
        // side; kernel 1 gives 0 and needs no padding. The output is as long as the input as long
        // as the reach is even, as it is for the kernels loaded here.
        const std::int64_t reach = w.dilation * (w.kernel_size - 1);
        if (reach >= 2) {
            // Reflection does not repeat the edge frame, so padding by p needs at least p + 1
            // frames. The widest padding here is 4, in the third block, which is what makes 5
            // frames the smallest usable input.
            x = modules::ReflectPad1dModule({.pad_left = reach / 2, .pad_right = reach / 2}).build(build, x);
        }
        const modules::Conv1dModule module({.in_channels = w.in_channels,
                                            .out_channels = w.out_channels,
                                            .kernel_size = w.kernel_size,
                                            .stride = 1,
                                            .padding = 0,
                                            .dilation = static_cast<std::int32_t>(w.dilation),
                                            .use_bias = true});
        TensorValue y = module.build(build, x, w.weights);
        if (relu) {
            y.tensor = ggml_relu(ctx(), y.tensor);
        }
        return y;
    }

    // Splits the channels into eight slices that are processed one after another, each convolution
    // also receiving the previous one's output, so later slices see a wider stretch of time. The
    // slices are then joined, mixed, reweighted per channel by squeeze-and-excite and added to the
    // block's input, which needs both to have 512 channels.
    TensorValue res_block(const TensorValue& x, const Qwen3SpeakerResBlockWeights& w) const {
        const TensorValue h = conv(x, w.tdnn1, true);
        const std::int64_t width = kChannels / kScale;
        const auto slice = [&](std::int64_t k) {
            TensorValue s = modules::SliceModule({.axis = 1, .start = width * k, .length = width}).build(build, h);
            // A slice is a view into h; the copy gives the following additions and convolutions a
            // contiguous tensor of their own.
            s.tensor = ggml_cont(ctx(), s.tensor);
            return s;
        };
        // Slice 1 has no predecessor to add, so it is convolved as it is. Slice 0 skips the
        // convolutions and enters the joined result unchanged, which is why eight slices need
        // seven convolutions.
        TensorValue previous = conv(slice(1), w.res2net[0], true);
        ggml_tensor* joined = ggml_concat(ctx(), slice(0).tensor, previous.tensor, 1);
        for (std::int64_t k = 2; k < kScale; ++k) {
            TensorValue sum = slice(k);
            sum.tensor = ggml_add(ctx(), sum.tensor, previous.tensor);
            // Slice k uses convolution k - 1: slice 2 takes res2net[1] and slice 7 takes
            // res2net[6], the last one.
            previous = conv(sum, w.res2net[static_cast<std::size_t>(k - 1)], true);
            joined = ggml_concat(ctx(), joined, previous.tensor, 1);
        }
        const TensorValue mixed = conv(wrap(joined, kChannels, frames), w.tdnn2, true);
        const modules::SqueezeExcite1dModule se({.channels = kChannels, .hidden_channels = 128, .use_bias = true});
        const TensorValue excited = se.build(build, mixed, {w.se_conv1.weights, w.se_conv2.weights});
        return modules::ResidualAddModule().build(build, excited, x);
    }

    // sqrt(v + 1e-12) with the constant repeated to v's shape.
    ggml_tensor* stable_sqrt(ggml_tensor* v) const {
        // The constant comes from the cache, so this may be called only between begin_graph and
        // finish_graph. A channel that does not vary over time has variance 0 and yields
        // sqrt(1e-12) = 1e-6 instead of 0.
        const TensorValue eps = constants.make_f32(TensorShape::from_dims({1, 1, 1}), {kPoolingEpsilon});
        return ggml_sqrt(ctx(), ggml_add(ctx(), v, ggml_repeat(ctx(), eps.tensor, v)));
    }

    // Reduces the time axis to one frame of 2 * 1536 = 3072 channels: for each channel a weighted
    // mean and a weighted standard deviation, with weights the network derives from the features
    // themselves.
    TensorValue pooling(const TensorValue& x, const Qwen3TTSEcapaTdnnEncoderWeights& w) const {
        ggml_tensor* X = x.tensor;  // ggml extents (frames, 1536)
        // ggml_mean averages over the innermost extent, the frames, leaving one value per channel;
        // the repeats stretch it back over the frames.
        ggml_tensor* mean = ggml_mean(ctx(), X);
        ggml_tensor* centred = ggml_sub(ctx(), X, ggml_repeat(ctx(), mean, X));
        ggml_tensor* std = stable_sqrt(ggml_mean(ctx(), ggml_sqr(ctx(), centred)));
        // Each frame is shown next to the clip's plain mean and deviation, 3 * 1536 channels in
        // all, so its weight can depend on how it compares with the whole clip.
        ggml_tensor* context =
            ggml_concat(ctx(), ggml_concat(ctx(), X, ggml_repeat(ctx(), mean, X), 1), ggml_repeat(ctx(), std, X), 1);
        TensorValue attention = conv(wrap(context, 3 * kAggregated, frames), w.asp_tdnn, true);
        attention.tensor = ggml_tanh(ctx(), attention.tensor);
        attention = conv(attention, w.asp_conv, false);
        // The softmax also runs over the innermost extent, so the weights of one channel sum to 1
        // over the frames. This is why the sums below need no division.
        ggml_tensor* a = ggml_soft_max(ctx(), attention.tensor);
        // For a channel with values 1 and 3 and weights 0.5 and 0.5, the mean is 2 and the
        // deviation sqrt(0.5 * 1 + 0.5 * 1) = 1, apart from the epsilon.
        ggml_tensor* m = ggml_sum_rows(ctx(), ggml_mul(ctx(), X, a));
        ggml_tensor* spread = ggml_sqr(ctx(), ggml_sub(ctx(), X, ggml_repeat(ctx(), m, X)));
        ggml_tensor* s = stable_sqrt(ggml_sum_rows(ctx(), ggml_mul(ctx(), spread, a)));
        return wrap(ggml_concat(ctx(), m, s, 1), 2 * kAggregated, 1);
    }

    // Chains the first convolution, the residual blocks, the aggregation, the pooling and the
    // final projection. The result has enc_dim channels and a single frame, with no activation and
    // no normalisation after the projection.
    TensorValue network(const TensorValue& input, const Qwen3TTSEcapaTdnnEncoderWeights& w) const {
        TensorValue x = conv(input, w.block0, true);
        std::vector<ggml_tensor*> outputs;
        for (const Qwen3SpeakerResBlockWeights& block : w.blocks) {
            x = res_block(x, block);
            outputs.push_back(x.tensor);
        }
        // Collects the output of each block, not just the last one. The three fixed indices rely
        // on load_weights filling exactly three blocks.
        ggml_tensor* aggregated = ggml_concat(ctx(), ggml_concat(ctx(), outputs[0], outputs[1], 1), outputs[2], 1);
        const TensorValue features = conv(wrap(aggregated, 3 * kChannels, frames), w.mfa, true);
        return conv(pooling(features, w), w.fc, false);
    }
};

// One loader per load: the store, the source and the convolution storage every call shares.
struct Loader {
    core::BackendWeightStore& store;
    const assets::TensorSource& source;
    assets::TensorStorageType storage;

    // Loads one convolution and records its sizes beside the tensors, because the network later
    // takes kernel, dilation and channels from this record. The dilation cannot be read from the
    // tensors and has to be given here.
    Qwen3SpeakerConvWeights conv(const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kernel,
                                 std::int64_t dilation = 1) const {
        const std::string full = "speaker_encoder." + name;
        Qwen3SpeakerConvWeights w;
        w.in_channels = in;
        w.out_channels = out;
        w.kernel_size = kernel;
        w.dilation = dilation;
        w.weights.weight = store.load_tensor(source, full + ".weight", storage, {out, in, kernel});
        // The requested storage type applies to the kernel; the bias stays in f32 whatever was
        // chosen.
        w.weights.bias = store.load_tensor(source, full + ".bias", assets::TensorStorageType::f32, {out});
        return w;
    }
};

// Registers each tensor with the store and uploads them together at the end, so the weights can be
// used only once this has returned. They come back as const and shared, since the runtime and its
// graph both hold them.
std::shared_ptr<const Qwen3TTSEcapaTdnnEncoderWeights> load_weights(const Qwen3TTSAssets& assets,
                                                                    core::ExecutionContext& context,
                                                                    assets::TensorStorageType storage) {
    auto weights = std::make_shared<Qwen3TTSEcapaTdnnEncoderWeights>();
    weights->store = std::make_shared<core::BackendWeightStore>(
        context.backend(), context.backend_type(), "qwen3_tts.speaker_encoder.weights", kWeightContextBytes);
    const Loader load{*weights->store, *assets.model_weights, storage};
    weights->enc_dim = assets.config.speaker_enc_dim;
    weights->block0 = load.conv("blocks.0.conv", kMels, kChannels, 5);
    for (int b = 1; b <= 3; ++b) {
        const std::string block = "blocks." + std::to_string(b);
        Qwen3SpeakerResBlockWeights w;
        w.tdnn1 = load.conv(block + ".tdnn1.conv", kChannels, kChannels, 1);
        for (int i = 0; i < kScale - 1; ++i) {
            // The dilation grows with the block: 2, 3 and 4 for blocks 1, 2 and 3. With kernel 3
            // that pads 2, 3 and 4 frames on each side, so raising it also raises the minimum
            // frame count.
            w.res2net.push_back(load.conv(block + ".res2net_block.blocks." + std::to_string(i) + ".conv",
                                          kChannels / kScale, kChannels / kScale, 3, b + 1));
        }
        w.tdnn2 = load.conv(block + ".tdnn2.conv", kChannels, kChannels, 1);
        w.se_conv1 = load.conv(block + ".se_block.conv1", kChannels, 128, 1);
        w.se_conv2 = load.conv(block + ".se_block.conv2", 128, kChannels, 1);
        weights->blocks.push_back(std::move(w));
    }
    weights->mfa = load.conv("mfa.conv", kAggregated, kAggregated, 1);
    weights->asp_tdnn = load.conv("asp.tdnn.conv", 3 * kAggregated, kAttention, 1);
    weights->asp_conv = load.conv("asp.conv", kAttention, kAggregated, 1);
    weights->fc = load.conv("fc", 2 * kAggregated, weights->enc_dim, 1);
    weights->store->upload();
    return weights;
}

}  // namespace

// Computes the features without a minimum length check of its own; extract_features adds that
// before and after the call. A thread count below 1 is treated as 1.
Qwen3SpeakerFeatures compute_qwen3_speaker_mel(const runtime::AudioBuffer& audio, int threads) {
    const std::shared_ptr<const audio::MelSpectrogramFrontend> frontend =
        audio::get_cached_mel_spectrogram_frontend(speaker_mel_config());
    audio::MelSpectrogramFrontendOutput mel = frontend->extract_audio(audio.samples, audio.sample_rate, audio.channels,
                                                                      static_cast<std::size_t>(std::max(threads, 1)));
    if (mel.channels != 1 || mel.mels != kMels) {
        throw std::runtime_error("Qwen3 speaker frontend produced invalid feature shape");
    }
    return {std::move(mel.values), mel.mels, mel.frames};
}

// Members are destroyed in reverse order, so the allocator goes first, then the constants and the
// context, and last the weights, all of which the graph's nodes refer to. The back end is a
// borrowed handle and must outlive the graph.
struct Qwen3TTSEcapaTdnnEncoderGraph::Impl {
    std::shared_ptr<const Qwen3TTSEcapaTdnnEncoderWeights> weights;
    std::int64_t frames = 0;
    core::GraphArena context;
    std::unique_ptr<core::ConstantTensorCache> constants;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_t backend = nullptr;
    std::int32_t threads = 1;
    core::GallocrPtr allocator;
};

// Builds, uploads and allocates the complete graph for one frame count, so run has nothing left to
// prepare. Any positive count passes the check here; the minimum of kQwen3SpeakerMinFrames is
// enforced by the runtime's encode_features.
Qwen3TTSEcapaTdnnEncoderGraph::Qwen3TTSEcapaTdnnEncoderGraph(
    std::shared_ptr<const Qwen3TTSEcapaTdnnEncoderWeights> weights, std::int64_t frames,
    core::ExecutionContext& context, std::uint64_t graph_arena_bytes)
    : impl_(std::make_unique<Impl>()) {
    Impl& g = *impl_;
    if (!weights) {
        throw std::runtime_error("Qwen3 speaker encoder graph requires weights");
    }
    if (frames < 1) {
        throw std::runtime_error("Qwen3 speaker encoder graph requires positive frame count");
    }
    g.backend = context.backend();
    if (g.backend == nullptr) {
        throw std::runtime_error("Qwen3 speaker encoder backend is not initialized");
    }
    g.weights = std::move(weights);
    g.frames = frames;
    g.threads = std::max(1, context.config().threads);
    // Beside the graph's nodes: the input.
    g.context = core::make_graph_arena(graph_arena_bytes, {1, kGraphNodes, 1},
                                       "the Qwen3 speaker encoder graph (qwen3_tts.speaker_encoder_graph_arena_mb)");
    g.constants = std::make_unique<core::ConstantTensorCache>(g.backend, g.threads,
                                                              "qwen3_tts.speaker_encoder.constants", kConstantBytes);
    core::ModuleBuildContext build{
        .ggml = g.context.get(), .label = "qwen3_tts.speaker_encoder", .backend_type = context.backend_type()};
    // Innermost extent first: the values of one mel band lie next to each other over the frames,
    // matching the [1, 128, frames] tensor that run uploads.
    g.input = ggml_new_tensor_3d(g.context.get(), GGML_TYPE_F32, frames, kMels, 1);
    ggml_set_input(g.input);

    g.constants->begin_graph();
    const NetworkBuilder network{build, *g.constants, frames};
    g.output = network.network(wrap(g.input, kMels, frames), *g.weights).tensor;
    // The graph allocator reuses the memory of results that are no longer needed. Marking the
    // output keeps its memory from being handed on, so it can be read after the computation.
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(g.context.get(), kGraphNodes, false);
    ggml_build_forward_expand(g.graph, g.output);
    g.constants->finish_graph();
    g.constants->ensure_uploaded();
    g.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(g.backend)));
    if (!g.allocator || !ggml_gallocr_reserve(g.allocator.get(), g.graph) ||
        !ggml_gallocr_alloc_graph(g.allocator.get(), g.graph)) {
        throw std::runtime_error("failed to allocate Qwen3 speaker encoder graph");
    }
}

// Defined here because deleting Impl requires its complete type.
Qwen3TTSEcapaTdnnEncoderGraph::~Qwen3TTSEcapaTdnnEncoderGraph() = default;

std::int64_t Qwen3TTSEcapaTdnnEncoderGraph::frames() const {
    return impl_->frames;
}

// Compares what was fixed when the graph was built. The weights are compared by address, so an
// equal set loaded a second time does not match.
bool Qwen3TTSEcapaTdnnEncoderGraph::serves(const Qwen3TTSEcapaTdnnEncoderWeights* weights, ggml_backend_t backend,
                                           std::int32_t threads, std::int64_t frames) const {
    return impl_->weights.get() == weights && impl_->backend == backend && impl_->threads == threads &&
           impl_->frames == frames;
}

// Uploads the features, computes and reads back enc_dim values. The input goes up on each run,
// which is also necessary because the allocator may give its memory to later nodes.
std::vector<float> Qwen3TTSEcapaTdnnEncoderGraph::run(const audio::AudioTensor& features) {
    Impl& g = *impl_;
    if (features.shape.size() != 3 || features.shape[0] != 1 || features.shape[1] != kMels || features.shape[2] < 1 ||
        features.data.size() != static_cast<std::size_t>(kMels * features.shape[2])) {
        throw std::runtime_error("Qwen3 speaker feature tensor has invalid shape");
    }
    if (features.shape[2] != g.frames) {
        throw std::runtime_error("Qwen3 speaker feature tensor does not match the graph's frame count");
    }
    // The checks above make the data exactly as large as the input tensor, 128 * frames floats, so
    // the tensor's byte size is also the right length for the source.
    ggml_backend_tensor_set(g.input, features.data.data(), 0, ggml_nbytes(g.input));
    core::set_backend_threads(g.backend, g.threads);
    if (ggml_backend_graph_compute(g.backend, g.graph) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("Qwen3 speaker encoder graph compute failed");
    }
    std::vector<float> embedding(static_cast<std::size_t>(g.weights->enc_dim));
    ggml_backend_tensor_get(g.output, embedding.data(), 0, embedding.size() * sizeof(float));
    return embedding;
}

// Loads the weights immediately, so a model without a speaker encoder fails here and not at the
// first clip. The graph waits for the first features, whose length it needs. The context is kept
// as a pointer and must outlive the runtime.
Qwen3TTSEcapaTdnnEncoderRuntime::Qwen3TTSEcapaTdnnEncoderRuntime(std::shared_ptr<const Qwen3TTSAssets> assets,
                                                                 core::ExecutionContext& context,
                                                                 std::uint64_t graph_arena_bytes,
                                                                 assets::TensorStorageType conv_storage)
    : assets_(std::move(assets)), context_(&context), graph_arena_bytes_(graph_arena_bytes) {
    if (!assets_) {
        throw std::runtime_error("Qwen3 speaker encoder requires assets");
    }
    if (!assets_->config.has_speaker_encoder) {
        throw std::runtime_error(
            "Qwen3 speaker encoder requires a base model with "
            "speaker_encoder_config");
    }
    weights_ = load_weights(*assets_, context, conv_storage);
}

Qwen3TTSEcapaTdnnEncoderRuntime::~Qwen3TTSEcapaTdnnEncoderRuntime() = default;

// The first check compares samples * 24000 with 1280 * rate, which avoids a rounding division. At
// 16000 Hz, 853 samples give 20472000 against 20480000 and are refused, while 854 give 20496000
// and pass. A rate of 0 or less skips this check and goes on to the front end.
Qwen3SpeakerFeatures Qwen3TTSEcapaTdnnEncoderRuntime::extract_features(const runtime::AudioBuffer& audio) const {
    // Checked before the front end, whose reflect padding needs more samples than it pads.
    if (audio.sample_rate > 0 && static_cast<std::int64_t>(audio.frame_count()) * kSampleRate <
                                     kMinSamples * static_cast<std::int64_t>(audio.sample_rate)) {
        throw std::runtime_error(kTooShort);
    }
    Qwen3SpeakerFeatures features = compute_qwen3_speaker_mel(audio, context_->config().threads);
    // The check above estimates from the input length; this one counts the frames that really came
    // out, whatever resampling did to the length.
    if (features.frames < kQwen3SpeakerMinFrames) {
        throw std::runtime_error(kTooShort);
    }
    return features;
}

// Accepts features computed elsewhere, so it validates shape and length again. Though const, it
// may replace graph_ and writes into the graph's tensors, so calls on one runtime must not
// overlap.
Qwen3SpeakerEmbedding Qwen3TTSEcapaTdnnEncoderRuntime::encode_features(const Qwen3SpeakerFeatures& features) const {
    if (features.mels != kMels || features.frames < 1 ||
        features.values.size() != static_cast<std::size_t>(kMels * features.frames)) {
        throw std::runtime_error("Qwen3 speaker feature tensor has invalid shape");
    }
    if (features.frames < kQwen3SpeakerMinFrames) {
        throw std::runtime_error(kTooShort);
    }
    const std::int32_t threads = std::max(1, context_->config().threads);
    const Clock::time_point start = Clock::now();
    if (graph_ && graph_->serves(weights_.get(), context_->backend(), threads, features.frames)) {
        debug::timing_log_scalar("qwen3_tts.speaker_encoder.graph.build_ms", 0.0);
    } else {
        // Dropping the old graph first avoids holding the memory of two at once. If building the
        // new one throws, graph_ stays empty and the next call builds again.
        graph_.reset();
        graph_ =
            std::make_unique<Qwen3TTSEcapaTdnnEncoderGraph>(weights_, features.frames, *context_, graph_arena_bytes_);
        debug::timing_log_scalar("qwen3_tts.speaker_encoder.graph.build_ms",
                                 std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const audio::AudioTensor tensor{features.values, {1, kMels, features.frames}};
    return {graph_->run(tensor), weights_->enc_dim};
}

Qwen3SpeakerEmbedding Qwen3TTSEcapaTdnnEncoderRuntime::encode(const runtime::AudioBuffer& audio) const {
    return encode_features(extract_features(audio));
}

// Lists the names and shapes that load_weights will request: 11 convolutions in each of the three
// blocks and 5 outside them, 38 in total. A layer changed in one place has to be changed in the
// other.
assets::ExpectedTensorShapes qwen3_speaker_encoder_tensor_shapes(std::int64_t enc_dim) {
    assets::ExpectedTensorShapes t;
    // Takes the sizes in the same order as Loader::conv, so the two lists can be compared line by
    // line, and swaps them to output before input for conv1d. Dilation is missing because it does
    // not affect a tensor's shape.
    const auto conv = [&](const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kernel) {
        t.conv1d("speaker_encoder." + name, out, in, kernel);
    };
    conv("blocks.0.conv", kMels, kChannels, 5);
    for (int b = 1; b <= 3; ++b) {
        const std::string block = "blocks." + std::to_string(b);
        conv(block + ".tdnn1.conv", kChannels, kChannels, 1);
        for (int i = 0; i < kScale - 1; ++i) {
            conv(block + ".res2net_block.blocks." + std::to_string(i) + ".conv", kChannels / kScale, kChannels / kScale,
                 3);
        }
        conv(block + ".tdnn2.conv", kChannels, kChannels, 1);
        conv(block + ".se_block.conv1", kChannels, 128, 1);
        conv(block + ".se_block.conv2", 128, kChannels, 1);
    }
    conv("mfa.conv", kAggregated, kAggregated, 1);
    conv("asp.tdnn.conv", 3 * kAggregated, kAttention, 1);
    conv("asp.conv", kAttention, kAggregated, 1);
    conv("fc", 2 * kAggregated, enc_dim, 1);
    return t;
}

}  // namespace engine::models::qwen3_tts
