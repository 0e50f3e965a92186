/*
 * Turns speech tokens into mel frames with a flow model. Prompt and new tokens pass together
 * through a small graph that embeds them, mixes in neighbouring tokens and stretches them to the
 * mel frame rate. These features, the prompt mel and the projected speaker vector condition a DiT
 * sampler that starts from a fixed noise table, and the prompt's frames are cut from its result.
 * The token graph is kept between calls and rebuilt when the token count changes, while the
 * speaker graph is built anew for each call. The public class only forwards to its implementation
 * object.
 */
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/core/graph_arena.h"
#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/models/cosyvoice3/cosyvoice3_rknn_flow.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/binding/weight_binders.h"
#include "engine/modules/dit/dit_attention.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/layout/resampling_modules.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/options/invalid_request_error.h"

namespace engine::models::cosyvoice3 {

namespace {

using core::TensorShape;
using core::TensorValue;
using Clock = std::chrono::steady_clock;

// Length of one channel's row in the noise table, and so the limit on a chunk's frames. It must
// equal kFlowNoiseFrames in the asset checks. At two frames per token it allows 7500 tokens,
// prompt included.
constexpr std::int64_t kNoiseFrames = 15000;
constexpr std::int64_t kLookaheadChannels = 1024;
constexpr std::int64_t kConditionGraphNodes = 20000;
constexpr std::uint64_t kConditionInputBytes = 16u << 20;
constexpr std::int64_t kSpeakerGraphNodes = 4096;
constexpr std::uint64_t kSpeakerInputBytes = 4u << 20;
constexpr std::uint64_t kDitGraphNodes = 200000;
constexpr float kLeakySlope = 0.01f;
constexpr float kGuidanceScale = 1.7f;
// Applied to the sum of squares, so the smallest divisor is 1e-6. An embedding of zeros then stays
// zero instead of becoming NaN.
constexpr float kSpeakerNormFloor = 1e-12f;

double elapsed_ms(Clock::time_point since) {
    // Counting in nanoseconds keeps the fraction: 1,500,000 ns is reported as 1.5 ms.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count()) /
           1e6;
}

// Used in the first member initialiser, so a null pointer throws before the weight loader
// dereferences it.
const std::shared_ptr<const CosyVoice3Assets>& require_assets(const std::shared_ptr<const CosyVoice3Assets>& assets) {
    if (!assets) throw std::runtime_error("CosyVoice3 flow runtime requires assets");
    return assets;
}

std::shared_ptr<CosyDiTFlowWeights> load_flow_weights(const CosyVoice3Assets& assets, core::ExecutionContext& context,
                                                      std::size_t weight_context_bytes,
                                                      assets::TensorStorageType storage) {
    const assets::TensorSource& source = *assets.flow_weights;
    const std::int64_t mel = assets.mel_channels;
    auto weights = std::make_shared<CosyDiTFlowWeights>();
    // The store is kept in the same object as the tensors loaded through it, so they share one
    // lifetime.
    weights->store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                                "cosyvoice3.flow.weights", weight_context_bytes);
    core::BackendWeightStore& store = *weights->store;
    weights->input_embedding =
        store.load_tensor(source, "input_embedding.weight", storage, {assets.speech_vocab_size, mel});
    weights->speaker_projection = modules::binding::linear_from_source(store, source, "spk_embed_affine_layer", storage,
                                                                       mel, assets.speaker_width, true);
    weights->lookahead_conv1 = modules::binding::conv1d_from_source(
        store, source, "pre_lookahead_layer.conv1", storage, kLookaheadChannels, mel, assets.lookahead + 1, true);
    weights->lookahead_conv2 = modules::binding::conv1d_from_source(store, source, "pre_lookahead_layer.conv2", storage,
                                                                    mel, kLookaheadChannels, 3, true);
    weights->noise = store.load_f32_tensor(source, "decoder.rand_noise", {1, mel, kNoiseFrames});
    // A host copy of the same table. Each request cuts its starting noise from this one, without
    // reading back from the backend.
    weights->host_noise = source.require_f32("decoder.rand_noise", {1, mel, kNoiseFrames});
    // Runs once, after all the tensors have been registered with the store.
    store.upload();
    return weights;
}

}  // namespace

