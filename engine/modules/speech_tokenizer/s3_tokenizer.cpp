/*
 * Turns mono audio into integer speech codes. The samples become a normalised log-mel spectrogram,
 * a transformer graph maps that to a short row of projections per token, and the row is rounded
 * and packed into one number. Graphs are fixed to one frame count, so a session cache keeps the
 * latest runner and rebuilds it when the weights, length or back end differ. The component loads
 * and uploads the weights first, then hands its cache to each run; releasing the cache swaps in an
 * empty one while runs in progress finish on the old. Execution contexts are held by plain pointer
 * and must outlive the weights and runners.
 */
#include "engine/modules/speech_tokenizer/s3_tokenizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/audio/mel_filterbank.h"
#include "engine/audio/soxr_resampler.h"
#include "engine/audio/stft.h"
#include "engine/core/backend_graph.h"
#include "engine/core/cuda_backend_calls.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/attention/rope_modules.h"
#include "engine/modules/attention/scaled_dot_product_attention_module.h"
#include "engine/modules/binding/weight_binders.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/speech_tokenizer/s3_runner_cache.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"

namespace engine::modules {

// One prepared encoder graph for one input length. Freed in the order back-end graph
// resources, allocator, context.
struct S3TokenizerBackendRunner {
    // Tokens per run, after both strided convolutions.
    std::int64_t output_frames = 0;
    S3TokenizerConfig config;
    // Not owned; the destructor still needs its back end.
    const core::ExecutionContext* context = nullptr;
    core::GgmlContextPtr ggml;
    ggml_gallocr_ptr allocator;
    // Lives in the memory of `ggml`, so it has no free of its own. Null means there are no
    // back-end graph resources to release.
    ggml_cgraph* graph = nullptr;
    core::TensorValue input;  // [1, n_mels, frames]
    core::TensorValue cos;    // [1, output_frames, heads, head_dim / 2]
    core::TensorValue sin;
    core::TensorValue output;  // [1, output_frames, quantizer_dim]
    // Held from writing the input to reading the output, so two runs on one runner cannot mix
    // their mels. It is taken before the weights' compute mutex.
    std::mutex mutex;

