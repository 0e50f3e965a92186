#include "engine/modules/speaker/campplus_encoder_component.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/deferred_tensor_writer.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/layout/slice_module.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml-cpu-ext-conv.h"
#include "ggml-cpu-ext-segments.h"

namespace engine::modules {

using Weights = CampplusEncoderWeights;

// One built graph for one frame count. Freed in the order back-end graph resources,
// allocator, context.
class CampplusBackendRunner {
public:
    const core::ExecutionContext* context = nullptr;
    core::GgmlContextPtr ggml;
    ggml_gallocr_ptr allocator;
    ggml_cgraph* graph = nullptr;
    core::TensorValue input;   // [1, 1, 80, T]
    core::TensorValue output;  // [1, E, 1]
    core::DeferredTensorWriter constants;
    std::mutex mutex;

    CampplusBackendRunner() = default;
    CampplusBackendRunner(const CampplusBackendRunner&) = delete;
    CampplusBackendRunner& operator=(const CampplusBackendRunner&) = delete;
    ~CampplusBackendRunner() {
        if (context != nullptr && graph != nullptr) {
            core::release_backend_graph_resources(context->backend(), graph, false);
        }
        allocator.reset();
        ggml.reset();
    }
};

namespace {

constexpr std::size_t kGraphContextBytes = 268435456;  // descriptors only
constexpr std::size_t kGraphNodes = 65536;
constexpr std::int64_t kSegmentFrames = 100;

bool same_backend(const core::BackendConfig& a, const core::BackendConfig& b) {
    return a.type == b.type && a.device == b.device && a.threads == b.threads;
}

// Appends the encoder's nodes; ggml extents are the reverse of the logical shapes noted.
class GraphBuilder {
public:
    GraphBuilder(core::ModuleBuildContext& build, const Weights& weights, core::DeferredTensorWriter& constants)
        : build_(build), ctx_(build.ggml), weights_(weights), constants_(constants),
          merged_(weights.config.batch_norm_layout == CampplusBatchNormLayout::merged),
          direct_(weights.tdnn_phase_weight.tensor != nullptr) {}

    ggml_tensor* encode(ggml_tensor* input, std::int64_t frames) {
        ggml_tensor* x = direct_ ? ggml_relu(ctx_, direct_tdnn(direct_head(input, frames), frames))
                                 : ggml_relu(ctx_, conv1d(head(input, frames), weights_.tdnn));  // [1, 128, L]
        const std::int64_t length = x->ne[0];
        for (std::size_t b = 0; b < weights_.blocks.size(); ++b) {
            if (direct_) {
                x = direct_block(x, weights_.blocks[b], length);
            } else {
                for (const Weights::CAMDenseTDNNLayerWeights& layer : weights_.blocks[b].layers) {
                    x = ggml_concat(ctx_, x, dense_layer(x, layer, length), 1);
                }
            }
            const Weights::TransitLayerWeights& transit = weights_.transits[b];
            x = conv1d(ggml_relu(ctx_, batch_norm(x, transit.nonlinear)), transit.linear);
        }
        x = merged_ ? ggml_relu(ctx_, x) : ggml_relu(ctx_, batch_norm(x, weights_.out_batch_norm));
        return conv1d(statistics(x, frames, length), weights_.dense);  // [1, E, 1]
    }

private:
    ggml_tensor* contiguous(ggml_tensor* x) { return core::has_backend_addressable_layout(x) ? x : ggml_cont(ctx_, x); }

    // [1, 320, T], row c·10 + f.
    ggml_tensor* head(ggml_tensor* input, std::int64_t frames) {
        // [1, 32, h, T] with h the frequency rows.
        ggml_tensor* x = ggml_relu(ctx_, conv2d(input, weights_.head_conv1));
        x = residual(x, weights_.head_layer1[0]);
        x = residual(x, weights_.head_layer1[1]);
        x = residual(x, weights_.head_layer2[0]);
        x = residual(x, weights_.head_layer2[1]);
        x = ggml_relu(ctx_, conv2d(x, weights_.head_conv2));
        return ggml_reshape_3d(ctx_, contiguous(x), frames, x->ne[1] * x->ne[2], 1);
    }