modules::DitRuntimeConfig cosyvoice3_dit_config(const CosyVoice3Assets& assets, assets::TensorStorageType storage,
                                                std::size_t graph_arena_bytes, std::size_t weight_context_bytes) {
    modules::DitRuntimeConfig config;
    config.label = "cosyvoice3.flow.dit";
    modules::DitConfig& dit = config.dit;
    // The latent, two frame conditions and one vector condition, each of mel width: 4 × 80 = 320.
    dit.in_channels = 4 * assets.mel_channels;
    dit.out_channels = assets.mel_channels;
    dit.hidden_size = assets.flow_width;
    dit.ffn_hidden_size = assets.flow_width * assets.flow_ff_mult;
    dit.num_layers = assets.flow_depth;
    dit.norm_eps = 1e-6f;
    dit.modulation = 1;
    dit.attention.heads = assets.flow_heads;
    // As many key/value heads as query heads, so no keys are shared between heads, unlike in the
    // language model.
    dit.attention.kv_heads = assets.flow_heads;
    dit.attention.head_dim = assets.flow_head_dim;
    dit.attention.rope.dimensions = assets.flow_head_dim;
    dit.attention.rope.mode = GGML_ROPE_TYPE_NORMAL;  // pairs (2i, 2i+1), as trained; not the module default
    dit.attention.rope.freq_base = 10000.0f;
    dit.time_frequency_width = 256;
    dit.position_conv_kernel = 31;
    dit.position_conv_groups = 16;
    config.weight_type = storage;
    config.weight_context_bytes = weight_context_bytes;
    // The arena size and graph_nodes below use the same node limit, so raising one means raising
    // the other.
    config.graph_context_bytes = core::raised_graph_arena_bytes(graph_arena_bytes, {1, kDitGraphNodes, 0});
    config.graph_nodes = kDitGraphNodes;
    // Sines first, of 1000 t, at frequencies exp(-ln(10000) k / 127).
    config.time_embedding = modules::DitTimeEmbedding::sin_cos;
    // 256 / 2 - 1 = 127, so the 128 frequencies run from 1 at k = 0 down to exactly 1/10000 at k =
    // 127. Dividing by 128 would shift all but the first.
    config.frequency_denominator = static_cast<double>(dit.time_frequency_width / 2 - 1);
    config.max_period = 10000.0;
    config.time_scale = 1000.0f;
    return config;
}

// These names must match the ones listed by flow_shapes, which checks the same tensors at load
// time.
modules::DitWeightNames cosyvoice3_dit_weight_names() {
    const auto linear = [](const std::string& base) {
        return modules::DitLinearNames{base + ".weight", base + ".bias"};
    };
    const std::string e = "decoder.estimator.";
    // The braces are part of the text: {layer} marks where the block index goes, 0 to 21 for a
    // depth of 22.
    const std::string block = e + "transformer_blocks.{layer}.";
    modules::DitWeightNames names;
    names.input_projection = linear(e + "input_embed.proj");
    names.output_projection = linear(e + "proj_out");
    names.time_mlp = {linear(e + "time_embed.time_mlp.0"), linear(e + "time_embed.time_mlp.2")};
    names.position_convs = {linear(e + "input_embed.conv_pos_embed.conv1.0"),
                            linear(e + "input_embed.conv_pos_embed.conv2.0")};
    names.final_modulation = linear(e + "norm_out.linear");
    // The final adaptive norm's projection holds the scale before the shift.
    names.final_modulation_order = {1, 0};
    names.layer.modulation = linear(block + "attn_norm.linear");
    names.layer.attention.query = linear(block + "attn.to_q");
    names.layer.attention.key = linear(block + "attn.to_k");
    names.layer.attention.value = linear(block + "attn.to_v");
    names.layer.attention.output = linear(block + "attn.to_out.0");
    names.layer.feed_forward = {block + "ff.ff.0.0.weight", block + "ff.ff.0.0.bias", block + "ff.ff.2.weight",
                                block + "ff.ff.2.bias"};
    return names;
}

modules::DitWeightNames cosyvoice3_dit_weight_names(const modules::DitConfig& dit, core::BackendType backend) {
    modules::DitWeightNames names = cosyvoice3_dit_weight_names();
    // On the CPU, if the attention and DiT settings allow frame attention, the three projections
    // are also listed as the sources of one packed weight, in query, key, value order. In other
    // cases the list is left as it was.
    if (backend == core::BackendType::cpu && modules::dit_graph::cpu_frame_attention_config(dit.attention, dit)) {
        modules::DitAttentionNames& attention = names.layer.attention;
        attention.packed_sources = {attention.query, attention.key, attention.value};
    }
    return names;
}

