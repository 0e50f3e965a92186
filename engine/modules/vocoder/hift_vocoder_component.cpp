/*
 * Turns a mel spectrogram into audio by running two cached ggml graphs with host signal processing
 * between and after them. A component forwards its calls to the one runner its copies share, and
 * that runner's mutex lets one call through at a time. The first graph predicts F0, which drives a
 * harmonic source signal; the STFT of that signal and the mel feed the generator graph, whose log
 * magnitudes and phases go through an inverse STFT and a clamp. The graph helpers take either
 * fused CPU kernels or plain ggml nodes. A graph fits one set of lengths, and the old graph is
 * dropped before a new one is placed in the same allocator.
 */
#include "engine/modules/vocoder/hift_vocoder_component.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/audio/stft.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/conv/cpu_direct_conv1d.h"
#include "engine/modules/vocoder/hift_harmonic_source.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpu-ext-snake.h"

namespace engine::modules {
namespace {

using Weights = HiftVocoderWeights;

constexpr std::size_t kF0ContextBytes = 134217728;  // descriptors only
constexpr std::size_t kF0GraphNodes = 32768;
constexpr std::size_t kGeneratorGraphNodes = 65536;
// An n_fft of 16 gives 16 / 2 + 1 = 9 one-sided bins. The value is fixed here instead of derived
// from the configuration, so the packing loops in run presume an istft_n_fft of 16.
constexpr std::int64_t kBins = 9;  // n_fft 16
// Real parts fill the first 9 channels and imaginary parts the next 9. The generator's output is
// split the same way, into log magnitudes and phases.
constexpr std::int64_t kSpectralChannels = 2 * kBins;
constexpr float kMagnitudeCap = 100.0f;

// Adds a copy node only when the layout calls for one. Permuted tensors and views need it because
// ggml_reshape asserts on a tensor that is not contiguous.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) {
    return core::has_backend_addressable_layout(x) ? x : ggml_cont(ctx, x);
}

// Returns its argument so that a node can be named inside an expression. ggml copies the text into
// a fixed-size field, so a temporary string is fine and a long name is cut short.
ggml_tensor* named(ggml_tensor* x, const std::string& name) {
    ggml_set_name(x, name.c_str());
    return x;
}

// Time along ne0, channels along ne1. On the CPU (`cpu`) an F32 weight of stride 1 is convolved
// straight from the frames; otherwise the im2col columns stay in F32 so the graph keeps the
// precision of the float reference.
bool direct_conv(const Weights::Conv1dWeights& w, bool cpu) {
    return cpu && w.stride == 1 && w.weight.tensor->type == GGML_TYPE_F32;
}

// What follows a ResBlock's last residual sum: the sum it joins (prior + result), the mean of a
// stage's branches and the next stage's leaky ReLU, in that order.
struct Tail {
    // Null means there is nothing to add. The scale and slope below count only while their own
    // flags are set, so a default Tail leaves a result unchanged.
    ggml_tensor* prior = nullptr;
    bool mean = false;
    float scale = 1.0f;
    bool leaky = false;
    float slope = 0.0f;
};

// The tail as separate nodes.
ggml_tensor* tail_nodes(ggml_context* ctx, ggml_tensor* y, const Tail& tail) {
    if (tail.prior) y = ggml_add(ctx, tail.prior, y);
    if (tail.mean) y = ggml_scale(ctx, y, tail.scale);
    if (tail.leaky) y = ggml_leaky_relu(ctx, y, tail.slope, false);
    return y;
}

// What a direct convolution finishes in its own pass (direct_conv only): the residual added to
// its result, or the SnakeBeta of its result; after the residual, a ResBlock's tail.
struct Epilogue {
    ggml_tensor* residual = nullptr;
    const Weights::SnakeWeights* snake = nullptr;
    const Tail* tail = nullptr;
};

// Maps [time, in_channels] to [time, out_channels] by one of three routes: the fused CPU kernel, a
// plain matrix product for pointwise kernels on the CPU, or im2col followed by a matrix product.
// The epilogue is read on the first route alone, so a caller that passes one must check
// direct_conv beforehand, as resblock does.
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* x, const Weights::Conv1dWeights& w, const std::string& name,
                    bool cpu, const Epilogue& epilogue = {}) {
    ggml_tensor* weight = w.weight.tensor;
    ggml_tensor* y = nullptr;
    if (direct_conv(w, cpu)) {
        // Explicit left and right padding replaces the symmetric padding instead of adding to it.
        // With pad_left 6, pad_right 0 and any padding value, the kernel sees 6 zeros before the
        // input and none after it.
        const bool split = w.pad_left != 0 || w.pad_right != 0;
        const std::int64_t left = split ? w.pad_left : w.padding;
        const std::int64_t right = split ? w.pad_right : w.padding;
        x = contiguous(ctx, x);
        ggml_tensor* w3 =
            named(ggml_reshape_3d(ctx, weight, w.kernel_size, w.in_channels, w.out_channels), name + ".weight");
        // The kernel reads the zeros of both paddings in place: no padded copy of the input.
        ggml_cpu_conv_1d_direct_extras extras{};
        extras.pad_right = static_cast<int>(right);
        if (epilogue.residual) {
            // The kernel works on [time, channels, batch], so the residual gets a batch dimension
            // of 1. Its time length has to equal the convolution's output length for the sum to
            // line up.
            extras.residual = ggml_reshape_3d(ctx, epilogue.residual, epilogue.residual->ne[0], w.out_channels, 1);
        }
        if (epilogue.snake) {
            extras.snake_a = epilogue.snake->alpha.tensor;
            extras.snake_b = epilogue.snake->inv_alpha.tensor;
        }
        if (epilogue.tail) {
            const Tail& tail = *epilogue.tail;
            extras.prior = tail.prior ? ggml_reshape_3d(ctx, tail.prior, tail.prior->ne[0], w.out_channels, 1) : nullptr;
            extras.scaled = tail.mean;
            extras.scale = tail.scale;
            extras.leaky = tail.leaky;
            extras.leaky_slope = tail.slope;
        }
        y = ggml_cpu_conv_1d_direct_ext(ctx, w3, ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1),
                                        w.has_bias ? w.bias.tensor : nullptr, static_cast<int>(w.dilation),
                                        static_cast<int>(left), &extras);
        // The bias went into the kernel with the other extras, so this route returns before the
        // shared bias step below; falling through would add it twice.
        return named(ggml_reshape_2d(ctx, y, y->ne[0], w.out_channels), name);
    }
    const bool allow_matmul = cpu;
    const bool pointwise =
        w.kernel_size == 1 && w.stride == 1 && w.padding == 0 && w.pad_left == 0 && w.pad_right == 0 && w.dilation == 1;
    if (allow_matmul && pointwise) {
        // With a kernel of 1 the weight is just an [in, out] matrix. ggml_mul_mat contracts over
        // ne0, so the channels are moved there first and the time axis is moved back afterwards.
        ggml_tensor* w2 = named(ggml_reshape_2d(ctx, weight, w.in_channels, w.out_channels), name + ".weight");
        ggml_tensor* xt = contiguous(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
        y = ggml_mul_mat(ctx, w2, xt);  // (out, time)
        y = contiguous(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
        y = ggml_reshape_2d(ctx, y, y->ne[0], w.out_channels);
    } else {
        x = contiguous(ctx, x);
        int padding = static_cast<int>(w.padding);
        if (w.pad_left != 0 || w.pad_right != 0) {
            // ggml_im2col takes one symmetric padding value, so unequal sides are written out as
            // zeros first and the padding it gets is then 0 to avoid padding twice.
            x = ggml_pad_ext(ctx, x, static_cast<int>(w.pad_left), static_cast<int>(w.pad_right), 0, 0, 0, 0, 0, 0);
            padding = 0;
        }
        ggml_tensor* w3 =
            named(ggml_reshape_3d(ctx, weight, w.kernel_size, w.in_channels, w.out_channels), name + ".weight");
        ggml_tensor* x3 = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
        // Each column holds one window of kernel_size * in_channels values, and there is one
        // column per output frame. A kernel of 7 over 80 channels gives columns of 560 values,
        // which the flattened weight matches row for row.
        ggml_tensor* columns = ggml_im2col(ctx, w3, x3, static_cast<int>(w.stride), 0, padding, 0,
                                           static_cast<int>(w.dilation), 0, false, GGML_TYPE_F32);
        ggml_tensor* columns2 = ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[1]);
        ggml_tensor* w2 = ggml_reshape_2d(ctx, w3, w.kernel_size * w.in_channels, w.out_channels);
        // The operand order depends on the weight type. An F32 weight can be the second operand,
        // which yields [time, out] directly; any other type stays the first operand, where ggml
        // accepts it, and the [out, time] product is then transposed and made contiguous.
        if (weight->type == GGML_TYPE_F32) {
            y = ggml_mul_mat(ctx, columns2, w2);  // (time, out)
        } else {
            y = ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, w2, columns2)));
        }
    }
    if (w.has_bias) {
        // Shaped as [1, out_channels], the bias broadcasts over time, one value per channel.
        y = ggml_add(ctx, y, named(ggml_reshape_2d(ctx, w.bias.tensor, 1, w.out_channels), name + ".bias"));
    }
    return named(y, name);
}