    S3TokenizerBackendRunner() = default;
    // Copying is ruled out because the destructor releases resources tied to this one graph.
    S3TokenizerBackendRunner(const S3TokenizerBackendRunner&) = delete;
    S3TokenizerBackendRunner& operator=(const S3TokenizerBackendRunner&) = delete;
    ~S3TokenizerBackendRunner() {
        if (context != nullptr && graph != nullptr) {
            // Must come first: the graph and its tensors have to exist still, and the context
            // reset below frees the memory they are described in.
            core::release_backend_graph_resources(context->backend(), graph, false);
        }
        allocator.reset();
        ggml.reset();
    }
};

// Completes the nested type behind the cache's `record_` pointer, binding the shared one-graph
// cache to this runner and these weights.
struct S3TokenizerInferenceSessionCache::Record
    : modules::S3RunnerCacheRecord<S3TokenizerBackendRunner, S3TokenizerWeights> {};

namespace {

constexpr std::size_t kGraphContextBytes = 536870912;  // descriptors only
constexpr std::size_t kGraphNodes = 65536;
constexpr std::int64_t kSampleRate = 16000;
// 10 ms at 16 kHz, so one second gives 100 mel frames; the 400-sample transform spans 25 ms.
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kFft = 400;

core::TensorShape shape(std::int64_t a, std::int64_t b, std::int64_t c) { return core::TensorShape::from_dims({a, b, c}); }

// Refuses what would make a graph view read outside its tensor: a ggml assert ends the process.
void check_config(const S3TokenizerConfig& c) {
    // head_dim must be even because the rotary tables hold head_dim / 2 angles. The heads must
    // fill hidden_size exactly, as 20 heads of 64 fill 1280, for the query, key and value views to
    // cover a product row without overlap.
    if (c.n_mels < 1 || c.hidden_size < 1 || c.num_heads < 1 || c.head_dim < 2 || c.head_dim % 2 != 0 ||
        c.num_heads * c.head_dim != c.hidden_size || c.conv_stride < 1 || c.conv_padding < 0 ||
        c.conv_kernel_size < 1 || c.fsmn_kernel_size < 1 || c.fsmn_padding < 0 || c.quantizer_dim < 1) {
        throw std::runtime_error("S3 tokenizer configuration has inconsistent dimensions");
    }
}

// Reads one transformer block. The three attention projections are joined into one matrix of 3·h
// outputs, so the graph needs a single product and takes views of its thirds; the order query,
// key, value here must match the view offsets in build_runner.
S3TokenizerWeights::BlockWeights load_block(core::BackendWeightStore& store, const assets::TensorSource& source,
                                            const S3TokenizerConfig& config, const std::string& name) {
    const std::int64_t h = config.hidden_size;
    S3TokenizerWeights::BlockWeights block;
    block.attn_ln = binding::norm_from_source(store, source, name + ".attn_ln", h);
    std::vector<float> weight;
    weight.reserve(static_cast<std::size_t>(3 * h * h));
    for (const char* part : {".attn.query.weight", ".attn.key.weight", ".attn.value.weight"}) {
        const std::vector<float> values = source.require_f32(name + part, std::vector<std::int64_t>{h, h});
        // Matrices are stored output row by output row, so appending stacks them: rows 0 to h − 1
        // are the query's, the next h the key's, the last h the value's.
        weight.insert(weight.end(), values.begin(), values.end());
    }
    // The key projection has no bias: its third of the fused bias stays zero.
    std::vector<float> bias = source.require_f32(name + ".attn.query.bias", std::vector<std::int64_t>{h});
    // With h = 4, entries 0–3 hold the query bias, 4–7 are filled with zeros here, and the value
    // bias appended below takes 8–11.
    bias.resize(static_cast<std::size_t>(2 * h), 0.0f);
    const std::vector<float> value_bias = source.require_f32(name + ".attn.value.bias", std::vector<std::int64_t>{h});
    bias.insert(bias.end(), value_bias.begin(), value_bias.end());
    block.qkv.weight =
        store.make_from_f32(core::TensorShape::from_dims({3 * h, h}), config.storage_type, std::move(weight));
    block.qkv.bias = store.make_f32(core::TensorShape::from_dims({3 * h}), std::move(bias));
    block.qkv.has_bias = true;
    block.attn_out = binding::linear_from_source(store, source, name + ".attn.out", config.storage_type, h, h, true);
    // The depthwise memory filter carries no bias, hence the final false.
    block.fsmn = binding::depthwise_conv1d_from_source(store, source, name + ".attn.fsmn_block", config.storage_type,
                                                       h, config.fsmn_kernel_size, false);
    block.mlp_ln = binding::norm_from_source(store, source, name + ".mlp_ln", h);
    // The feed-forward part widens to 4·h and narrows back to h; the GELU between the two layers
    // has no tensors to load.
    block.mlp_up = binding::linear_from_source(store, source, name + ".mlp.0", config.storage_type, 4 * h, h, true);
    block.mlp_down = binding::linear_from_source(store, source, name + ".mlp.2", config.storage_type, h, 4 * h, true);
    return block;
}

// `rank` says how many entries of `axes` count; with rank 3 the fourth is filler.
core::TensorValue transpose(core::ModuleBuildContext& build, const core::TensorValue& x,
                            std::array<std::int32_t, 4> axes, std::uint64_t rank) {
    return TransposeModule({axes, rank}).build(build, x);
}

// Builds the encoder graph for `frames` input frames into a new runner; throws with nothing
// left behind.
std::shared_ptr<S3TokenizerBackendRunner> build_runner(const S3TokenizerWeights& weights, std::int64_t frames) {
    const S3TokenizerConfig& c = weights.config;
    const std::int64_t h = c.hidden_size;
    const std::int64_t d = c.head_dim;
    const std::int64_t n = c.num_heads;
    auto runner = std::make_shared<S3TokenizerBackendRunner>();
    runner->config = c;
    runner->context = weights.context;
    // The last argument turns off data allocation: tensors made here are descriptors without
    // memory until the graph allocator places them, so nothing can be written to them before that.
    runner->ggml.reset(ggml_init({kGraphContextBytes, nullptr, true}));
    if (!runner->ggml) throw std::runtime_error("failed to initialize ggml context for S3 tokenizer");
    core::ModuleBuildContext build;
    build.ggml = runner->ggml.get();
    build.label = "s3_tokenizer";
    build.backend_type = weights.context->backend_type();

    runner->input = core::make_tensor(build, GGML_TYPE_F32, shape(1, c.n_mels, frames));
    // The allocator may reuse the mel's memory later in a run; that does no harm because the mel
    // is written again before each compute.
    ggml_set_input(runner->input.tensor);
    // Both convolutions share kernel, stride and padding and differ in their input channels alone.
    const auto conv_config = [&](std::int64_t in) {
        Conv1dConfig config;
        config.in_channels = in;
        config.out_channels = h;
        config.kernel_size = c.conv_kernel_size;
        config.stride = static_cast<std::int32_t>(c.conv_stride);
        config.padding = static_cast<std::int32_t>(c.conv_padding);
        config.dilation = 1;
        config.use_bias = true;
        return config;
    };
    const GeluModule gelu(GeluConfig{0});
    const Conv1dConfig conv1 = conv_config(c.n_mels);
    const Conv1dConfig conv2 = conv_config(h);
    // With kernel 3, stride 2 and padding 1, 100 mel frames become 50 here and 25 after the second
    // convolution.
    const std::int64_t after_conv1 = conv1d_output_frames(frames, conv1);
    // A first result below one is not passed on to the second calculation; it becomes 0, and the
    // check below refuses the input before any convolution is added to the graph.
    const std::int64_t output_frames = after_conv1 < 1 ? 0 : conv1d_output_frames(after_conv1, conv2);
    if (output_frames < 1) throw std::runtime_error("Tensor dimensions must be positive");
    runner->output_frames = output_frames;
    core::TensorValue x = gelu.build(build, Conv1dModule(conv1).build(build, runner->input, weights.conv1));
    x = gelu.build(build, Conv1dModule(conv2).build(build, x, weights.conv2));

    // The angles do not depend on the head, but the table repeats them per head to match the [1,
    // T', n, d] layout of the queries and keys.
    const core::TensorShape table = core::TensorShape::from_dims({1, output_frames, n, d / 2});
    runner->cos = core::make_tensor(build, GGML_TYPE_F32, table);
    runner->sin = core::make_tensor(build, GGML_TYPE_F32, table);
    // Written once per build: kept out of the allocator's reuse (which spares only outputs) so
    // that later runs of the graph still read them.
    ggml_set_output(runner->cos.tensor);
    ggml_set_output(runner->sin.tensor);
    // Time now comes before features, because the norms and linear layers work on the last axis.
    x = transpose(build, x, {0, 2, 1, 3}, 3);  // [1, T', H]

    // The modules below hold configuration only. Weights are passed at each build call, so one
    // instance serves all blocks.
    NormConfig norm;
    norm.hidden_size = h;
    norm.eps = 1e-5f;
    norm.use_weight = true;
    norm.use_bias = true;
    const LayerNormModule layer_norm(norm);
    const LinearModule qkv_linear({h, 3 * h, true});
    const LinearModule out_linear({h, h, true});
    const LinearModule up_linear({h, 4 * h, true});
    const LinearModule down_linear({4 * h, h, true});
    DepthwiseConv1dConfig fsmn_config;
    fsmn_config.channels = h;
    fsmn_config.kernel_size = c.fsmn_kernel_size;
    fsmn_config.padding = static_cast<std::int32_t>(c.fsmn_padding);
    const DepthwiseConv1dModule fsmn(fsmn_config);
    const SplitRoPEModule rope({d});
    const ScaledDotProductAttentionModule attention({d});
    const AddModule add;
    const core::TensorShape heads = core::TensorShape::from_dims({1, output_frames, n, d});

    for (const S3TokenizerWeights::BlockWeights& block : weights.blocks) {
        // Pre-norm block: the normalised copy feeds attention and memory, while the unnormalised x
        // carries the residual path.
        const core::TensorValue normed = layer_norm.build(build, x, block.attn_ln);
        // The views below address this product by byte offsets, so its layout must be one the back
        // end can address directly.
        const core::TensorValue qkv =
            core::ensure_backend_addressable_layout(build, qkv_linear.build(build, normed, block.qkv));
        // Byte stride from one frame's 3·h floats to the next.
        const std::size_t row = qkv.tensor->nb[1];
        const auto view = [&](std::int64_t offset) {
            // ggml lists dimensions innermost first: d values, n heads, then frames. Stepping by a
            // whole `row` per frame skips the other two thirds, so no data is copied. With h =
            // 1280, the value part starts 2560 floats, or 10240 bytes, into the row.
            ggml_tensor* v = ggml_view_4d(build.ggml, qkv.tensor, d, n, output_frames, 1, d * sizeof(float), row,
                                          row * static_cast<std::size_t>(output_frames),
                                          static_cast<std::size_t>(offset) * sizeof(float));
            return core::wrap_tensor(v, heads, GGML_TYPE_F32);
        };
        core::TensorValue q = view(0);
        core::TensorValue k = view(h);
        core::TensorValue v = view(2 * h);

        // FSMN memory over the value part of the same product.
        core::TensorValue memory = SliceModule({2, 2 * h, h}).build(build, qkv);
        // The depthwise filter runs along the last axis, so time is moved there and back again
        // afterwards.
        memory = transpose(build, memory, {0, 2, 1, 3}, 3);  // [1, H, T']
        // The filter's own input is added to its output, which requires the frame count to stay
        // T'. A kernel of 31 with padding 15 keeps it, since 2 · 15 = 31 − 1.
        memory = add.build(build, fsmn.build(build, memory, block.fsmn), memory);
        memory = transpose(build, memory, {0, 2, 1, 3}, 3);  // [1, T', H]

        // Positions enter through queries and keys alone; the values stay unrotated. Swapping the
        // middle axes gives [1, n, T', d], so attention runs over time within each head.
        q = transpose(build, rope.build(build, q, runner->cos, runner->sin), {0, 2, 1, 3}, 4);
        k = transpose(build, rope.build(build, k, runner->cos, runner->sin), {0, 2, 1, 3}, 4);
        v = transpose(build, v, {0, 2, 1, 3}, 4);
        core::TensorValue a = attention.build(build, q, k, v, std::nullopt, std::nullopt);
        // Joins the heads again, n · d = h. A reshape reinterprets memory in order, so the layout
        // is settled first.
        a = core::reshape_tensor(build, core::ensure_backend_addressable_layout(build, a), shape(1, output_frames, h));
        a = out_linear.build(build, a, block.attn_out);
        // The memory bypasses attn_out and joins the residual sum directly.
        x = add.build(build, add.build(build, x, a), memory);

        core::TensorValue mlp = layer_norm.build(build, x, block.mlp_ln);
        mlp = down_linear.build(build, gelu.build(build, up_linear.build(build, mlp, block.mlp_up)), block.mlp_down);
        x = add.build(build, x, mlp);
    }
    // The last block's output is projected without a further norm.
    runner->output = LinearModule({h, c.quantizer_dim, true}).build(build, x, weights.project_down);
    ggml_set_name(runner->output.tensor, "framework_s3tokenizer_quant_out");
    // Keeps the result's memory from being reused, so it can be read back after the compute.
    ggml_set_output(runner->output.tensor);
    runner->graph = ggml_new_graph_custom(build.ggml, kGraphNodes, false);
    // Walking back from the single output collects every node it depends on.
    ggml_build_forward_expand(runner->graph, runner->output.tensor);
    runner->allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(weights.context->backend())));
    // Reserving sizes the buffer for this graph; allocating then gives the tensors their addresses
    // in it.
    if (!runner->allocator || !ggml_gallocr_reserve(runner->allocator.get(), runner->graph) ||
        !ggml_gallocr_alloc_graph(runner->allocator.get(), runner->graph)) {
        // Tells the runner's destructor to skip the back-end release for a graph that never became
        // usable.
        runner->graph = nullptr;
        throw std::runtime_error("failed to allocate backend tensors for S3 tokenizer");
    }