// Members are initialised in the order they are declared, and later ones read earlier ones: the
// weights need the assets and the context, and the DiT needs its finished configuration. Moving a
// declaration can therefore break the constructor.
class CosyVoice3DiTFlowRuntime::Impl {
public:
    Impl(std::shared_ptr<const CosyVoice3Assets> assets_in, core::ExecutionContext& context_in,
         std::size_t graph_arena_bytes_in, std::size_t weight_context_bytes, assets::TensorStorageType storage,
         const std::vector<std::string>& rknn_engines)
        : assets(require_assets(assets_in)),
          context(context_in),
          weights(load_flow_weights(*assets, context, weight_context_bytes, storage)),
          mel(assets->mel_channels),
          speaker_width(assets->speaker_width),
          vocabulary(assets->speech_vocab_size),
          lookahead(assets->lookahead),
          token_mel_ratio(assets->token_mel_ratio),
          graph_arena_bytes(graph_arena_bytes_in),
          dit_config(cosyvoice3_dit_config(*assets, storage, graph_arena_bytes, weight_context_bytes)),
          dit(context, *assets->flow_weights, dit_config,
              cosyvoice3_dit_weight_names(dit_config.dit, context.backend_type())) {
        if (!rknn_engines.empty()) {
            npu = std::make_unique<CosyVoice3RknnFlow>(rknn_engines, mel);
            debug::trace_log_scalar("cosyvoice3.flow.dit.rknn.engines", npu->engine_count());
            debug::trace_log_scalar("cosyvoice3.flow.dit.rknn.max_frames", npu->max_frames());
        }
    }

    void build_condition_graph(std::int64_t n) {
        // The old graph goes first, so the two never take up memory together. The count and the
        // handles are cleared with it, because the handles point into the graph and a failed build
        // must not look like a usable one.
        condition.memory.reset();
        condition.tokens = 0;
        condition.ids = {};
        condition.output = {};
        try {
            auto graph = std::make_unique<core::PreparedGraph>(
                context, core::PreparedGraphConfig{"cosyvoice3.flow.condition",
                                                   core::raised_graph_arena_bytes(graph_arena_bytes,
                                                                                  {1, kConditionGraphNodes, 0}),
                                                   kConditionGraphNodes,
                                                   kConditionInputBytes});
            // The ids are created in the persistent context and allocated before the rest, so the
            // tensor can be filled again for each run of the same graph.
            const TensorValue ids =
                core::make_tensor(graph->persistent_build_context(), GGML_TYPE_I32, TensorShape::from_dims({1, n}));
            graph->allocate_persistent();
            core::ModuleBuildContext build = graph->build_context();
            ggml_context* ctx = build.ggml;

            const TensorValue embedded =
                modules::EmbeddingModule({vocabulary, mel}).build(build, ids, weights->input_embedding);
            // The embedding comes out as one row per token, [1, n, mel]. The convolutions run
            // along the last dimension, so time and channels are swapped to [1, mel, n].
            const TensorValue channels = core::ensure_backend_addressable_layout(
                build, modules::TransposeModule({{0, 2, 1, 3}, 3}).build(build, embedded));
            // Each token sees itself and `lookahead` tokens ahead.
            TensorValue x =
                core::wrap_tensor(ggml_pad_ext(ctx, channels.tensor, 0, static_cast<int>(lookahead), 0, 0, 0, 0, 0, 0),
                                  TensorShape::from_dims({1, mel, n + lookahead}), GGML_TYPE_F32);
            // The convolution adds no padding of its own, so the zeros added on the right restore
            // the length: for n = 10 and a lookahead of 3, 13 inputs and a kernel of 4 give 10
            // outputs.
            x = modules::Conv1dModule({mel, kLookaheadChannels, lookahead + 1, 1, 0, 1, true, false, false})
                    .build(build, x, weights->lookahead_conv1);
            x = modules::LeakyReluModule({kLeakySlope}).build(build, x);
            x = core::ensure_backend_addressable_layout(build, x);
            // This time the two zeros go on the left, so each output sees its own position and the
            // two before it. The length again stays n: (n + 2) - 3 + 1.
            x = core::wrap_tensor(ggml_pad_ext(ctx, x.tensor, 2, 0, 0, 0, 0, 0, 0, 0),
                                  TensorShape::from_dims({1, kLookaheadChannels, n + 2}), GGML_TYPE_F32);
            x = modules::Conv1dModule({kLookaheadChannels, mel, 3, 1, 0, 1, true, false, false})
                    .build(build, x, weights->lookahead_conv2);
            // A residual sum with the plain embeddings. It needs equal lengths, which both
            // paddings above preserve.
            x = modules::AddModule().build(build, core::ensure_backend_addressable_layout(build, x), channels);
            // Stretches the n positions to the mel frame rate: 150 tokens become 300 frames.
            x = modules::Interpolate1dModule({token_mel_ratio * n, 0, false}).build(build, x);
            // Swaps back to frames first, so the values read from the output are ordered frame by
            // frame, mel values each.
            TensorValue out = core::ensure_backend_addressable_layout(
                build, modules::TransposeModule({{0, 2, 1, 3}, 3}).build(build, x));
            // Marks the result as an output so that the graph allocator does not reuse its memory
            // before it is read.
            ggml_set_output(out.tensor);
            ggml_build_forward_expand(graph->graph(0), out.tensor);
            graph->allocate();
            // The cached state is filled in only after allocation has succeeded. The token count
            // is what later calls compare, so it must describe this very graph.
            condition.memory.graph = std::move(graph);
            condition.ids = ids;
            condition.output = out;
            condition.tokens = n;
            ++condition.builds;
        } catch (const std::exception&) {
            // Any failure leaves no graph behind, and the next call starts with a fresh build. The
            // cause is replaced by one fixed message.
            condition.memory.reset();
            throw std::runtime_error("failed to allocate CosyVoice3 flow condition graph");
        }
    }

