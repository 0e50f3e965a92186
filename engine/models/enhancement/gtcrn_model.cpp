/*
 * Loads the network's weights and runs it on speech, either as a whole waveform or one spectrum
 * frame at a time. Loading names and shapes each tensor through a small loader, uploads them
 * together and wraps the result in a shared read-only state. A streaming session joins that state
 * to its own frame graph and cache vectors, so several sessions can use one set of weights. The
 * waveform path is built on the same session: it takes the STFT, passes the frames through in time
 * order and inverts the result. Sessions hold the state by shared pointer and release their graph
 * before it.
 */
#include "engine/models/enhancement/gtcrn_model.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/audio/stft.h"
#include "engine/models/enhancement/gtcrn_frame_graph.h"
#include "engine/core/backend.h"
#include "ggml-cpu.h"

namespace engine::audio {
namespace {

constexpr std::uint64_t kStoreContextBytes = 4194304;

// Queues the checkpoint's tensors in the layout's order and fills the records; nothing is read
// before the store's upload.
class GTCRNLoader {
public:
    GTCRNLoader(core::BackendWeightStore& store, const assets::TensorSource& source) : store_(store), source_(source) {}

    core::TensorValue tensor(const std::string& name, std::initializer_list<std::int64_t> dims) {
        return store_.load_f32_tensor(source_, name, dims);
    }

    modules::LinearWeights linear(const std::string& name, std::int64_t out, std::int64_t in, bool bias) {
        modules::LinearWeights w;
        // Rows are outputs and columns inputs, and band_map relies on this order when it reads its
        // input width from axis 1.
        w.weight = tensor(name + ".weight", {out, in});
        if (bias) {
            w.bias = tensor(name + ".bias", {out});
            w.has_bias = true;
        }
        return w;
    }

    Conv2dLayer conv(const std::string& name, bool stream, std::int64_t in, std::int64_t out, std::int32_t groups,
                     std::int64_t kh, std::int64_t kw) {
        Conv2dLayer layer;
        layer.in_channels = in;
        layer.out_channels = out;
        layer.kernel_h = kh;
        layer.kernel_w = kw;
        layer.groups = groups;
        // Only the kernel has a stream variant; the bias keeps its usual name. Stream kernels are
        // also laid out {out, in / groups, kh, kw}, because the transposed layers run as ordinary
        // convolutions. A depthwise 3x3 over 16 channels is {16, 1, 3, 3}; 16 channels in 2 groups
        // with a 1x5 kernel give {16, 8, 1, 5}.
        layer.weights.weight = tensor(name + (stream ? ".__stream_weight" : ".weight"), {out, in / groups, kh, kw});
        layer.weights.bias = tensor(name + ".bias", {out});
        return layer;
    }

    // The norm is read as one scale and one bias per channel, with no running mean or variance, so
    // applying it needs no statistics.
    FoldedBatchNorm batch_norm(const std::string& name, std::int64_t channels) {
        FoldedBatchNorm bn;
        bn.weights.scale = tensor(name + ".__bn_scale", {channels});
        bn.weights.bias = tensor(name + ".__bn_bias", {channels});
        bn.channels = channels;
        return bn;
    }

    // Weights follow the PyTorch GRU layout, with the reset gate, update gate and candidate
    // stacked along the rows, hence 3 * hidden. With hidden 16 the input weight is {48, 8} and the
    // recurrent one {48, 16}. The input size is fixed at 8, the width that all the GRUs loaded
    // here take.
    GruWeights gru(const std::string& name, std::int64_t hidden) {
        GruWeights w;
        w.input_size = 8;
        w.hidden_size = hidden;
        w.ih.weight = tensor(name + ".weight_ih_l0", {3 * hidden, 8});
        w.ih.bias = tensor(name + ".bias_ih_l0", {3 * hidden});
        w.ih.has_bias = true;
        w.hh.weight = tensor(name + ".weight_hh_l0", {3 * hidden, hidden});
        w.hh.bias = tensor(name + ".bias_hh_l0", {3 * hidden});
        w.hh.has_bias = true;
        return w;
    }