// x + 1/(alpha + 1e-9) · sin(alpha · x)², per channel; on the CPU one node of the same bits.
ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const Weights::SnakeWeights& w, const std::string& name,
                   bool cpu) {
    if (cpu) return named(ggml_cpu_snake_beta(ctx, contiguous(ctx, x), w.alpha.tensor, w.inv_alpha.tensor), name);
    // Plain ggml nodes for back ends without the fused kernel. The stored inverse already holds
    // the reciprocal, so no division enters the graph, and both weights broadcast along time.
    ggml_tensor* wave = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, w.alpha.tensor)));
    return named(ggml_add(ctx, x, ggml_mul(ctx, wave, w.inv_alpha.tensor)), name);
}

// The ResBlock, then its tail.
ggml_tensor* resblock(ggml_context* ctx, ggml_tensor* x, const Weights::ResBlockWeights& w, const std::string& name,
                      bool cpu, const Tail& tail = {}) {
    ggml_tensor* y = x;
    bool tail_done = false;
    for (std::size_t j = 0; j < w.convs1.size(); ++j) {
        const std::string index = std::to_string(j);
        ggml_tensor* t = snake(ctx, y, w.activations1[j], name + ".act1." + index, cpu);
        // On the direct convolutions the second activation, the residual sum and the tail are
        // each convolution's last steps, with the bits of the separate nodes.
        if (direct_conv(w.convs1[j], cpu) && direct_conv(w.convs2[j], cpu)) {
            // The tail may be fused into the last layer alone. Earlier layers pass null, as their
            // sums are still inputs to the next layer.
            tail_done = j + 1 == w.convs1.size();
            t = conv1d(ctx, t, w.convs1[j], name + ".act2." + index, cpu, {nullptr, &w.activations2[j]});
            // The residual handed over here is the y from before this layer, because the arguments
            // are evaluated before the assignment. The kernel adds it to the convolution's result,
            // then runs the tail if there is one.
            y = conv1d(ctx, t, w.convs2[j], name + ".residual." + index, cpu,
                       {y, nullptr, tail_done ? &tail : nullptr});
            continue;
        }
        t = conv1d(ctx, t, w.convs1[j], name + ".convs1." + index, cpu);
        t = snake(ctx, t, w.activations2[j], name + ".act2." + index, cpu);
        t = conv1d(ctx, t, w.convs2[j], name + ".convs2." + index, cpu);
        y = named(ggml_add(ctx, y, t), name + ".residual." + index);
        tail_done = false;
    }
    return tail_done ? y : tail_nodes(ctx, y, tail);
}