    std::vector<float> token_features(const std::vector<std::int32_t>& ids) {
        const auto n = static_cast<std::int64_t>(ids.size());
        if (n < 1) throw std::runtime_error("CosyVoice3 flow requires generated speech tokens");
        // The table lookup of the graph does not check its indices.
        for (const std::int32_t id : ids) {
            // This also refuses the control ids from 6561 up, for prompt tokens as well as
            // generated ones.
            if (id < 0 || id >= vocabulary)
                throw std::runtime_error("CosyVoice3 flow speech token is outside embedding table");
        }
        // The graph has fixed sizes, so only an equal token count can reuse it; a shorter input is
        // not padded but causes a rebuild.
        if (!condition.memory.built() || condition.tokens != n) build_condition_graph(n);
        core::write_tensor_i32(condition.ids, ids);
        if (condition.memory.graph->compute(0) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("CosyVoice3 flow condition graph compute failed");
        }
        // Returns token_mel_ratio × n × mel values on the host, from which the caller works out
        // the frame count.
        return core::read_tensor_f32(condition.output.tensor);
    }

    std::vector<float> speaker_vector(const std::vector<float>& embedding) {
        if (static_cast<std::int64_t>(embedding.size()) != speaker_width) {
            throw std::runtime_error("CosyVoice3 speaker embedding size mismatch");
        }
        float sum = 0.0f;
        for (const float v : embedding) sum += v * v;
        // Scales the embedding to unit length before projection: values 3 and 4 with the rest zero
        // have norm 5 and become 0.6 and 0.8.
        const float norm = std::sqrt(std::max(sum, kSpeakerNormFloor));
        std::vector<float> normalised(embedding.size());
        for (std::size_t i = 0; i < embedding.size(); ++i) normalised[i] = embedding[i] / norm;

        // Local to the call, so the graph is freed on return and also when an exception leaves the
        // block.
        GraphMemory memory;
        try {
            memory.graph = std::make_unique<core::PreparedGraph>(
                context, core::PreparedGraphConfig{"cosyvoice3.flow.speaker",
                                                   core::raised_graph_arena_bytes(graph_arena_bytes,
                                                                                  {1, kSpeakerGraphNodes, 0}),
                                                   kSpeakerGraphNodes,
                                                   kSpeakerInputBytes});
            const TensorValue input = core::make_tensor(memory.graph->persistent_build_context(), GGML_TYPE_F32,
                                                        TensorShape::from_dims({1, speaker_width}));
            memory.graph->allocate_persistent();
            core::ModuleBuildContext build = memory.graph->build_context();
            const TensorValue out = core::ensure_backend_addressable_layout(
                build,
                modules::LinearModule({speaker_width, mel, true}).build(build, input, weights->speaker_projection));
            ggml_set_output(out.tensor);
            ggml_build_forward_expand(memory.graph->graph(0), out.tensor);
            memory.graph->allocate();
            core::write_tensor_f32(input, normalised);
            // This short text never reaches a caller, because the handler below replaces it with
            // its own message.
            if (memory.graph->compute(0) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute");
            // The result is copied to the host before the graph that owns the tensor is released.
            std::vector<float> projected = core::read_tensor_f32(out.tensor);
            memory.reset();
            return projected;
        } catch (const std::exception&) {
            throw std::runtime_error("CosyVoice3 speaker projection graph failed");
        }
    }

    CosyVoice3FlowResult generate(const CosyVoice3FlowRequest& request) {
        const auto t0 = Clock::now();
        if (request.speech_tokens.empty()) throw std::runtime_error("CosyVoice3 flow requires generated speech tokens");
        const std::int64_t P = request.prompt_mel_frames;
        // At least one prompt frame is required, and the mel must hold exactly P rows of mel
        // values.
        if (P < 1 || static_cast<std::int64_t>(request.prompt_mel.size()) != mel * P) {
            throw std::runtime_error("CosyVoice3 flow prompt mel size mismatch");
        }
        const auto t1 = Clock::now();

        std::vector<std::int32_t> ids = request.prompt_speech_tokens;
        // The prompt's tokens come first, so its frames occupy the front of the sequence and can
        // be cut off by position at the end.
        ids.insert(ids.end(), request.speech_tokens.begin(), request.speech_tokens.end());
        // The noise table bounds a chunk's frames, and so the flow's memory; a longer chunk is the
        // request's doing (its text or max_tokens), refused before any graph is built for it.
        if (static_cast<std::int64_t>(ids.size()) > kNoiseFrames / token_mel_ratio) {
            throw runtime::InvalidRequestError("CosyVoice3 requested mel frames exceed fixed flow noise capacity");
        }
        std::vector<float> mu = token_features(ids);
        // T counts all frames and N only the new ones. With 50 prompt tokens, 100 new ones and P =
        // 100, T is 300 and N is 200.
        const std::int64_t T = static_cast<std::int64_t>(mu.size()) / mel;
        const std::int64_t N = T - P;
        // Besides refusing an empty result, this ensures P < T, which the copy of the prompt mel
        // below relies on to stay inside its buffer.
        if (N <= 0) throw std::runtime_error("CosyVoice3 flow target mel frames must be positive");
        debug::timing_log_scalar("cosyvoice3.flow.condition_ms", elapsed_ms(t1));

        // Conditional branch first, then the unconditional one with zeros.
        const auto frame_values = static_cast<std::size_t>(mel * T);
        std::vector<float> prompt(2 * frame_values, 0.0f);
        // Only the first P frames of the first branch are filled. The frames to be generated, and
        // the whole second branch, keep their zeros.
        std::copy(request.prompt_mel.begin(), request.prompt_mel.end(), prompt.begin());
        // Growing the vector keeps the features as the first branch and appends zeros for the
        // second.
        mu.resize(2 * frame_values, 0.0f);

        std::vector<float> noise(frame_values);
        for (std::int64_t c = 0; c < mel; ++c) {
            // The table is stored channel by channel, each row kNoiseFrames long, while the latent
            // has rows of T. For c = 2 and T = 300, the values from 60000 / 2 = 30000 on go to 600
            // on. The token limit above keeps T within a row, and since each copy starts at the
            // row's beginning, equal lengths get equal noise.
            const auto row = weights->host_noise.begin() + static_cast<std::ptrdiff_t>(c * kNoiseFrames);
            std::copy(row, row + T, noise.begin() + static_cast<std::ptrdiff_t>(c * T));
        }

        std::vector<float> speaker = speaker_vector(request.speaker_embedding);
        // The projection gives one vector of mel width; the zeros added here are the second
        // branch's speaker.
        speaker.resize(2 * static_cast<std::size_t>(mel), 0.0f);

        const auto t2 = Clock::now();
        modules::DitConditioning conditioning;
        conditioning.batch = 1;
        conditioning.frames = T;
        conditioning.branches = 2;
        // Widths and conditions are matched by position, so each width belongs to the entry pushed
        // at the same place. The buffers are moved in and must not be read afterwards.
        conditioning.frame_condition_widths = {mel, mel};
        conditioning.frame_conditions.push_back(std::move(prompt));
        conditioning.frame_conditions.push_back(std::move(mu));
        conditioning.vector_condition_widths = {mel};
        conditioning.vector_conditions.push_back(std::move(speaker));
        // Has to come before sample, whose request carries only the noise and the sampling
        // settings, not the conditions.
        dit.prepare_conditioning(std::move(conditioning));

        modules::DitSamplingRequest sampling;
        sampling.sampler = modules::DitSampler::euler;
        sampling.latent = std::move(noise);
        sampling.steps = request.steps;
        sampling.schedule_kind = modules::DitTimeSchedule::cosine;
        sampling.shift = 1.0f;
        // The weight that sets how the conditional and unconditional branches are combined.
        sampling.guidance_scale = kGuidanceScale;
        const std::vector<float> x = dit.sample(sampling);
        debug::timing_log_scalar("cosyvoice3.flow.dit_ms", elapsed_ms(t2));

        CosyVoice3FlowResult result;
        result.frames = N;
        result.mel.resize(static_cast<std::size_t>(N * mel));
        for (std::int64_t f = 0; f < N; ++f) {
            for (std::int64_t c = 0; c < mel; ++c) {
                // The sampler's result is ordered by channel, the returned mel by frame, and
                // adding P skips the prompt. With mel = 80, T = 300 and P = 100, frame 5 of
                // channel 2 is read at 600 + 100 + 5 = 705 and written at 400 + 2 = 402.
                result.mel[static_cast<std::size_t>(f * mel + c)] = x[static_cast<std::size_t>(c * T + P + f)];
            }
        }
        debug::timing_log_scalar("cosyvoice3.flow.total_ms", elapsed_ms(t0));
        debug::trace_log_scalar("cosyvoice3.flow.total_frames", T);
        debug::trace_log_scalar("cosyvoice3.flow.target_frames", N);
        return result;
    }

    // Drops the graphs but keeps the weights, so the next request only has to rebuild them.
    // Setting the count to 0 goes with clearing the handles, as in the build.
    void release_graphs() {
        condition.memory.reset();
        condition.tokens = 0;
        condition.ids = {};
        condition.output = {};
        dit.release_graphs();
    }

    // The token graph with the token count it was built for (0: none).
    struct ConditionGraph {
        GraphMemory memory;
        std::int64_t tokens = 0;
        // This handle and the next refer to tensors inside memory and are valid only while it
        // holds the graph.
        TensorValue ids;
        TensorValue output;
        // Goes up only after a successful build and is not reset by a release, so it counts over
        // the object's whole life.
        std::uint64_t builds = 0;
    };

    std::shared_ptr<const CosyVoice3Assets> assets;
    // Held by reference, so the context must outlive this object.
    core::ExecutionContext& context;
    std::shared_ptr<CosyDiTFlowWeights> weights;
    std::int64_t mel;
    std::int64_t speaker_width;
    std::int64_t vocabulary;
    std::int64_t lookahead;
    std::int64_t token_mel_ratio;
    ConditionGraph condition;
    std::size_t graph_arena_bytes;
    modules::DitRuntimeConfig dit_config;
    modules::DitRuntime dit;
    std::unique_ptr<CosyVoice3RknnFlow> npu;
};

CosyVoice3DiTFlowRuntime::CosyVoice3DiTFlowRuntime(std::shared_ptr<const CosyVoice3Assets> assets,
                                                   core::ExecutionContext& context, std::size_t graph_arena_bytes,
                                                   std::size_t weight_context_bytes, assets::TensorStorageType storage,
                                                   const std::vector<std::string>& rknn_engines)
    : impl_(std::make_unique<Impl>(std::move(assets), context, graph_arena_bytes, weight_context_bytes, storage,
                                   rknn_engines)) {}

// Defined here because destroying the pointer to Impl needs the complete type, which exists only
// in this source.
CosyVoice3DiTFlowRuntime::~CosyVoice3DiTFlowRuntime() = default;

CosyVoice3FlowResult CosyVoice3DiTFlowRuntime::generate(const CosyVoice3FlowRequest& request) {
    return impl_->generate(request);
}

// Shares the cached graph with generate, so a call with another token count replaces it and the
// next generate may have to rebuild.
std::vector<float> CosyVoice3DiTFlowRuntime::token_features(const std::vector<std::int32_t>& ids) {
    return impl_->token_features(ids);
}

std::vector<float> CosyVoice3DiTFlowRuntime::speaker_vector(const std::vector<float>& embedding) {
    return impl_->speaker_vector(embedding);
}

void CosyVoice3DiTFlowRuntime::release_graphs() { impl_->release_graphs(); }

std::uint64_t CosyVoice3DiTFlowRuntime::condition_graph_builds() const { return impl_->condition.builds; }

std::uint64_t CosyVoice3DiTFlowRuntime::dit_graph_builds() const { return impl_->dit.graph_builds(); }

}  // namespace engine::models::cosyvoice3