    // The head on the CPU's direct kernels, with the frequency rows outermost: [h, 32, T]. Each
    // output row of a 2-D convolution is a 1-D convolution over time whose input channels are
    // the kernel's frequency rows times the channels: kh·32 consecutive rows of the input.
    ggml_tensor* direct_head(ggml_tensor* input, std::int64_t frames) {
        ggml_tensor* x = ggml_reshape_3d(ctx_, input, frames, 1, input->ne[1]);
        x = ggml_relu(ctx_, direct_conv2d(x, weights_.head_conv1, nullptr));
        for (const auto* layer : {&weights_.head_layer1, &weights_.head_layer2}) {
            for (const Weights::BasicResBlockWeights& block : *layer) {
                ggml_tensor* y = ggml_relu(ctx_, direct_conv2d(x, block.conv1, nullptr));
                ggml_tensor* s = block.has_shortcut ? direct_conv2d(x, block.shortcut, nullptr) : x;
                x = ggml_relu(ctx_, direct_conv2d(y, block.conv2, s));
            }
        }
        return ggml_relu(ctx_, direct_conv2d(x, weights_.head_conv2, nullptr));
    }

    // x [h, C, T] dense; residual (or null) [h_out, OC, T], added after the bias.
    ggml_tensor* direct_conv2d(ggml_tensor* x, const Weights::Conv2dWeights& conv, ggml_tensor* residual) {
        const std::int64_t k = conv.kernel_h;
        const std::int64_t p = conv.padding_h;
        const std::int64_t channels = x->ne[1];
        const std::int64_t rows_out = (x->ne[2] + 2 * p - k) / conv.stride_h + 1;
        // Zero rows above and below; zero frames after the input (those before it are the
        // kernel's own left padding).
        ggml_tensor* padded = p > 0 ? ggml_pad_ext(ctx_, x, 0, static_cast<int>(p), 0, 0, static_cast<int>(p),
                                                   static_cast<int>(p), 0, 0)
                                    : x;
        ggml_tensor* rows = overlapping_windows(padded, k * channels, rows_out, conv.stride_h * channels);
        ggml_cpu_conv_1d_direct_extras extras{};
        extras.residual = residual;
        return ggml_cpu_conv_1d_direct_ext(ctx_, conv.direct_weight.tensor, rows,
                                           conv.has_bias ? conv.bias.tensor : nullptr, 1, static_cast<int>(p),
                                           &extras);
    }

    // [T, count, windows] over x [T, rows]: window w is rows [w·step, w·step + count). ggml's views
    // check a dense extent, which windows that overlap (step < count) exceed, so the view is made
    // as one window and given its window count after; what it reads stays inside x.
    ggml_tensor* overlapping_windows(ggml_tensor* x, std::int64_t count, std::int64_t windows, std::int64_t step) {
        const std::int64_t rows = x->ne[1] * x->ne[2];
        if ((windows - 1) * step + count > rows) throw std::runtime_error("CAMPPlus convolution window out of range");
        ggml_tensor* view = ggml_view_3d(ctx_, x, x->ne[0], count, 1, x->nb[1], count * x->nb[1], 0);
        view->ne[2] = windows;
        view->nb[2] = static_cast<std::size_t>(step) * x->nb[1];
        view->nb[3] = static_cast<std::size_t>(windows) * view->nb[2];
        return view;
    }

    // The kernel-5, stride-2, padding-2 TDNN convolution on the direct head's output [h, 32, T]:
    // the frames (zero-padded to an even count plus two) split into their even and odd phases,
    // then the stride-1 convolution of tdnn_phase_weight with one frame of left padding.
    ggml_tensor* direct_tdnn(ggml_tensor* x, std::int64_t frames) {
        const std::int64_t half = (frames + 1) / 2;
        const std::int64_t channels = x->ne[1] * x->ne[2];
        x = ggml_pad(ctx_, x, static_cast<int>(2 * half + 2 - frames), 0, 0, 0);
        x = ggml_cont(ctx_, ggml_permute(ctx_, ggml_reshape_3d(ctx_, x, 2, half + 1, channels), 1, 0, 2, 3));
        x = ggml_reshape_3d(ctx_, x, half + 1, 2 * channels, 1);
        const Weights::Conv1dWeights& tdnn = weights_.tdnn;
        return ggml_cpu_conv_1d_direct(ctx_, weights_.tdnn_phase_weight.tensor, x,
                                       tdnn.has_bias ? tdnn.bias.tensor : nullptr, 1, 1);
    }