// Output length of a convolution, or 0 when the padded input is shorter than the dilated kernel.
// For 10 frames, kernel 7, dilation 1, stride 1 and padding 3, padded is 16 and span is 7, giving
// 16 - 7 + 1 = 10. The early 0 matters because integer division of a negative difference rounds
// towards zero.
std::int64_t conv_length(std::int64_t length, const Weights::Conv1dWeights& w) {
    const std::int64_t padded = length + 2 * w.padding + w.pad_left + w.pad_right;
    const std::int64_t span = w.dilation * (w.kernel_size - 1) + 1;
    return padded < span ? 0 : (padded - span) / w.stride + 1;
}

// Walks the generator's time lengths on the host so that a geometry ggml would
// assert on is refused with a message before any node is made.
void check_generator_lengths(const Weights& weights, std::int64_t frames, std::int64_t stft_frames) {
    const HiftVocoderConfig& config = weights.config;
    std::int64_t length = conv_length(frames, weights.conv_pre);
    const std::size_t stages = config.upsample_rates.size();
    for (std::size_t i = 0; i < stages; ++i) {
        if (config.upsample_mode == HiftUpsampleMode::transposed_conv) {
            const Weights::ConvTranspose1dWeights& up = weights.ups[i];
            // Length after both ends are cropped: 10 frames with stride 8, kernel 16 and padding 4
            // give 72 - 8 + 16 = 80. upsample_stage uses the same formula, so change the two
            // together.
            length = (length - 1) * up.stride - 2 * up.padding + up.kernel_size;
        } else if (config.upsample_mode == HiftUpsampleMode::nearest_causal_conv) {
            if (config.upsample_rates[i] < 1) throw std::runtime_error("HiFT nearest upsample scale must be positive");
            const Weights::Conv1dWeights& up = weights.ups_convs[i];
            // Mirrors the nearest path of upsample_stage: repeat, then prepend kernel_size - 1
            // zeros. With 10 frames, rate 8 and kernel 7, 86 samples go in and, if the convolution
            // adds no padding of its own, 80 come out.
            length = conv_length(length * config.upsample_rates[i] + up.kernel_size - 1, up);
        } else {
            throw std::runtime_error("HiFT unsupported upsample mode");
        }
        if (i + 1 == stages) {
            // Reflecting one sample copies the second one to the front, so at least two samples
            // must exist. The extra sample is added after the last stage alone, as in
            // build_generator.
            if (length <= 1) throw std::runtime_error("HiFT reflect pad size mismatch");
            length += 1;
        }
        // Each stage adds the mel branch to a downsampled source branch, so their lengths must
        // agree exactly. With rates 8, 5 and 3, 10 frames become 80, 400 and 1200 + 1 = 1201; a
        // first source convolution of kernel 30, stride 15 and padding 8 turns 1201 STFT frames
        // into (1217 - 30) / 15 + 1 = 80.
        if (length < 1 || conv_length(stft_frames, weights.source_downs[i]) != length) {
            throw std::runtime_error("HiFT source fusion length mismatch");
        }
    }
}

// What both cached graphs hold: the graph for one frame count and its context; its activations
// live in the runner's allocator of that graph kind. Freed in that order: back-end graph
// resources, context.
struct CachedGraph {
    // Not owned; the weights must outlive the graph, since the destructor reaches the back end
    // through them.
    const Weights* weights = nullptr;
    std::int64_t frames = 0;
    // Owns the metadata of the graph and its tensors. The raw pointers below point into it and die
    // with it.
    core::GgmlContextPtr context;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* output = nullptr;