    // The suffix attaches to the GRU's name and not to the weight's: the reverse direction reads
    // names such as "dpgrnn1.intra_rnn.rnn1_reverse.weight_ih_l0".
    GroupedGruWeights grouped_gru(const std::string& name, const std::string& suffix, std::int64_t hidden) {
        GroupedGruWeights w;
        w.rnn1 = gru(name + ".rnn1" + suffix, hidden);
        w.rnn2 = gru(name + ".rnn2" + suffix, hidden);
        return w;
    }

    modules::NormWeights layer_norm(const std::string& name) {
        modules::NormWeights w;
        // One weight and one bias for each pair of bin and channel, matching a normalisation over
        // both axes together.
        w.weight = tensor(name + ".weight", {kGTCRNWidth, kGTCRNChannels});
        w.has_weight = true;
        w.bias = tensor(name + ".bias", {kGTCRNWidth, kGTCRNChannels});
        w.has_bias = true;
        return w;
    }

    ConvBlockWeights conv_block(const std::string& prefix, std::int64_t in, std::int64_t out, std::int32_t groups,
                                bool stream, bool is_last) {
        ConvBlockWeights w;
        w.conv = conv(prefix + ".conv", stream, in, out, groups, 1, 5);
        // With kernel 5 and padding 2, stride 2 maps F bins to (F - 1) / 2 + 1 for the odd counts
        // used here: 129 to 65 to 33. Decoder blocks go the other way through their stream kernel.
        w.conv.stride_w = 2;
        w.conv.pad_w = 2;
        w.bn = batch_norm(prefix + ".bn", out);
        // The last block has no slope to load; the frame graph passes a null slope for it and
        // applies tanh instead.
        if (!is_last) w.act = tensor(prefix + ".act.weight", {1});
        w.is_last = is_last;
        return w;
    }

    GTConvBlockWeights gt_block(const std::string& prefix, std::int64_t dilation, bool stream) {
        GTConvBlockWeights w;
        w.dilation = dilation;
        w.point_conv1 = conv(prefix + ".point_conv1", stream, 24, 16, 1, 1, 1);
        w.point_conv2 = conv(prefix + ".point_conv2", stream, 16, 8, 1, 1, 1);
        w.point_bn1 = batch_norm(prefix + ".point_bn1", 16);
        w.point_act = tensor(prefix + ".point_act.weight", {1});
        // One filter per channel, three taps in time and three in frequency. Padding of 1 keeps
        // the 33 bins, while in time the cache supplies the 2 * dilation earlier steps. The
        // dilation must therefore be the one from which the cache lengths were taken.
        w.depth_conv = conv(prefix + ".depth_conv", stream, 16, 16, 16, 3, 3);
        w.depth_conv.pad_w = 1;
        w.depth_conv.dilation_h = static_cast<std::int32_t>(dilation);
        w.depth_bn = batch_norm(prefix + ".depth_bn", 16);
        w.depth_act = tensor(prefix + ".depth_act.weight", {1});
        w.point_bn2 = batch_norm(prefix + ".point_bn2", 8);
        // The 16 hidden units are the state that travels between frames as the [1, 16] tra cache;
        // att_fc then brings them down to 8 values, as many as point_bn2 has channels.
        w.att_gru = gru(prefix + ".tra.att_gru", 16);
        w.att_fc = linear(prefix + ".tra.att_fc", 8, 16, true);
        return w;
    }