    ggml_tensor* conv2d(ggml_tensor* x, const Weights::Conv2dWeights& conv) {
        ggml_tensor* y = ggml_conv_2d(ctx_, conv.weight.tensor, contiguous(x), static_cast<int>(conv.stride_w),
                                      static_cast<int>(conv.stride_h), static_cast<int>(conv.padding_w),
                                      static_cast<int>(conv.padding_h), 1, 1);
        if (conv.has_bias) y = ggml_add(ctx_, y, ggml_reshape_4d(ctx_, conv.bias.tensor, 1, 1, conv.out_channels, 1));
        return y;
    }

    ggml_tensor* residual(ggml_tensor* x, const Weights::BasicResBlockWeights& block) {
        ggml_tensor* y = ggml_relu(ctx_, conv2d(x, block.conv1));
        y = conv2d(y, block.conv2);
        ggml_tensor* s = block.has_shortcut ? conv2d(x, block.shortcut) : x;
        return ggml_relu(ctx_, ggml_add(ctx_, y, s));
    }

    // x [1, C, L]. Pointwise convolutions run as one matrix product over time; the wider ones
    // through im2col in the weight's type (f32), as the reference computes them in float.
    ggml_tensor* conv1d(ggml_tensor* x, const Weights::Conv1dWeights& conv) {
        ggml_tensor* y = nullptr;
        if (direct_ && conv.stride == 1 && conv.weight.tensor->type == GGML_TYPE_F32) {
            return direct_conv1d(x, conv);
        }
        if (conv.pointwise()) {
            const std::int64_t length = x->ne[0];
            ggml_tensor* w = ggml_reshape_2d(ctx_, conv.weight.tensor, conv.in_channels, conv.out_channels);
            ggml_tensor* xt = ggml_reshape_2d(ctx_, contiguous(ggml_permute(ctx_, x, 1, 0, 2, 3)), x->ne[1], length);
            y = ggml_mul_mat(ctx_, w, xt);  // [L, out]
            if (conv.has_bias) y = ggml_add(ctx_, y, ggml_reshape_2d(ctx_, conv.bias.tensor, conv.out_channels, 1));
            y = ggml_reshape_3d(ctx_, y, conv.out_channels, length, 1);
            return ggml_cont(ctx_, ggml_permute(ctx_, y, 1, 0, 2, 3));
        }
        y = conv_1d_kernel_typed(ctx_, conv.weight.tensor, contiguous(x), static_cast<int>(conv.stride),
                                 static_cast<int>(conv.padding), static_cast<int>(conv.dilation));
        if (conv.has_bias) y = ggml_add(ctx_, y, ggml_reshape_3d(ctx_, conv.bias.tensor, 1, conv.out_channels, 1));
        return y;
    }

    // Stride 1 with the padding on both sides: the kernel pads the left side itself, the
    // right side is zero frames after the input.
    ggml_tensor* direct_conv1d(ggml_tensor* x, const Weights::Conv1dWeights& conv) {
        ggml_tensor* w = ggml_reshape_3d(ctx_, conv.weight.tensor, conv.kernel_size, conv.in_channels, conv.out_channels);
        x = contiguous(x);
        if (conv.padding > 0) x = ggml_pad(ctx_, x, static_cast<int>(conv.padding), 0, 0, 0);
        return ggml_cpu_conv_1d_direct(ctx_, w, x, conv.has_bias ? conv.bias.tensor : nullptr,
                                       static_cast<int>(conv.dilation), static_cast<int>(conv.padding));
    }

    ggml_tensor* batch_norm(ggml_tensor* x, const Weights::BatchNorm1dWeights& bn) {
        return ggml_add(ctx_, ggml_mul(ctx_, x, bn.scale.tensor), bn.shift.tensor);
    }