    // The rotary tables can be filled only now that cos and sin have memory. They depend on the
    // output length and the head layout, not on the audio, so one write serves all later runs.
    const std::int64_t half = d / 2;
    std::vector<float> cos_values(static_cast<std::size_t>(output_frames * n * half));
    std::vector<float> sin_values(cos_values.size());
    std::vector<float> inverse(static_cast<std::size_t>(half));
    for (std::int64_t p = 0; p < half; ++p) {
        // Frequencies fall geometrically with p: for d = 64, p = 0 gives 1 and p = 16 gives 1 /
        // 10000^0.5 = 0.01.
        inverse[static_cast<std::size_t>(p)] =
            1.0f / std::pow(10000.0f, static_cast<float>(2 * p) / static_cast<float>(d));
    }
    for (std::int64_t t = 0; t < output_frames; ++t) {
        for (std::int64_t p = 0; p < half; ++p) {
            // The angle grows linearly with the token position t; position 0 gives cos 1 and sin
            // 0, so the first token is not rotated.
            const float theta = inverse[static_cast<std::size_t>(p)] * static_cast<float>(t);
            const float cv = std::cos(theta);
            const float sv = std::sin(theta);
            for (std::int64_t head = 0; head < n; ++head) {
                // Row-major index into [T', n, d / 2]: with n = 20 and half = 32, t = 1, head = 2,
                // p = 5 lands at (20 + 2) · 32 + 5 = 709.
                const std::size_t at = static_cast<std::size_t>((t * n + head) * half + p);
                cos_values[at] = cv;
                sin_values[at] = sv;
            }
        }
    }
    core::write_tensor_f32(runner->cos, cos_values);
    core::write_tensor_f32(runner->sin, sin_values);
    return runner;
}