    CachedGraph() = default;
    CachedGraph(const CachedGraph&) = delete;
    CachedGraph& operator=(const CachedGraph&) = delete;
    ~CachedGraph() {
        if (weights && graph) {
            core::release_backend_graph_resources(weights->execution->backend(), graph, false);
        }
        context.reset();
    }
};

}  // namespace

// The mel input is written before every compute, so a cached graph is reused for new data of the
// same length.
struct HiftRunner::F0Runner : CachedGraph {
    ggml_tensor* input = nullptr;
};

// The STFT frame count is part of this graph's cache key as well, because it fixes the shape of
// source_in.
struct HiftRunner::BackendRunner : CachedGraph {
    std::int64_t stft_frames = 0;
    ggml_tensor* speech_in = nullptr;
    ggml_tensor* source_in = nullptr;
};

namespace {

// Places the graph in the allocator's buffer, which grows only when this graph needs more than
// any before it: a shorter run reuses pages a longer one already touched.
void allocate_graph(ggml_backend_t backend, ggml_cgraph* graph, core::GallocrPtr& allocator, const char* message) {
    if (!allocator) allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    // Reserving measures the graph and grows the buffer where needed; allocating then gives each
    // tensor its address. If either step fails, the allocator is discarded, so the next attempt
    // starts from an empty one.
    if (!allocator || !ggml_gallocr_reserve(allocator.get(), graph) ||
        !ggml_gallocr_alloc_graph(allocator.get(), graph)) {
        allocator.reset();
        throw std::runtime_error(message);
    }
}

// Builds metadata only: the context is created with no_alloc set, and allocate_graph supplies the
// memory later. The convolutions get false for the CPU flag, so they take the im2col route on
// every back end.
std::unique_ptr<HiftRunner::F0Runner> build_f0_runner(const Weights& weights, std::int64_t frames) {
    auto runner = std::make_unique<HiftRunner::F0Runner>();
    runner->weights = &weights;
    runner->frames = frames;
    runner->context.reset(ggml_init({kF0ContextBytes, nullptr, true}));
    if (!runner->context) throw std::runtime_error("failed to initialize HiFT F0 graph context");
    ggml_context* ctx = runner->context.get();
    runner->input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames, weights.config.num_mels), "f0.input");
    ggml_set_input(runner->input);
    ggml_tensor* x = runner->input;
    for (std::size_t i = 0; i < weights.f0_condnet.size(); ++i) {
        x = conv1d(ctx, x, weights.f0_condnet[i], "f0.condnet." + std::to_string(i), false);
        x = named(ggml_elu(ctx, x), "f0.elu." + std::to_string(i));
    }
    // Recasts the linear classifier as a convolution of kernel 1, so the data stay time-first.
    // Fields not set here keep the struct's defaults. The object may go out of scope after the
    // build because the graph refers to the weight tensors, not to this struct.
    Weights::Conv1dWeights classifier;
    classifier.weight = weights.f0_classifier.weight;
    classifier.bias = weights.f0_classifier.bias;
    classifier.out_channels = weights.f0_classifier.out_features;
    classifier.in_channels = weights.f0_classifier.in_features;
    classifier.kernel_size = 1;
    classifier.has_bias = weights.f0_classifier.has_bias;
    x = conv1d(ctx, x, classifier, "f0.classifier", false);
    // The absolute value keeps the predicted F0 from being negative.
    runner->output = named(ggml_abs(ctx, x), "f0.output");
    // Marking the output keeps the allocator from giving its memory to another node before it is
    // read back.
    ggml_set_output(runner->output);
    runner->graph = ggml_new_graph_custom(ctx, kF0GraphNodes, false);
    ggml_build_forward_expand(runner->graph, runner->output);
    return runner;
}