    DPGRNNWeights dpgrnn(const std::string& prefix) {
        DPGRNNWeights w;
        // Across the bins of a frame the GRUs run in both directions: 2 GRUs * 2 directions * 4
        // units = 16, the input width of intra_fc.
        w.intra_rnn = grouped_gru(prefix + ".intra_rnn", "", 4);
        w.intra_rnn_reverse = grouped_gru(prefix + ".intra_rnn", "_reverse", 4);
        w.intra_fc = linear(prefix + ".intra_fc", 16, 16, true);
        w.intra_ln = layer_norm(prefix + ".intra_ln");
        // Across time there is only a forward direction, since later frames are not available yet.
        // Here 2 GRUs * 8 units give the 16 inputs of inter_fc, and also the 16 columns of the
        // [33, 16] inter cache.
        w.inter_rnn = grouped_gru(prefix + ".inter_rnn", "", 8);
        w.inter_fc = linear(prefix + ".inter_fc", 16, 16, true);
        w.inter_ln = layer_norm(prefix + ".inter_ln");
        return w;
    }

private:
    // Both are borrowed, so the store and the source have to outlive the loader.
    core::BackendWeightStore& store_;
    const assets::TensorSource& source_;
};

// Square root of the periodic Hann window, in single precision.
std::vector<float> sqrt_hann_window() {
    std::vector<float> window(static_cast<std::size_t>(kGTCRNFftSize));
    for (std::size_t i = 0; i < window.size(); ++i) {
        // Periodic form: the divisor is the window length 512, not 511, so sample 0 is 0 and
        // sample 256 is 1. The 512 is written out and has to agree with kGTCRNFftSize.
        const float phase = (static_cast<float>(i) * 6.2831855f) * (1.0f / 512.0f);
        // The window is applied in both the STFT and its inverse, so the two roots multiply to a
        // plain Hann window. The clamp keeps a negative value from reaching the root.
        window[i] = std::sqrt(std::max(0.0f, 0.5f - 0.5f * std::cos(phase)));
    }
    return window;
}

// One configuration serves the forward and the inverse transform, which must agree on size, hop
// and centring to line up again.
STFTConfig stft_config(STFTPadMode pad_mode) {
    STFTConfig config;
    config.n_fft = kGTCRNFftSize;
    config.hop_length = kGTCRNHop;
    config.win_length = static_cast<std::uint64_t>(kGTCRNFftSize);
    config.center = true;
    config.pad_mode = pad_mode;
    return config;
}

}  // namespace


GTCRNModel::GTCRNModel(std::shared_ptr<const GTCRNModelState> model_state) : state(std::move(model_state)) {
    if (!state) throw std::runtime_error("GTCRN model requires state");
}

// Shorthand for the CPU back end, device 0, one thread.
GTCRNModel GTCRNModel::load_from_safetensors(const std::filesystem::path& path) {
    core::BackendConfig config;
    config.type = core::BackendType::cpu;
    config.device = 0;
    config.threads = 1;
    return load_from_safetensors(path, config);
}

GTCRNModel GTCRNModel::load_from_safetensors(const std::filesystem::path& path, const core::BackendConfig& config) {
    // Opened first, so a file that cannot be opened fails before a back end is created.
    std::shared_ptr<const assets::TensorSource> source = assets::open_tensor_source(path);
    auto state = std::make_shared<GTCRNModelState>();
    state->checkpoint_path = path.string();
    state->backend = core::init_backend(config);
    state->backend_type = core::backend_type(state->backend.get());
    // A frame graph is hundreds of nodes of a few thousand values each: a barrier across threads
    // costs more than such a node, so frames compute on one CPU thread whatever the configuration
    // asks. Set before any session makes its plan, or the plan takes ggml's default pool.
    core::set_backend_threads(state->backend.get(), 1);
    state->weight_store = std::make_shared<core::BackendWeightStore>(state->backend.get(), state->backend_type,
                                                                     "GTCRN", kStoreContextBytes);
    GTCRNLoader load(*state->weight_store, *source);
    state->erb_fc = load.linear("erb.erb_fc", 64, 192, false);
    state->ierb_fc = load.linear("erb.ierb_fc", 192, 64, false);
    state->encoder_conv_blocks[0] = load.conv_block("encoder.en_convs.0", 9, 16, 1, false, false);
    state->encoder_conv_blocks[1] = load.conv_block("encoder.en_convs.1", 16, 16, 2, false, false);
    for (std::size_t i = 0; i < 3; ++i) {
        // Numbering continues after the two convolution blocks, so these are en_convs 2 to 4. In
        // the decoder the order is reversed: the blocks are de_convs 0 to 2 and the convolutions 3
        // and 4.
        state->encoder_gt_blocks[i] = load.gt_block("encoder.en_convs." + std::to_string(2 + i),
                                                    kGTCRNCacheDilations[i], false);
    }
    state->dpgrnn_blocks[0] = load.dpgrnn("dpgrnn1");
    state->dpgrnn_blocks[1] = load.dpgrnn("dpgrnn2");
    for (std::size_t i = 0; i < 3; ++i) {
        state->decoder_gt_blocks[i] = load.gt_block("decoder.de_convs." + std::to_string(i),
                                                    kGTCRNCacheDilations[3 + i], true);
    }
    state->decoder_conv_blocks[0] = load.conv_block("decoder.de_convs.3", 16, 16, 2, true, false);
    // The 2 output channels become the real and the imaginary part of the mask.
    state->decoder_conv_blocks[1] = load.conv_block("decoder.de_convs.4", 16, 2, 1, true, true);
    // The tensor data is read here, so the source may give up its storage only afterwards.
    state->weight_store->upload();
    source->release_storage();
    return GTCRNModel(std::move(state));
}

std::unique_ptr<GTCRNStreamingSession> GTCRNModel::create_streaming_session() const {
    // The constructor refuses a null state, so this catches a model whose state has since been
    // moved away.
    if (!state) throw std::runtime_error("GTCRN model is not initialized");
    return std::make_unique<GTCRNStreamingSession>(state);
}

// The samples have to be at kGTCRNSampleRate already, as nothing is resampled here.
MonoAudio GTCRNModel::denoise_mono_16k(const std::vector<float>& samples) const {
    if (samples.empty()) throw std::runtime_error("GTCRN waveform input is empty");
    const std::vector<float> window = sqrt_hann_window();
    const auto length = static_cast<std::int64_t>(samples.size());
    // A single sample has nothing to reflect: it is centred between zeros instead.
    const STFTConfig config = stft_config(length < 2 ? STFTPadMode::constant : STFTPadMode::reflect);
    const AudioTensor spectrum = STFT{}.compute_complex(samples, window, 1, length, config, 0);
    const std::int64_t frames = spectrum.shape.at(2);

    // A fresh session starts from zero caches, so one call leaves no trace in the next.
    const std::unique_ptr<GTCRNStreamingSession> session = create_streaming_session();
    std::vector<float> enhanced(spectrum.data.size(), 0.0f);
    std::vector<float> frame_in(kGTCRNFrameFloats);
    std::vector<float> frame_out(kGTCRNFrameFloats);
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t k = 0; k < kGTCRNBins; ++k) {
            // The spectrum runs over bins first, then frames, then real and imaginary part, so a
            // frame has to be gathered across bins. With 10 frames, bin 3 of frame 4 is at 2 * (3
            // * 10 + 4) = 68 and 69, and goes to 6 and 7 of frame_in.
            const auto at = static_cast<std::size_t>(2 * (k * frames + t));
            frame_in[static_cast<std::size_t>(2 * k)] = spectrum.data[at];
            frame_in[static_cast<std::size_t>(2 * k + 1)] = spectrum.data[at + 1];
        }
        session->process_stft_frame(frame_in, frame_out);
        for (std::int64_t k = 0; k < kGTCRNBins; ++k) {
            const auto at = static_cast<std::size_t>(2 * (k * frames + t));
            enhanced[at] = frame_out[static_cast<std::size_t>(2 * k)];
            enhanced[at + 1] = frame_out[static_cast<std::size_t>(2 * k + 1)];
        }
    }
    // The original length is passed along because the frame count alone does not determine it.
    const AudioTensor audio = ISTFT{}.compute(enhanced, window, 1, kGTCRNBins, frames, length, config, 0);
    return MonoAudio{static_cast<std::int32_t>(kGTCRNSampleRate), audio.data};
}