// Digit k of a frame from tanh of its projection, rounded half to even.
std::int32_t digit(float projection, const S3TokenizerConfig& config) {
    // tanh bounds the value before scaling, and the offset moves the lowest level up to zero. With
    // scale 1 and offset 1, a projection of 0.4 gives 0.38, rounds to 0 and becomes digit 1, while
    // −2 gives −0.96 and becomes digit 0.
    return static_cast<std::int32_t>(std::nearbyint(std::tanh(projection) * config.quantizer_scale)) +
           config.quantizer_offset;
}

}  // namespace

// The special members are defined here, where Record is complete, as the owning pointer needs for
// destroying it.
S3TokenizerInferenceSessionCache::S3TokenizerInferenceSessionCache() : record_(std::make_unique<Record>()) {}
S3TokenizerInferenceSessionCache::~S3TokenizerInferenceSessionCache() = default;
// A moved-from cache has a null record: it reports zero builds and refuses to run.
S3TokenizerInferenceSessionCache::S3TokenizerInferenceSessionCache(S3TokenizerInferenceSessionCache&&) noexcept =
    default;
S3TokenizerInferenceSessionCache& S3TokenizerInferenceSessionCache::operator=(
    S3TokenizerInferenceSessionCache&&) noexcept = default;

std::int64_t S3TokenizerInferenceSessionCache::graph_builds() const {
    if (!record_) return 0;
    // Builds are counted under this same mutex, so the call waits while another thread is building
    // a graph.
    std::lock_guard lock(record_->mutex);
    return record_->builds;
}