    // The layer's new channels; the caller joins them to its input.
    ggml_tensor* dense_layer(ggml_tensor* x, const Weights::CAMDenseTDNNLayerWeights& layer, std::int64_t length) {
        ggml_tensor* a = ggml_relu(ctx_, batch_norm(x, layer.nonlinear1));
        a = conv1d(a, layer.linear1);
        a = merged_ ? ggml_relu(ctx_, a) : ggml_relu(ctx_, batch_norm(a, layer.nonlinear2));
        ggml_tensor* local = conv1d(a, layer.cam_linear_local);
        ggml_tensor* context =
            direct_ ? ggml_cpu_segment_context(ctx_, contiguous(a), static_cast<int>(kSegmentFrames),
                                               weights_.config.zero_padded_segments)
                    : ggml_add(ctx_, segment_pooling(a, length), ggml_mean(ctx_, a));
        ggml_tensor* h = ggml_relu(ctx_, conv1d(context, layer.cam_linear1));
        ggml_tensor* m = ggml_sigmoid(ctx_, conv1d(h, layer.cam_linear2));
        return ggml_mul(ctx_, local, m);
    }

    // The block's layers write their outputs side by side into one tensor of the block's final
    // width instead of joining ever wider copies: each layer reads the channels written so far.
    ggml_tensor* direct_block(ggml_tensor* x, const Weights::CAMDenseTDNNBlockWeights& block, std::int64_t length) {
        const std::int64_t channels = x->ne[1];
        const auto growth = static_cast<std::int64_t>(block.layers.size()) * CampplusArchitecture::growth;
        ggml_tensor* joined = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, length, channels + growth, 1);
        joined = ggml_set_inplace(ctx_, joined, contiguous(x), joined->nb[1], joined->nb[2], joined->nb[3], 0);
        std::int64_t written = channels;
        for (const Weights::CAMDenseTDNNLayerWeights& layer : block.layers) {
            ggml_tensor* input = ggml_view_3d(ctx_, joined, length, written, 1, joined->nb[1], joined->nb[2], 0);
            ggml_tensor* y = dense_layer(input, layer, length);
            joined = ggml_set_inplace(ctx_, joined, y, joined->nb[1], joined->nb[2], joined->nb[3],
                                      static_cast<std::size_t>(written) * joined->nb[1]);
            written += y->ne[1];
        }
        return joined;
    }

    // Every frame receives the value of its 100-frame segment.
    ggml_tensor* segment_pooling(ggml_tensor* a, std::int64_t length) {
        const std::int64_t channels = a->ne[1];
        const std::int64_t segments = (length + kSegmentFrames - 1) / kSegmentFrames;
        if (weights_.config.zero_padded_segments) {
            const core::TensorValue value = core::wrap_tensor(a, core::TensorShape::from_dims({1, channels, length}),
                                                              GGML_TYPE_F32);
            ggml_tensor* pooled = nullptr;
            for (std::int64_t k = 0; k < segments; ++k) {
                const std::int64_t len = std::min(length - kSegmentFrames * k, kSegmentFrames);
                ggml_tensor* slice =
                    contiguous(SliceModule({2, kSegmentFrames * k, len}).build(build_, value).tensor);
                ggml_tensor* mean = ggml_mean(ctx_, slice);
                if (len < kSegmentFrames) {
                    mean = ggml_scale(ctx_, mean, static_cast<float>(len) / 100.0f);
                }
                ggml_tensor* piece = ggml_repeat(ctx_, mean, slice);
                pooled = pooled == nullptr ? piece : ggml_concat(ctx_, pooled, piece, 0);
            }
            return pooled;
        }
        ggml_tensor* x = ggml_reshape_4d(ctx_, contiguous(a), length, 1, channels, 1);
        if (segments * kSegmentFrames != length) {
            x = ggml_pad(ctx_, x, static_cast<int>(segments * kSegmentFrames - length), 0, 0, 0);
        }
        x = ggml_pool_2d(ctx_, x, GGML_OP_POOL_AVG, static_cast<int>(kSegmentFrames), 1,
                         static_cast<int>(kSegmentFrames), 1, 0.0f, 0.0f);  // [1, C, 1, n]: sums / 100
        std::vector<float> factors(static_cast<std::size_t>(segments));
        for (std::int64_t k = 0; k < segments; ++k) {
            const std::int64_t len = std::min(length - kSegmentFrames * k, kSegmentFrames);
            factors[static_cast<std::size_t>(k)] = 100.0f / static_cast<float>(len);
        }
        const core::TensorValue scale =
            constant(core::TensorShape::from_dims({1, 1, 1, segments}), std::move(factors));
        x = ggml_mul(ctx_, x, scale.tensor);
        x = ggml_interpolate(ctx_, x, segments * kSegmentFrames, 1, channels, 1, GGML_SCALE_MODE_NEAREST);
        if (segments * kSegmentFrames != length) {
            x = ggml_view_4d(ctx_, x, length, 1, channels, 1, x->nb[1], x->nb[2], x->nb[3], 0);
        }
        return ggml_reshape_3d(ctx_, ggml_cont(ctx_, x), length, channels, 1);
    }