GTCRNStreamingSession::State::State(const GTCRNModelState& model_state) {
    // This also gives the cache vectors their sizes, which the first run needs to match the
    // graph's input tensors.
    reset();
    frame_graph = std::make_unique<GTCRNFrameGraph>(model_state);
}

// Defined here, where GTCRNFrameGraph is a complete type, as destroying the owned graph requires.
GTCRNStreamingSession::State::~State() = default;

void GTCRNStreamingSession::State::reset() {
    // 33 bins * 16 channels = 528 values, the size of one cached time step and of one inter cache.
    // A dilation of 1 gives a conv cache of 2 * 528 = 1056 floats. The lengths must equal those of
    // the graph's cache inputs.
    const auto width = static_cast<std::size_t>(kGTCRNWidth * kGTCRNChannels);
    for (std::size_t i = 0; i < 6; ++i) {
        conv_caches[i].assign(static_cast<std::size_t>(2 * kGTCRNCacheDilations[i]) * width, 0.0f);
        tra_caches[i].assign(static_cast<std::size_t>(kGTCRNChannels), 0.0f);
    }
    for (auto& cache : inter_caches) cache.assign(width, 0.0f);
}

GTCRNStreamingSession::GTCRNStreamingSession(std::shared_ptr<const GTCRNModelState> state_pointer)
    : model_state(std::move(state_pointer)) {
    if (!model_state) throw std::runtime_error("GTCRN streaming session requires model state");
    state = std::make_unique<State>(*model_state);
}