// Returns quantizer_dim values per token, token after token. The cache lock covers the lookup or
// build only; computing happens under the runner's and the weights' own mutexes.
std::vector<float> S3TokenizerInferenceSessionCache::run_projection(const S3TokenizerWeights& weights,
                                                                    const std::vector<float>& mel,
                                                                    std::int64_t frames,
                                                                    const core::BackendConfig& config) {
    if (!record_) throw std::runtime_error("S3 tokenizer cache was moved from");
    // The input shape is checked here so that a refused run leaves the cache as it was.
    const core::TensorShape input_shape = shape(1, weights.config.n_mels, frames);
    // For 128 mel bands and 100 frames the vector must hold exactly 12800 values.
    if (mel.size() != static_cast<std::size_t>(input_shape.num_elements())) {
        throw std::runtime_error("S3 tokenizer mel value count does not match its frame count");
    }
    // A build that throws keeps the previous runner.
    const std::shared_ptr<S3TokenizerBackendRunner> runner = record_->get(weights, frames, config, build_runner);
    return modules::compute_s3_runner(*runner, weights, mel);
}

S3TokenizerCodes S3TokenizerInferenceSessionCache::run_backend(const S3TokenizerWeights& weights,
                                                               const std::vector<float>& mel, std::int64_t frames,
                                                               const core::BackendConfig& config) {
    const std::vector<float> projections = run_projection(weights, mel, frames, config);
    S3TokenizerCodes result;
    // The token count comes from the output, not from the mel length: 200 values at quantizer_dim
    // 8 are 25 tokens.
    result.frames = static_cast<std::int64_t>(projections.size()) / weights.config.quantizer_dim;
    result.codes = quantize_s3tokenizer_projections(projections, result.frames, weights.config);
    return result;
}