    // Mean and standard deviation over time, concatenated: [1, 1024, 1].
    ggml_tensor* statistics(ggml_tensor* x, std::int64_t frames, std::int64_t length) {
        ggml_tensor* mean = ggml_mean(ctx_, x);
        ggml_tensor* var = ggml_mean(ctx_, ggml_sqr(ctx_, ggml_sub(ctx_, x, mean)));
        if (frames >= 3) {
            const core::TensorValue correction = constant(
                core::TensorShape::from_dims({1, 1, 1}), {static_cast<float>(length) / static_cast<float>(length - 1)});
            var = ggml_mul(ctx_, var, correction.tensor);
        }
        const float floor = weights_.config.stats_variance_floor;
        if (floor > 0.0f) var = ggml_clamp(ctx_, var, floor, std::numeric_limits<float>::infinity());
        return ggml_concat(ctx_, mean, ggml_sqrt(ctx_, var), 1);
    }

    // Written once after allocation. The graph allocator hands a leaf's memory to later nodes
    // after its last use (inputs included) but never an output's, so the constant is marked as
    // one: a reused graph would otherwise read values overwritten by its previous run.
    core::TensorValue constant(const core::TensorShape& shape, std::vector<float> values) {
        core::TensorValue value = constants_.make_f32_tensor(build_, shape, std::move(values));
        ggml_set_output(value.tensor);
        return value;
    }

    core::ModuleBuildContext& build_;
    ggml_context* ctx_;
    const Weights& weights_;
    core::DeferredTensorWriter& constants_;
    bool merged_;
    bool direct_;  // the CPU back end: convolutions on its direct kernels
};

// `allocator`, when given, is a previous graph's: its buffer is kept when large enough, so a new
// frame count does not fault in fresh pages for every activation.
std::shared_ptr<CampplusBackendRunner> build_runner(const Weights& weights, std::int64_t frames,
                                                    ggml_gallocr_ptr allocator) {
    auto runner = std::make_shared<CampplusBackendRunner>();
    runner->context = weights.context.get();
    runner->ggml.reset(ggml_init({kGraphContextBytes, nullptr, true}));
    if (!runner->ggml) throw std::runtime_error("failed to initialize ggml context for CAMPPlus graph");
    core::ModuleBuildContext build;
    build.ggml = runner->ggml.get();
    build.label = "framework.campplus";
    runner->input =
        core::make_tensor(build, GGML_TYPE_F32, core::TensorShape::from_dims({1, 1, weights.config.feature_dim, frames}));
    ggml_set_input(runner->input.tensor);
    GraphBuilder builder(build, weights, runner->constants);
    ggml_tensor* out = builder.encode(runner->input.tensor, frames);
    ggml_set_output(out);
    runner->output =
        core::wrap_tensor(out, core::TensorShape::from_dims({1, weights.config.embedding_size, 1}), GGML_TYPE_F32);
    runner->graph = ggml_new_graph_custom(build.ggml, kGraphNodes, false);
    ggml_build_forward_expand(runner->graph, out);
    runner->allocator = allocator ? std::move(allocator)
                                  : ggml_gallocr_ptr(ggml_gallocr_new(
                                        ggml_backend_get_default_buffer_type(weights.context->backend())));
    if (!runner->allocator || !ggml_gallocr_reserve(runner->allocator.get(), runner->graph) ||
        !ggml_gallocr_alloc_graph(runner->allocator.get(), runner->graph)) {
        runner->graph = nullptr;
        throw std::runtime_error("failed to allocate backend tensors for CAMPPlus graph");
    }
    runner->constants.flush();
    return runner;
}

}  // namespace

CampplusEncoderComponent::CampplusEncoderComponent(std::shared_ptr<const CampplusEncoderWeights> weights,
                                                   core::BackendConfig backend)
    : weights_(std::move(weights)), backend_config_(std::move(backend)) {
    if (!weights_) throw std::runtime_error("CAMPPlus component requires weights");
    state_ = std::make_shared<State>();
}