// Stretches time by the stage's rate, by transposed convolution or by nearest repetition with a
// causal convolution. Modes other than these two have already been refused by
// check_generator_lengths, so the second half needs no check.
ggml_tensor* upsample_stage(ggml_context* ctx, ggml_tensor* x, const Weights& weights, std::size_t i, bool cpu) {
    const std::string name = "ups." + std::to_string(i);
    if (weights.config.upsample_mode == HiftUpsampleMode::transposed_conv) {
        const Weights::ConvTranspose1dWeights& up = weights.ups[i];
        ggml_tensor* weight = named(
            ggml_reshape_3d(ctx, up.weight.tensor, up.kernel_size, up.out_channels, up.in_channels), name + ".weight");
        if (cpu && weight->type == GGML_TYPE_F32 && up.kernel_size <= kCpuDirectConvTransposeMaxKernel) {
            // Only the frames up to the cropped end are computed; the crop on the left is a view.
            const std::int64_t length = (x->ne[0] - 1) * up.stride - 2 * up.padding + up.kernel_size;
            // For 10 frames, stride 8, kernel 16 and padding 4 the full result has 88 samples.
            // Here 4 + 80 = 84 are computed, and the view then skips the first 4.
            ggml_tensor* y = ggml_cpu_conv_transpose_1d_direct(ctx, weight, contiguous(ctx, x),
                                                               up.has_bias ? up.bias.tensor : nullptr,
                                                               static_cast<int>(up.stride), up.padding + length);
            y = ggml_view_2d(ctx, y, length, up.out_channels, y->nb[1],
                             static_cast<std::size_t>(up.padding) * y->nb[0]);
            // The view keeps the row stride of the longer tensor, so it is copied to get
            // contiguous rows.
            return named(ggml_cont(ctx, y), name);
        }
        // ggml's transposed convolution supports no padding, so it runs with 0 and the crop is
        // made afterwards by a view that starts up.padding samples in.
        ggml_tensor* y = ggml_conv_transpose_1d(ctx, weight, contiguous(ctx, x), static_cast<int>(up.stride), 0, 1);
        const std::int64_t length = (x->ne[0] - 1) * up.stride - 2 * up.padding + up.kernel_size;
        y = ggml_view_2d(ctx, y, length, up.out_channels, y->nb[1], static_cast<std::size_t>(up.padding) * y->nb[0]);
        if (up.has_bias) {
            y = ggml_add(ctx, y, named(ggml_reshape_2d(ctx, up.bias.tensor, 1, up.out_channels), name + ".bias"));
        } else {
            // The addition of a bias already yields a fresh contiguous tensor; without a bias the
            // cropped view needs its own copy.
            y = ggml_cont(ctx, y);
        }
        return named(y, name);
    }
    const Weights::Conv1dWeights& up = weights.ups_convs[i];
    const std::int64_t rate = weights.config.upsample_rates[i];
    x = contiguous(ctx, x);
    if (cpu && i < weights.ups_phase_convs.size() && weights.ups_phase_convs[i].weight.tensor->type == GGML_TYPE_F32) {
        // Channel o·rate + p of the phase form is frame q·rate + p of channel o: a transpose of
        // each channel's [frames, rate] block interleaves the phases.
        ggml_tensor* phases = conv1d(ctx, x, weights.ups_phase_convs[i], name + ".phases", cpu);
        // For rate 3, channel 17 of the phase form is output channel 5, phase 2, and its frame 4
        // lands at 4 * 3 + 2 = 14. The reshape relies on channels of the same output being
        // adjacent and on the phase convolution having rate * out_channels outputs.
        phases = ggml_reshape_3d(ctx, phases, phases->ne[0], rate, up.out_channels);
        ggml_tensor* frames = ggml_cpu_transpose_frames(ctx, phases);
        return named(ggml_reshape_2d(ctx, frames, frames->ne[0] * frames->ne[1], up.out_channels), name);
    }
    ggml_tensor* repeated =
        named(ggml_interpolate(ctx, x, x->ne[0] * rate, x->ne[1], x->ne[2], x->ne[3], GGML_SCALE_MODE_NEAREST),
              name + ".nearest");
    // Padding on the left alone makes the convolution causal: an output sample depends on the
    // current and earlier samples, never on later ones.
    ggml_tensor* padded = ggml_pad_ext(ctx, repeated, static_cast<int>(up.kernel_size - 1), 0, 0, 0, 0, 0, 0, 0);
    return conv1d(ctx, padded, up, name, cpu);
}

// Metadata for every node and tensor the graph can hold; the count does not
// grow with the input.
std::size_t generator_context_bytes() {
    // Twice the node limit leaves room for tensors that are not graph nodes, such as weights'
    // reshapes and inputs. The graph's own bookkeeping is added on top.
    return ggml_tensor_overhead() * kGeneratorGraphNodes * 2 + ggml_graph_overhead_custom(kGeneratorGraphNodes, false);
}