// Packs each row of digits into one number in base quantizer_base, first digit least significant.
// In base 3 the digits 2, 0, 1 give 2 + 0 · 3 + 1 · 9 = 11.
std::vector<std::uint32_t> quantize_s3tokenizer_projections(const std::vector<float>& projections,
                                                            std::int64_t frames, const S3TokenizerConfig& config) {
    const std::int64_t dim = config.quantizer_dim;
    // Surplus projections are ignored. With a dimension of zero there are no digits to read and
    // each code stays 0.
    if (dim > 0 && projections.size() < static_cast<std::size_t>(frames * dim)) {
        throw std::runtime_error("S3 tokenizer projection count does not match its frame count");
    }
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 0u);
    for (std::int64_t i = 0; i < frames; ++i) {
        std::uint32_t code = 0;
        std::uint32_t power = 1;
        for (std::int64_t k = 0; k < dim; ++k) {
            const float y = projections[static_cast<std::size_t>(i * dim + k)];
            code += static_cast<std::uint32_t>(digit(y, config)) * power;
            // Unsigned arithmetic wraps, so codes stay distinct only while base^dim fits in 32
            // bits; base 3 with 8 digits needs just 6561 values.
            power *= static_cast<std::uint32_t>(config.quantizer_base);
        }
        codes[static_cast<std::size_t>(i)] = code;
    }
    return codes;
}