CampplusEncoderComponent::CampplusEncoderComponent(CampplusEncoderComponent&& other) noexcept
    : weights_(std::move(other.weights_)), backend_config_(std::move(other.backend_config_)),
      state_(std::move(other.state_)) {}

CampplusEncoderComponent& CampplusEncoderComponent::operator=(CampplusEncoderComponent&& other) noexcept {
    weights_ = std::move(other.weights_);
    backend_config_ = std::move(other.backend_config_);
    state_ = std::move(other.state_);
    return *this;
}

CampplusEncoderComponent::~CampplusEncoderComponent() = default;

CampplusEncoderComponent CampplusEncoderComponent::load_from_safetensors(const std::filesystem::path& path,
                                                                         core::BackendConfig backend,
                                                                         CampplusEncoderConfig config) {
    return load_from_tensor_source(assets::open_tensor_source(path), std::move(backend), std::move(config));
}

CampplusEncoderComponent CampplusEncoderComponent::load_from_tensor_source(
    std::shared_ptr<const assets::TensorSource> source, core::BackendConfig backend, CampplusEncoderConfig config) {
    auto weights = load_campplus_encoder_weights(source, backend, config);
    return CampplusEncoderComponent(std::move(weights), std::move(backend));
}

std::int64_t CampplusEncoderComponent::runtime_graph_builds() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->graph_builds;
}

CampplusEmbedding CampplusEncoderComponent::embed_from_features(const std::vector<float>& features,
                                                                std::int64_t frames, std::int64_t bins) const {
    if (!weights_ || !state_) throw std::runtime_error("CAMPPlus component is not initialized");
    const CampplusEncoderConfig& config = weights_->config;
    if (bins != config.feature_dim) throw std::runtime_error("CAMPPlus feature dimension mismatch");
    if (frames < 1 || features.size() / static_cast<std::size_t>(bins) < static_cast<std::size_t>(frames) ||
        features.size() != static_cast<std::size_t>(frames * bins)) {
        throw std::runtime_error("CAMPPlus feature shape mismatch");
    }
    if (!same_backend(weights_->context->config(), backend_config_)) {
        throw std::runtime_error("CAMPPlus backend does not match uploaded weight backend");
    }

    std::vector<float> transposed(features.size());
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t f = 0; f < bins; ++f) transposed[f * frames + t] = features[t * bins + f];
    }

    std::shared_ptr<CampplusBackendRunner> runner;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->runner && state_->runner_weights == weights_.get() && state_->runner_frames == frames &&
            same_backend(state_->runner_backend, backend_config_)) {
            runner = state_->runner;
        } else {
            // A cached graph that no computation holds gives its allocator to the new one; it
            // is dropped first, so a failed build leaves no graph without its memory.
            ggml_gallocr_ptr reused;
            if (state_->runner && state_->runner.use_count() == 1 && state_->runner_weights == weights_.get()) {
                reused = std::move(state_->runner->allocator);
                state_->runner.reset();
                state_->runner_weights = nullptr;
                state_->runner_frames = 0;
            }
            runner = build_runner(*weights_, frames, std::move(reused));
            state_->runner = runner;
            state_->runner_weights = weights_.get();
            state_->runner_frames = frames;
            state_->runner_backend = backend_config_;
            ++state_->graph_builds;
        }
    }

    std::lock_guard lock(runner->mutex);
    core::write_tensor_f32(runner->input, transposed);
    std::vector<float> values;
    {
        std::lock_guard compute(weights_->compute_mutex);
        if (core::compute_backend_graph(weights_->context->backend(), runner->graph, nullptr) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("ggml_backend_graph_compute failed for CAMPPlus graph");
        }
    }
    values = core::read_tensor_f32(runner->output.tensor);
    values.resize(static_cast<std::size_t>(config.embedding_size));
    CampplusEmbedding embedding;
    embedding.values = std::move(values);
    embedding.dim = config.embedding_size;
    return embedding;
}

void CampplusEncoderComponent::release_runtime_graph() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->runner.reset();
    state_->runner_weights = nullptr;
    state_->runner_frames = 0;
    state_->runner_backend = core::BackendConfig{core::BackendType::cpu, 0, 1, ""};
}

}  // namespace engine::modules