std::unique_ptr<HiftRunner::BackendRunner> build_generator(const Weights& weights, std::int64_t frames,
                                                           std::int64_t stft_frames) {
    const HiftVocoderConfig& config = weights.config;
    // Comes first so that a bad geometry throws a readable message before the context exists.
    check_generator_lengths(weights, frames, stft_frames);
    // A host graph plan means the CPU back end, where the direct kernels apply.
    const bool allow_matmul = weights.execution->uses_host_graph_plan();
    auto runner = std::make_unique<HiftRunner::BackendRunner>();
    runner->weights = &weights;
    runner->frames = frames;
    runner->stft_frames = stft_frames;
    runner->context.reset(ggml_init({generator_context_bytes(), nullptr, true}));
    if (!runner->context) throw std::runtime_error("failed to initialize HiFT backend graph context");
    ggml_context* ctx = runner->context.get();
    runner->speech_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames, config.num_mels), "speech_in");
    runner->source_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, stft_frames, kSpectralChannels), "source_in");
    ggml_set_input(runner->speech_in);
    ggml_set_input(runner->source_in);

    runner->graph = ggml_new_graph_custom(ctx, kGeneratorGraphNodes, false);
    // A node that finishes a sum reads the sum's earlier part last: the graph takes each part in
    // turn as it is made, so that one part's activations are freed before the next one's are made.
    const auto in_turn = [&](ggml_tensor* t) {
        ggml_build_forward_expand(runner->graph, t);
        return t;
    };
    // The mel enters at its own frame rate. The stages below raise it step by step until it has
    // one frame per STFT frame of the source.
    ggml_tensor* x = conv1d(ctx, runner->speech_in, weights.conv_pre, "conv_pre", allow_matmul);
    const std::size_t stages = config.upsample_rates.size();
    const std::size_t kernels = config.resblock_kernel_sizes.size();
    // Each stage's leaky ReLU after the first, the fusion sum, the sum of the branches and their
    // mean are the tails of the ResBlocks before them.
    x = stages > 0 ? named(ggml_leaky_relu(ctx, x, config.lrelu_slope, false), "ups.0.act")
                   : named(ggml_leaky_relu(ctx, x, 0.01f, false), "post.act");
    for (std::size_t i = 0; i < stages; ++i) {
        const std::string index = std::to_string(i);
        x = upsample_stage(ctx, x, weights, i, allow_matmul);
        // Turns samples a, b, c into b, a, b, c. The extra sample at the front matches the
        // additional frame that a centred STFT produces.
        if (i + 1 == stages) x = named(ggml_pad_reflect_1d(ctx, contiguous(ctx, x), 1, 0), "reflection_pad");
        in_turn(x);
        // Each stage reads the same source spectrum and brings it down to its own rate with its
        // own convolution.
        ggml_tensor* s = conv1d(ctx, runner->source_in, weights.source_downs[i], "source_downs." + index, allow_matmul);
        Tail fusion;
        fusion.prior = x;
        x = named(resblock(ctx, s, weights.source_resblocks[i], "source_resblocks." + index, allow_matmul, fusion),
                  "fusion." + index);
        // With three branches the first leaves y0, the second y0 + y1, and the third (y0 + y1 +
        // y2) / 3 followed by the leaky ReLU. The list of kernel sizes must not be empty, because
        // the sum starts out null and is used after the loop.
        ggml_tensor* sum = nullptr;
        for (std::size_t j = 0; j < kernels; ++j) {
            // The blocks lie stage by stage: with three kernels, stage 1 and branch 2 use block 5.
            const std::size_t block = i * kernels + j;
            Tail tail;
            tail.prior = sum;
            if (j + 1 == kernels) {
                tail.mean = true;
                tail.scale = 1.0f / static_cast<float>(kernels);
                tail.leaky = true;
                // This activation belongs to what comes next: the following stage takes the
                // configured slope, while the final convolution is preceded by a fixed 0.01.
                tail.slope = i + 1 == stages ? 0.01f : config.lrelu_slope;
            }
            sum = in_turn(
                resblock(ctx, x, weights.resblocks[block], "resblocks." + std::to_string(block), allow_matmul, tail));
        }
        x = named(sum, i + 1 == stages ? "post.act" : "ups." + std::to_string(i + 1) + ".act");
    }
    runner->output = conv1d(ctx, x, weights.conv_post, "conv_post", allow_matmul);
    ggml_set_output(runner->output);
    ggml_build_forward_expand(runner->graph, runner->output);
    return runner;
}

// Milliseconds since `start`, and restarts it.
double lap(std::chrono::steady_clock::time_point& start) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
    return ms;
}

// The analysis of the source and the synthesis of the output share this one configuration, so that
// framing and centring agree in both directions.
audio::STFTConfig source_stft_config(const HiftVocoderConfig& config) {
    audio::STFTConfig stft;
    stft.n_fft = config.istft_n_fft;
    stft.hop_length = config.istft_hop_length;
    stft.win_length = static_cast<std::uint64_t>(config.istft_n_fft);
    stft.center = true;
    stft.pad_mode = audio::STFTPadMode::reflect;
    return stft;
}

// Takes the configuration by value, so choosing the window kind leaves the caller's copy
// untouched.
const std::vector<float>& source_window(audio::STFTConfig config) {
    config.window = audio::STFTWindowKind::hann_periodic;
    return audio::get_cached_stft_window(config);
}

}  // namespace

HiftRunner::HiftRunner(const HiftVocoderWeights* weights, core::BackendConfig backend)
    : weights_(weights), backend_(std::move(backend)) {
    // The policy is resolved once, for this source kind on CUDA alone; in the other cases it stays
    // empty and is passed on that way.
    if (weights_->config.source_kind == HiftSourceKind::sine_gen2 &&
        weights_->execution->backend_type() == core::BackendType::cuda) {
        sampling_policy_ = sampling::resolve_torch_cuda_sampling_policy(
            weights_->execution->backend_type(), backend_.device, "framework.hift", "HiFT SineGen2",
            sampling::TorchCudaSamplingPolicyFailureMode::error);
    }
}

// Takes no lock, so no call may still be running when the runner is destroyed.
HiftRunner::~HiftRunner() { release_caches_locked(); }

void HiftRunner::release_caches_locked() {
    // The graphs go before the allocators because their tensors point into the allocators'
    // buffers.
    backend_runner_.reset();
    f0_runner_.reset();
    generator_allocator_.reset();
    f0_allocator_.reset();
}

std::size_t HiftRunner::activation_bytes() const {
    std::size_t bytes = 0;
    for (const core::GallocrPtr* allocator : {&f0_allocator_, &generator_allocator_}) {
        // Each allocator was made for a single buffer type, so index 0 covers its whole size. It
        // is null before its first use and after a release, and then counts as 0.
        if (*allocator) bytes += ggml_gallocr_get_buffer_size(allocator->get(), 0);
    }
    return bytes;
}

ggml_cgraph* HiftRunner::generator_graph() const { return backend_runner_ ? backend_runner_->graph : nullptr; }