// Returns the values band by band, [n_mels][frames]. A max_tokens that is absent or below 1 means
// no limit.
S3TokenizerLogMel compute_s3tokenizer_log_mel(const runtime::AudioBuffer& audio, std::int64_t n_mels,
                                              std::optional<std::int64_t> max_tokens) {
    if (audio.channels != 1) throw std::runtime_error("S3 tokenizer log-mel expects mono audio");
    std::vector<float> resampled;
    // Points at the caller's samples when the rate already fits, which avoids a copy; otherwise it
    // is redirected to `resampled`, which lives as long.
    const std::vector<float>* samples = &audio.samples;
    if (audio.sample_rate != kSampleRate) {
        audio::SoxrResampleOptions options;
        options.spec_mode = audio::SoxrSpecMode::library_defaults;
        options.output_length = audio::SoxrOutputLength::as_produced;
        options.extra_output_capacity = 256;
        options.require_full_input = false;
        options.require_output = true;
        options.caller = "S3 tokenizer log-mel";
        options.fallback = "linear resampling";
        resampled = audio::resample_mono_soxr_or_linear(audio.samples, audio.sample_rate, kSampleRate, options);
        samples = &resampled;
    }
    const std::int64_t count = static_cast<std::int64_t>(samples->size());
    S3TokenizerLogMel mel;
    // Whole hops only: 16000 samples give 100 frames. A centred transform yields one more, which
    // the loops below leave out.
    mel.frames = count / kHop;
    mel.values.assign(static_cast<std::size_t>(n_mels * mel.frames), 0.0f);
    // Shorter audio has zero frames and returns empty values, so the transform and the peak search
    // are skipped.
    if (count >= kHop) {
        audio::MelFilterbankConfig bank_config;
        bank_config.sample_rate = kSampleRate;
        bank_config.n_fft = kFft;
        bank_config.n_mels = n_mels;
        bank_config.f_min = 0.0f;
        bank_config.f_max = 8000.0f;
        bank_config.slaney_norm = true;
        const audio::AudioTensor bank = audio::MelFilterbank().build(bank_config);
        audio::STFTConfig stft;
        stft.n_fft = kFft;
        stft.hop_length = kHop;
        stft.win_length = kFft;
        stft.center = true;
        stft.pad_mode = audio::STFTPadMode::reflect;
        audio::STFTConfig window_config = stft;
        window_config.window = audio::STFTWindowKind::hann_periodic;
        const std::vector<float>& window = audio::get_cached_stft_window(window_config);
        const audio::AudioTensor magnitude = audio::STFT().compute_magnitude(*samples, window, 1, count, stft, 0);
        const std::int64_t bins = magnitude.shape.at(1);
        const std::int64_t stft_frames = magnitude.shape.at(2);
        const std::int64_t frames = mel.frames;
        // Stored frame by frame, unlike the magnitudes, so the filter sum below reads consecutive
        // memory.
        std::vector<float> power(static_cast<std::size_t>(bins * frames));
        for (std::int64_t k = 0; k < bins; ++k) {
            for (std::int64_t t = 0; t < frames; ++t) {
                // The stride is the transform's own frame count, including the column that is
                // dropped; using `frames` here would shear the spectrogram.
                const float m = magnitude.data[static_cast<std::size_t>(k * stft_frames + t)];
                power[static_cast<std::size_t>(t * bins + k)] = m * m;
            }
        }
        // One peak for the whole clip, over all bands and frames, so it is complete only after
        // these loops.
        float peak = -std::numeric_limits<float>::infinity();
        for (std::int64_t j = 0; j < n_mels; ++j) {
            const float* filter = bank.data.data() + j * bins;
            for (std::int64_t t = 0; t < frames; ++t) {
                const float* p = power.data() + t * bins;
                float e = 0.0f;
                // The fused form rounds once per term; splitting it into a product and a sum can
                // change the last bits.
                for (std::int64_t k = 0; k < bins; ++k) e = std::fma(filter[k], p[k], e);
                // The floor turns silence into −10 instead of minus infinity.
                const float value = std::log10(std::max(e, 1e-10f));
                mel.values[static_cast<std::size_t>(j * frames + t)] = value;
                peak = std::max(peak, value);
            }
        }
        // Limits the range to 8 decades below the peak, then shifts and scales. With a peak of 0,
        // the loudest value becomes (0 + 4) / 4 = 1 and anything at or below −8 becomes −1.
        for (float& value : mel.values) value = (std::max(value, peak - 8.0f) + 4.0f) * 0.25f;
    }
    // v < ⌈T / 4⌉ is 4·v < T without the product's overflow.
    if (max_tokens && *max_tokens >= 1 && *max_tokens < (mel.frames + 3) / 4) {
        // Four mel frames make one token: 1000 frames with a limit of 100 keep 400. Cutting after
        // normalisation means the peak still comes from the full clip, so the limit does not alter
        // the values that remain.
        const std::int64_t kept = 4 * *max_tokens;
        std::vector<float> cut(static_cast<std::size_t>(n_mels * kept));
        for (std::int64_t j = 0; j < n_mels; ++j) {
            // Shortening changes the row stride, so the bands are copied one at a time.
            std::copy_n(mel.values.begin() + j * mel.frames, kept, cut.begin() + j * kept);
        }
        mel.values = std::move(cut);
        mel.frames = kept;
    }
    return mel;
}

// Runs the whole path from audio to codes. `config` must name the back end the weights were
// uploaded to, otherwise the cache lookup throws.
S3TokenizerCodes compute_s3tokenizer_v2_codes(const S3TokenizerWeights& weights, const runtime::AudioBuffer& audio,
                                              std::optional<std::int64_t> max_tokens,
                                              S3TokenizerInferenceSessionCache* cache, core::BackendConfig config) {
    const S3TokenizerLogMel mel = compute_s3tokenizer_log_mel(audio, weights.config.n_mels, max_tokens);
    if (cache != nullptr) return cache->run_backend(weights, mel.values, mel.frames, config);
    // Without a caller's cache the graph is built for this one run and freed on return.
    S3TokenizerInferenceSessionCache once;
    return once.run_backend(weights, mel.values, mel.frames, config);
}