// The source is left with null pointers, so a later process_stft_frame or reset on it throws.
GTCRNStreamingSession::GTCRNStreamingSession(GTCRNStreamingSession&& other) noexcept
    : model_state(std::move(other.model_state)), state(std::move(other.state)) {}

GTCRNStreamingSession& GTCRNStreamingSession::operator=(GTCRNStreamingSession&& other) noexcept {
    if (this != &other) {
        // The graph frees its plan through the state's back end: release it before the state.
        state = std::move(other.state);
        model_state = std::move(other.model_state);
    }
    return *this;
}

GTCRNStreamingSession::~GTCRNStreamingSession() {
    // Same order as in the move assignment: the graph's destructor still reaches the back end
    // through a plain pointer to the model state.
    state.reset();
    model_state.reset();
}

void GTCRNStreamingSession::process_stft_frame(const float* input, float* output) {
    if (input == nullptr || output == nullptr || !model_state || !state || !state->frame_graph) {
        throw std::runtime_error("GTCRN streaming session is not initialized");
    }
    // The caches are both input and output, so a session takes frames in time order and one call
    // at a time; the model's mutex covers just the compute.
    state->frame_graph->run(input, state->conv_caches, state->tra_caches, state->inter_caches, output);
}

void GTCRNStreamingSession::process_stft_frame(const std::vector<float>& input, std::vector<float>& output) {
    if (input.size() != kGTCRNFrameFloats) {
        throw std::runtime_error("GTCRN streaming frame must hold 514 values, got " + std::to_string(input.size()));
    }
    // Reached only with a valid input, so a wrong size leaves output untouched. If both arguments
    // are the same vector, it already has this size and the resize changes nothing.
    output.resize(kGTCRNFrameFloats);
    process_stft_frame(input.data(), output.data());
}

void GTCRNStreamingSession::reset() {
    if (!state) throw std::runtime_error("GTCRN streaming session is not initialized");
    // Only the caches return to zero; the graph, its buffer and its plan are kept, so starting a
    // new stream needs no rebuild.
    state->reset();
}

}  // namespace engine::audio