// The mel is laid out bin by bin: the value of bin m at frame f is at m * frames + f. With 80 bins
// and 100 frames it must hold 8000 values.
std::vector<float> HiftRunner::predict_f0_locked(const std::vector<float>& mel, std::int64_t frames) {
    const HiftVocoderConfig& config = weights_->config;
    if (frames < 1 || mel.size() != static_cast<std::size_t>(config.num_mels * frames)) {
        throw std::runtime_error("HiFT mel shape mismatch");
    }
    if (!f0_runner_ || f0_runner_->weights != weights_ || f0_runner_->frames != frames) {
        // Dropped before the new graph is placed, since both use f0_allocator_ and the old tensors
        // would point into reused or freed memory.
        f0_runner_.reset();
        auto clock = std::chrono::steady_clock::now();
        std::unique_ptr<F0Runner> built = build_f0_runner(*weights_, frames);
        stage_times_.build += lap(clock);
        allocate_graph(weights_->execution->backend(), built->graph, f0_allocator_, "failed to allocate HiFT F0 graph");
        stage_times_.allocate += lap(clock);
        // Stored only once the build and the allocation have succeeded. If either throws, the
        // cache stays empty and the next call builds again.
        f0_runner_ = std::move(built);
        ++f0_graph_builds_;
    }
    ggml_backend_tensor_set(f0_runner_->input, mel.data(), 0, mel.size() * sizeof(float));
    if (core::compute_backend_graph(weights_->execution->backend(), f0_runner_->graph, nullptr) !=
        GGML_STATUS_SUCCESS) {
        throw std::runtime_error("ggml_backend_graph_compute failed for HiFT F0 predictor");
    }
    std::vector<float> f0 = core::read_tensor_f32(f0_runner_->output);
    // The output is time-first, so the leading frames values are those of the first output
    // channel.
    f0.resize(static_cast<std::size_t>(frames));
    return f0;
}

// Holds the mutex from start to end, which is why it calls the locked variant for F0: std::mutex
// is not recursive, and locking it again on the same thread is undefined behaviour.
HiftVocoderOutput HiftRunner::run(const std::vector<float>& mel, std::int64_t frames, std::uint64_t seed,
                                  std::uint64_t offset, const std::vector<float>* noise) {
    std::lock_guard lock(mutex_);
    const HiftVocoderConfig& config = weights_->config;
    stage_times_ = {};
    auto clock = std::chrono::steady_clock::now();
    const std::vector<float> f0 = predict_f0_locked(mel, frames);
    stage_times_.f0 = lap(clock);
    // The thread count is raised to at least 1, so a configured 0 or negative number is not
    // converted to a huge unsigned value.
    const std::vector<float> source =
        hift_harmonic_source(*weights_, f0, frames, seed, offset, noise, sampling_policy_,
                             static_cast<std::size_t>(std::max(backend_.threads, 1)));
    stage_times_.source = lap(clock);

    const audio::STFTConfig stft = source_stft_config(config);
    const std::vector<float>& window = source_window(stft);
    const audio::AudioTensor spectrum =
        audio::STFT().compute_complex(source, window, 1, static_cast<std::int64_t>(source.size()), stft, 0);
    const std::int64_t stft_frames = spectrum.shape.at(2);
    std::vector<float> channels(static_cast<std::size_t>(kSpectralChannels * stft_frames));
    // Splits interleaved pairs into separate planes. With 100 frames, bin 2 at frame 5 is read
    // from positions 410 and 411 and written to 205 for the real part and (9 + 2) * 100 + 5 = 1105
    // for the imaginary part.
    for (std::int64_t b = 0; b < kBins; ++b) {
        const float* bin = spectrum.data.data() + b * stft_frames * 2;
        float* real = channels.data() + b * stft_frames;
        float* imaginary = channels.data() + (kBins + b) * stft_frames;
        for (std::int64_t f = 0; f < stft_frames; ++f) {
            real[f] = bin[2 * f];
            imaginary[f] = bin[2 * f + 1];
        }
    }

    stage_times_.stft = lap(clock);
    // A hit needs the same weights and both lengths, as the two input tensors have fixed shapes.
    if (!backend_runner_ || backend_runner_->weights != weights_ || backend_runner_->frames != frames ||
        backend_runner_->stft_frames != stft_frames) {
        backend_runner_.reset();
        auto build_clock = std::chrono::steady_clock::now();
        std::unique_ptr<BackendRunner> built = build_generator(*weights_, frames, stft_frames);
        stage_times_.build += lap(build_clock);
        allocate_graph(weights_->execution->backend(), built->graph, generator_allocator_,
                       "failed to allocate HiFT backend graph");
        stage_times_.allocate += lap(build_clock);
        backend_runner_ = std::move(built);
        ++generator_graph_builds_;
    }
    BackendRunner& generator = *backend_runner_;
    if (generator.frames != frames || generator.stft_frames != stft_frames) {
        throw std::runtime_error("HiFT backend graph frame mismatch");
    }
    ggml_backend_tensor_set(generator.speech_in, mel.data(), 0, mel.size() * sizeof(float));
    ggml_backend_tensor_set(generator.source_in, channels.data(), 0, channels.size() * sizeof(float));
    if (core::compute_backend_graph(weights_->execution->backend(), generator.graph, nullptr) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("ggml_backend_graph_compute failed for HiFT backend");
    }
    const std::vector<float> out = core::read_tensor_f32(generator.output);
    // The generator must return 18 values per STFT frame, exactly as many as it received from the
    // source; the loops below index on that basis.
    if (out.size() != channels.size()) throw std::runtime_error("HiFT post shape mismatch");
    stage_times_.generator = lap(clock);

    std::vector<float> complex(static_cast<std::size_t>(kBins * stft_frames * 2));
    for (std::int64_t b = 0; b < kBins; ++b) {
        const float* log_magnitude = out.data() + b * stft_frames;
        const float* phase_in = out.data() + (kBins + b) * stft_frames;
        float* dst = complex.data() + b * stft_frames * 2;
        for (std::int64_t f = 0; f < stft_frames; ++f) {
            float magnitude = std::exp(log_magnitude[f]);
            // The cap takes effect for log magnitudes above about 4.6: a value of 5 gives 148.4
            // and becomes 100. It also turns an infinity from an overflowing exponential into 100.
            if (magnitude > kMagnitudeCap) magnitude = kMagnitudeCap;
            // The sine bounds the phase to between -1 and 1 radian. A log magnitude of 0 with a
            // raw phase of 0 gives magnitude 1 and the pair (1, 0).
            const float phase = std::sin(phase_in[f]);
            dst[2 * f] = magnitude * std::cos(phase);
            dst[2 * f + 1] = magnitude * std::sin(phase);
        }
    }
    // Undoes the extra frame of the centred framing: 1201 frames with a hop of 4 give 4800
    // samples.
    const std::int64_t length = config.istft_hop_length * (stft_frames - 1);
    audio::AudioTensor wave = audio::ISTFT().compute(complex, window, 1, kBins, stft_frames, length, stft, 0);
    const float limit = config.audio_limit;
    for (float& sample : wave.data) {
        if (sample < -limit)
            sample = -limit;
        else if (sample > limit)
            sample = limit;
    }
    stage_times_.istft = lap(clock);
    HiftVocoderOutput output;
    // Read before the move on the next line, which leaves the vector without its samples.
    output.sample_count = static_cast<std::int64_t>(wave.data.size());
    output.samples = std::move(wave.data);
    output.channels = 1;
    output.sample_rate = config.sample_rate;
    return output;
}