// Keeps only the address of the context, which must outlive the component. No state is made here,
// so a component built this way tokenizes without a lasting cache.
S3TokenizerComponent::S3TokenizerComponent(std::shared_ptr<const S3TokenizerWeights> weights,
                                           const core::ExecutionContext& context)
    : weights_(std::move(weights)), context_(&context) {}

S3TokenizerComponent S3TokenizerComponent::load_from_source(std::shared_ptr<const assets::TensorSource> source,
                                                            const core::ExecutionContext& context,
                                                            S3TokenizerConfig config) {
    if (!source) throw std::runtime_error("S3 tokenizer requires tensor source");
    // Runs before any tensor is read, since the dimensions below are used for shapes and sizes.
    check_config(config);
    auto weights = std::make_shared<S3TokenizerWeights>();
    weights->config = config;
    weights->context = &context;
    weights->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                                "framework.s3_tokenizer.weights",
                                                                config.weight_context_bytes);
    core::BackendWeightStore& store = *weights->store;
    const std::string encoder = config.prefix + ".encoder";
    const std::int64_t h = config.hidden_size;
    weights->conv1 = binding::conv1d_from_source(store, *source, encoder + ".conv1", config.storage_type, h,
                                                 config.n_mels, config.conv_kernel_size, true);
    weights->conv2 = binding::conv1d_from_source(store, *source, encoder + ".conv2", config.storage_type, h, h,
                                                 config.conv_kernel_size, true);
    // The depth is taken from the source by probing names upward from 0 and stops at the first
    // gap: with blocks 0 to 5 present, the count is 6.
    std::int64_t count = 0;
    while (source->has_tensor(encoder + ".blocks." + std::to_string(count) + ".attn_ln.weight")) ++count;
    if (count == 0) throw std::runtime_error("S3 tokenizer has no encoder blocks");
    for (std::int64_t i = 0; i < count; ++i) {
        weights->blocks.push_back(load_block(store, *source, config, encoder + ".blocks." + std::to_string(i)));
    }
    weights->project_down = binding::linear_from_source(store, *source, config.prefix + ".quantizer._codebook.project_down",
                                                        config.storage_type, config.quantizer_dim, h, true);
    // Must follow the last tensor added: it moves the collected weights to the back end, and
    // graphs can use them only after that.
    store.upload();
    S3TokenizerComponent component(std::move(weights), context);
    // The state sits behind a pointer, which lets the const methods below replace the cache.
    component.state_ = std::make_shared<State>();
    component.state_->cache = std::make_shared<S3TokenizerInferenceSessionCache>();
    return component;
}

// Returns the caller's own reference, taken under the lock, or null for a component without state.
std::shared_ptr<S3TokenizerInferenceSessionCache> S3TokenizerComponent::cache() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->cache;
}

S3TokenizerCodes S3TokenizerComponent::tokenize(const runtime::AudioBuffer& audio,
                                                std::optional<std::int64_t> max_tokens) const {
    // The cache is held for the whole run, so a concurrent release only swaps in a new one.
    const std::shared_ptr<S3TokenizerInferenceSessionCache> held = cache();
    // The context's configuration is the one the weights were uploaded with when the component
    // comes from load_from_source.
    return compute_s3tokenizer_v2_codes(*weights_, audio, max_tokens, held.get(), context_->config());
}

void S3TokenizerComponent::release_runtime_cache() const {
    if (!state_) return;
    // Made before locking, so a failed allocation leaves the current cache in place.
    auto fresh = std::make_shared<S3TokenizerInferenceSessionCache>();
    std::shared_ptr<S3TokenizerInferenceSessionCache> old;
    {
        std::lock_guard lock(state_->mutex);
        // The old cache leaves the lock inside `old` and is dropped at the end of the function.
        // Freeing a graph therefore never blocks other threads on this mutex, and a run still
        // holding the cache delays the freeing until it ends.
        old = std::exchange(state_->cache, std::move(fresh));
    }
}

}  // namespace engine::modules