// The runner sits in a shared state, so copies of a component use the same graphs, buffers and
// mutex. It holds a plain pointer to the weights; weights_ is declared before state_, so
// destruction lets go of the runner first.
HiftVocoderComponent::HiftVocoderComponent(std::shared_ptr<const HiftVocoderWeights> weights,
                                           core::BackendConfig backend)
    : weights_(std::move(weights)), backend_(std::move(backend)), state_(std::make_shared<State>()) {
    // Checked before the runner is made, because the runner's constructor dereferences the
    // pointer.
    if (!weights_) throw std::runtime_error("HiFT component requires weights");
    state_->runner = std::make_unique<HiftRunner>(weights_.get(), backend_);
}

HiftVocoderComponent HiftVocoderComponent::load_from_tensor_source(std::shared_ptr<const assets::TensorSource> source,
                                                                   core::BackendConfig backend,
                                                                   HiftVocoderConfig config) {
    // The backend is still needed for the component after loading, so it is moved only in the last
    // step.
    auto weights = load_hift_vocoder_weights(source, backend, std::move(config));
    return HiftVocoderComponent(std::move(weights), std::move(backend));
}

HiftVocoderComponent HiftVocoderComponent::load_from_safetensors(const std::string& path, core::BackendConfig backend,
                                                                 HiftVocoderConfig config) {
    return load_from_tensor_source(assets::open_tensor_source(path), std::move(backend), std::move(config));
}

// The state is null after a component has been moved from, and a call on it then throws here
// instead of dereferencing null.
HiftRunner& HiftVocoderComponent::require_runner() const {
    if (!state_ || !state_->runner) throw std::runtime_error("HiFT component is not initialized");
    return *state_->runner;
}

HiftVocoderOutput HiftVocoderComponent::synthesize(const std::vector<float>& mel, std::int64_t frames,
                                                   std::uint64_t seed, std::uint64_t offset,
                                                   const std::vector<float>* noise) const {
    // No lock is taken here, as run locks the mutex itself.
    return require_runner().run(mel, frames, seed, offset, noise);
}

std::vector<float> HiftVocoderComponent::predict_f0(const std::vector<float>& mel, std::int64_t frames) const {
    HiftRunner& runner = require_runner();
    // predict_f0_locked expects its caller to hold the mutex. It shares the F0 graph with run, so
    // either call can reuse what the other has built.
    std::lock_guard lock(runner.mutex());
    return runner.predict_f0_locked(mel, frames);
}

void HiftVocoderComponent::release_runtime_cache() const {
    HiftRunner& runner = require_runner();
    std::lock_guard lock(runner.mutex());
    // Frees both graphs and their buffers but leaves the weights and the build counters alone. The
    // next call builds its graphs again.
    runner.release_caches_locked();
}

}  // namespace engine::modules
