/*
 * Turns speech tokens and a reference voice into a mel spectrogram and then into a waveform.
 * Prompt and speech tokens are embedded, encoded and projected to a mel-shaped condition, a flow
 * decoder moves noise towards the mel in time steps, and the vocoder renders the frames after the
 * prompt. Weights are loaded once, at construction, while graphs and runners live in one session
 * cache that the calls share. Methods marked const still change that cache through the
 * implementation pointer, so two calls on one runtime must not overlap.
 */
#include "engine/codecs/s3gen/s3gen_runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/codecs/s3gen/s3_flow_decoder_weights.h"
#include "engine/codecs/s3gen/s3gen_session_cache.h"
#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/sampling/torch_cuda_random.h"

namespace engine::codecs::s3gen {
namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hands back its argument so that the check can sit in a member initializer and throw before the
// first weight load uses the sizes.
const S3GenConfig& checked(const S3GenConfig& config) {
    validate_s3gen_config(config);
    return config;
}

modules::HiftVocoderComponent load_vocoder(const std::shared_ptr<const assets::TensorSource>& source,
                                           const core::ExecutionContext& context, const S3GenConfig& config,
                                           const S3GenRuntimeOptions& options, const S3GenWeightBinding& binding) {
    // The load options go into a copy, so the stored architecture keeps its own vocoder values.
    modules::HiftVocoderConfig vocoder = config.vocoder;
    vocoder.storage_type = options.weight_type;
    vocoder.prefix = binding.vocoder_prefix;
    vocoder.weight_format = static_cast<std::int32_t>(binding.vocoder_weight_layout);
    return modules::HiftVocoderComponent::load_from_tensor_source(source, context.config(), std::move(vocoder));
}

// Refuses what the steps would otherwise read out of bounds or size negatively, before any graph work.
void check_request(const S3GenConfig& config, const S3GenConditioning& conditioning,
                   const std::vector<std::int32_t>& speech_tokens, std::int64_t speech_token_count,
                   std::int64_t steps) {
    const auto fail = [](const std::string& message) { throw std::runtime_error("S3Gen " + message); };
    if (conditioning.prompt_token_count < 0 ||
        conditioning.prompt_tokens.size() != static_cast<std::size_t>(conditioning.prompt_token_count)) {
        fail("prompt_tokens holds " + std::to_string(conditioning.prompt_tokens.size()) +
             " tokens but prompt_token_count is " + std::to_string(conditioning.prompt_token_count));
    }
    // The count may be smaller than the vector: with 10 tokens given and a count of 6, the first 6
    // are checked and used and the rest ignored. The prompt count, in contrast, must match its
    // vector exactly.
    if (speech_token_count < 0 || static_cast<std::size_t>(speech_token_count) > speech_tokens.size()) {
        fail("speech token count " + std::to_string(speech_token_count) + " is outside 0.." +
             std::to_string(speech_tokens.size()) + " (the speech tokens given)");
    }
    // Both counts are known to be non-negative here, so the sum cannot hide a negative one. Either
    // part may be empty, but not both, since the call would then have no frames.
    if (conditioning.prompt_token_count + speech_token_count < 1) fail("needs at least one prompt or speech token");
    if (steps < 0) fail("step count must not be negative, got " + std::to_string(steps));
    const auto check_token = [&](std::int32_t token, const char* kind) {
        // Valid ids run from 0 to vocab_size - 1, so the default size of 6561 accepts 6560 and
        // refuses 6561.
        if (token < 0 || token >= config.vocab_size) {
            fail(std::string(kind) + " token " + std::to_string(token) + " is outside the vocabulary of " +
                 std::to_string(config.vocab_size));
        }
    };
    for (std::int32_t token : conditioning.prompt_tokens) check_token(token, "prompt");
    for (std::int64_t i = 0; i < speech_token_count; ++i) check_token(speech_tokens[static_cast<std::size_t>(i)], "speech");
    // The copy loop in token_to_mel walks mel_channels values in each prompt frame, so a narrower
    // frame would make it read into the next one.
    if (conditioning.prompt_feature_channels != config.mel_channels) {
        fail("prompt_feature_channels must equal the mel channel count " + std::to_string(config.mel_channels) +
             ", got " + std::to_string(conditioning.prompt_feature_channels));
    }
    // The limit covers prompt and speech together: 10 prompt and 40 speech tokens at ratio 2 make
    // 100 frames, so 100 prompt frames still pass although the prompt tokens alone account for 20.
    // The returned mel then has zero frames.
    const std::int64_t frames = (conditioning.prompt_token_count + speech_token_count) * config.token_mel_ratio;
    if (conditioning.prompt_feature_frames < 0 || conditioning.prompt_feature_frames > frames) {
        fail("prompt_feature_frames " + std::to_string(conditioning.prompt_feature_frames) + " is outside 0.." +
             std::to_string(frames) + " (the frames of this call)");
    }
    // The frame and channel checks above come first, so neither factor is negative when the
    // product is cast to an unsigned size.
    const std::size_t features =
        static_cast<std::size_t>(conditioning.prompt_feature_frames * conditioning.prompt_feature_channels);
    if (conditioning.prompt_features.size() != features) {
        fail("prompt_features holds " + std::to_string(conditioning.prompt_features.size()) + " values, expected " +
             std::to_string(features));
    }
    // The length is held against the configuration, because that is the size of the graph input
    // the vector is written to; the conditioning's own speaker_embedding_dim is not consulted.
    if (conditioning.speaker_embedding.size() != static_cast<std::size_t>(config.speaker_embedding_dim)) {
        fail("speaker_embedding holds " + std::to_string(conditioning.speaker_embedding.size()) +
             " values, expected " + std::to_string(config.speaker_embedding_dim));
    }
}

// Zero asks for a random seed, so a caller cannot request the stream of seed 0 itself. Two 32-bit
// draws form the result: a = 1 and b = 5 give 4294967301. The drawn value is not reported, so a
// call that has to be repeatable needs a nonzero seed.
std::uint64_t resolve_seed(std::uint64_t seed) {
    if (seed != 0) return seed;
    std::random_device device("/dev/urandom");
    const std::uint64_t a = device();
    const std::uint64_t b = device();
    return (a << 32) + b;
}

// Releases the decoder runner whichever way a call ends.
class DecoderRunnerRelease {
public:
    explicit DecoderRunnerRelease(S3FlowSessionCache& cache) : cache_(cache) {}
    ~DecoderRunnerRelease() { cache_.release_decoder(); }
    DecoderRunnerRelease(const DecoderRunnerRelease&) = delete;
    DecoderRunnerRelease& operator=(const DecoderRunnerRelease&) = delete;

private:
    // Held by reference, so the cache must outlive the guard. Copying is deleted to keep one
    // release per guard.
    S3FlowSessionCache& cache_;
};

// n + 1 points j / n, optionally bent by the cosine schedule.
std::vector<float> time_schedule(std::int64_t steps, bool cosine) {
    std::vector<float> t(static_cast<std::size_t>(steps + 1), 0.0f);
    for (std::int64_t j = 0; j <= steps; ++j) {
        // Zero steps yields the single point 0, and the test avoids dividing 0 by 0. Four steps
        // give 0, 0.25, 0.5, 0.75 and 1. The cosine form keeps both ends, up to rounding, but maps
        // 0.5 to about 0.293, so early steps are shorter than late ones.
        float value = steps == 0 ? 0.0f : static_cast<float>(j) / static_cast<float>(steps);
        if (cosine) value = 1.0f - std::cos(value * 0.5f * 3.1415927f);
        t[static_cast<std::size_t>(j)] = value;
    }
    return t;
}

// Two batch elements: the values, then as many zeros.
std::vector<float> with_zero_half(const std::vector<float>& values) {
    // guided_loop relies on this order: it reads the conditional result from the first half of the
    // batch and the unconditional one from the second.
    std::vector<float> out(values.size() * 2, 0.0f);
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

}  // namespace

// A load's wall time goes to the timing log: a first preparation is mostly loads.
template <typename Load>
auto timed_load(const char* key, Load load) {
    // The loader arrives as a callable so that the timing fits inside a member initializer. If it
    // throws, nothing is logged and the exception leaves the constructor.
    const auto start = Clock::now();
    auto loaded = load();
    debug::timing_log_scalar(key, elapsed_ms(start));
    return loaded;
}

struct S3GenRuntime::Impl {
    // Not owned: the execution context must outlive the runtime, because later calls read its
    // configuration again.
    const core::ExecutionContext* context;
    // Must stay declared ahead of the weights. Members are built in declaration order, and the
    // three loads read this checked copy rather than the constructor's argument.
    S3GenConfig config;
    std::shared_ptr<const S3FlowEncoderWeights> encoder;
    std::shared_ptr<const S3FlowDecoderWeights> decoder;
    modules::HiftVocoderComponent vocoder;
    // Declared last: destroyed before the weights its graphs refer to.
    S3GenSessionCache cache;

    Impl(const std::shared_ptr<const assets::TensorSource>& source, const core::ExecutionContext& execution,
         const S3GenConfig& architecture, const S3GenRuntimeOptions& options, const S3GenWeightBinding& binding)
        : context(&execution),
          config(checked(architecture)),
          encoder(timed_load("s3gen.load.encoder_ms",
                             [&] {
                                 return load_s3_flow_encoder_weights(*source, execution, config, binding.flow_prefix,
                                                                     options.weight_type);
                             })),
          decoder(timed_load("s3gen.load.decoder_ms",
                             [&] {
                                 return load_s3_flow_decoder_weights(*source, execution, config, binding.flow_prefix,
                                                                     options.weight_type);
                             })),
          vocoder(timed_load("s3gen.load.vocoder_ms", [&] { return load_vocoder(source, execution, config, options, binding); })),
          cache(execution.config(), options.reuse_flow_graphs) {}

    S3GenMel token_to_mel(const S3GenConditioning& conditioning, const std::vector<std::int32_t>& speech_tokens,
                          std::int64_t speech_token_count, std::int64_t steps, float guidance_rate, bool cosine,
                          const std::vector<float>& caller_noise, std::uint64_t seed, S3GenTimingBreakdown* timing);

    // In both loops x enters as noise and leaves as the finished mel, channel-major over all
    // frames of the call, prompt included. The frames argument is the real length, while capacity
    // is the size the decoder runner is built for.
    void guided_loop(std::vector<float>& x, const std::vector<float>& mu, const std::vector<float>& spks,
                     const std::vector<float>& cond, std::int64_t frames, std::int64_t capacity, std::int64_t steps,
                     float guidance_rate, bool cosine, S3GenTimingBreakdown* timing);
    void meanflow_loop(std::vector<float>& x, const std::vector<float>& mu, const std::vector<float>& spks,
                       const std::vector<float>& cond, std::int64_t frames, std::int64_t capacity,
                       std::int64_t steps);
};

S3GenMel S3GenRuntime::Impl::token_to_mel(const S3GenConditioning& conditioning,
                                          const std::vector<std::int32_t>& speech_tokens,
                                          std::int64_t speech_token_count, std::int64_t steps, float guidance_rate,
                                          bool cosine, const std::vector<float>& caller_noise, std::uint64_t seed,
                                          S3GenTimingBreakdown* timing) {
    // Comes before the cache is touched, so a refused request leaves the graphs of earlier calls
    // in place.
    check_request(config, conditioning, speech_tokens, speech_token_count, steps);
    S3GenSessionCache::State& state = cache.state();
    DecoderRunnerRelease release_decoder(state.flow);
    const std::int64_t prompt = conditioning.prompt_token_count;
    const std::int64_t n_tokens = prompt + speech_token_count;
    const std::int64_t c = config.mel_channels;
    const std::int64_t d = config.encoder_dim;
    const std::int64_t ratio = config.token_mel_ratio;

    // The prompt goes first, which puts its frames at the front of each channel; the cut at the
    // end of this method depends on that.
    std::vector<std::int32_t> tokens(conditioning.prompt_tokens);
    tokens.insert(tokens.end(), speech_tokens.begin(), speech_tokens.begin() + speech_token_count);

    // With reuse on, kept graphs serve just the token count they were prepared for, so any other
    // count drops them first. With reuse off, a call that reaches the decoder loop has already
    // released its own.
    if (state.reuse_flow_graphs && state.token_capacity != n_tokens) state.release_token_graphs();
    runtime::MappedGraphCapacityAdapter adapter = state.make_token_capacity_adapter(*encoder);
    state.controller.ensure_prepared(adapter, n_tokens);
    const std::int64_t capacity = state.controller.select_capacity_for_run(adapter, n_tokens);
    // The capacity may exceed n_tokens and sizes the buffers below, so a choice that differs from
    // the prepared graphs has to stop here, before anything is written to their tensors.
    if (capacity != state.token_capacity) {
        throw std::runtime_error("S3 token capacity controller selected an unprepared capacity");
    }

    Clock::time_point start = Clock::now();
    S3TokenEmbeddingGraph& embedding = *state.embedding_graph;
    if (embedding.token_capacity != capacity) {
        throw std::runtime_error("S3 token embedding graph token count mismatch");
    }
    // The input tensor has a fixed length, so the ids are padded with 0 up to the capacity.
    tokens.resize(static_cast<std::size_t>(capacity), 0);
    core::write_tensor_i32(core::wrap_tensor(embedding.token_ids, core::TensorShape::from_dims({capacity}),
                                             GGML_TYPE_I32),
                           tokens);
    embedding.stage.compute("S3 token embedding graph compute failed");
    std::vector<float> embeddings = core::read_tensor_f32(embedding.embeddings);
    // Padding was looked up as token 0, which is a real vocabulary entry, so its embeddings are
    // wiped before the encoder gets them. With 50 tokens, a capacity of 64 and a width of 512,
    // values from index 25600 on become 0.
    std::fill(embeddings.begin() + n_tokens * d, embeddings.end(), 0.0f);
    if (timing != nullptr) timing->embed_ms = elapsed_ms(start);

    start = Clock::now();
    S3FlowEncoderOutput h =
        compute_s3_flow_encoder_forward(state.flow, *encoder, embeddings, n_tokens, capacity, d, context->config());
    const std::int64_t capacity_frames = ratio * capacity;
    const std::int64_t frames = ratio * n_tokens;
    debug::timing_log_scalar("s3gen.token2mel.frames", static_cast<long long>(frames));
    const std::size_t full = static_cast<std::size_t>(capacity_frames * d);
    // The prepare graph takes capacity_frames rows, but the encoder may return another number of
    // them. The rows of real frames are then kept and the rest filled with zeros: at ratio 2, 50
    // tokens in a capacity of 64 keep up to 100 of 128 rows. An output that already has the full
    // size goes through untouched.
    if (h.values.size() != full) {
        std::vector<float> laid(full, 0.0f);
        const std::size_t kept = std::min(h.values.size(), static_cast<std::size_t>(frames * d));
        std::copy(h.values.begin(), h.values.begin() + static_cast<std::ptrdiff_t>(kept), laid.begin());
        h.values = std::move(laid);
    }
    if (timing != nullptr) timing->encoder_ms = elapsed_ms(start);

    start = Clock::now();
    S3Token2MelPrepareGraph& prepare = *state.prepare_graph;
    core::write_tensor_f32(core::wrap_tensor(prepare.encoder_output,
                                             core::TensorShape::from_dims({capacity_frames, d}), GGML_TYPE_F32),
                           h.values);
    core::write_tensor_f32(core::wrap_tensor(prepare.speaker_embedding,
                                             core::TensorShape::from_dims({1, config.speaker_embedding_dim}),
                                             GGML_TYPE_F32),
                           conditioning.speaker_embedding);
    prepare.stage.compute("S3 token2mel prepare graph compute failed");
    const std::vector<float> mu_full = core::read_tensor_f32(prepare.mu);
    const std::vector<float> spks = core::read_tensor_f32(prepare.speaker_projection);
    std::vector<float> cond(static_cast<std::size_t>(c * frames), 0.0f);
    const std::int64_t prompt_frames = conditioning.prompt_feature_frames;
    // Turns the prompt from frame-major to channel-major. With 80 channels and 100 frames, channel
    // 3 of frame 2 moves from index 163 to 302. Frames after the prompt stay 0.
    for (std::int64_t t = 0; t < prompt_frames; ++t) {
        for (std::int64_t ch = 0; ch < c; ++ch) {
            cond[static_cast<std::size_t>(ch * frames + t)] =
                conditioning.prompt_features[static_cast<std::size_t>(t * conditioning.prompt_feature_channels + ch)];
        }
    }
    std::vector<float> mu(static_cast<std::size_t>(c * frames));
    // Rows in mu_full are capacity_frames long and rows in mu are frames long, so each channel is
    // copied on its own; one prefix copy would carry padding into the next channel. With 128 and
    // 100 frames, channel 1 moves from offset 128 to 100.
    for (std::int64_t ch = 0; ch < c; ++ch) {
        std::copy_n(mu_full.begin() + ch * capacity_frames, frames, mu.begin() + ch * frames);
    }
    if (timing != nullptr) timing->mu_ms = elapsed_ms(start);

    const std::size_t expected = static_cast<std::size_t>(c * frames);
    // Noise from the caller takes precedence and leaves the seed unused. It must cover prompt
    // frames too: 80 channels and 100 frames need 8000 values, whatever part of them is later
    // returned.
    std::vector<float> noise = caller_noise.empty()
                                   ? sampling::generate_torch_cuda_randn(expected, resolve_seed(seed),
                                                                         sampling::TorchRandnPrecision::f32, 0)
                                   : caller_noise;
    if (noise.size() != expected) {
        throw std::runtime_error("S3Token2Mel full_noise size mismatch: got=" + std::to_string(noise.size()) +
                                 " expected=" + std::to_string(expected) + " total_frames=" + std::to_string(frames) +
                                 " prompt_tokens=" + std::to_string(prompt) +
                                 " speech_tokens=" + std::to_string(speech_token_count));
    }
    // The condition, the speaker projection and the noise are host vectors by now, so the token
    // graphs can go before the decoder runner is requested, and the two need not occupy memory
    // together.
    if (!state.reuse_flow_graphs) state.release_token_graphs();

    start = Clock::now();
    // The loaded decoder weights decide the branch. The mean-flow loop takes no guidance rate,
    // cosine flag or timing, so those arguments have no effect there and the per-step timings stay
    // as the caller left them.
    if (decoder->meanflow) {
        meanflow_loop(noise, mu, spks, cond, frames, state.mel_capacity, steps);
    } else {
        guided_loop(noise, mu, spks, cond, frames, state.mel_capacity, steps, guidance_rate, cosine, timing);
    }
    if (timing != nullptr) timing->cfm_total_ms = elapsed_ms(start);

    S3GenMel result;
    result.channels = c;
    result.frames = frames - prompt_frames;
    result.mel.resize(static_cast<std::size_t>(c * result.frames));
    // The loop has turned noise into the mel, and the prompt frames are now cut from each channel.
    // With 100 frames, 20 of them prompt, channel 1 is read from index 120 and written from 80.
    for (std::int64_t ch = 0; ch < c; ++ch) {
        std::copy_n(noise.begin() + ch * frames + prompt_frames, result.frames, result.mel.begin() + ch * result.frames);
    }
    return result;
}

void S3GenRuntime::Impl::guided_loop(std::vector<float>& x, const std::vector<float>& mu,
                                     const std::vector<float>& spks, const std::vector<float>& cond,
                                     std::int64_t frames, std::int64_t capacity, std::int64_t steps,
                                     float guidance_rate, bool cosine, S3GenTimingBreakdown* timing) {
    S3FlowDecoderRunTiming* decoder_timing = nullptr;
    if (timing != nullptr) {
        // The step timings below are sums, so they start from zero here, and a breakdown passed in
        // again does not add to the previous call.
        timing->cfm_steps = steps;
        timing->cfm_steps_run = 0;
        timing->noise_copy_ms = timing->schedule_ms = timing->batch_build_ms = 0.0;
        timing->runner_ms = timing->host_update_ms = 0.0;
        timing->decoder = S3FlowDecoderRunTiming{};
        decoder_timing = &timing->decoder;
    }
    // The noise already is the flow state: the copy is the caller's vector.
    Clock::time_point start = Clock::now();
    const std::vector<float> t = time_schedule(steps, cosine);
    if (timing != nullptr) timing->schedule_ms += elapsed_ms(start);
    const std::vector<float> mask(static_cast<std::size_t>(frames), 1.0f);
    valid_frames_from_mask(mask, 1, frames);
    if (timing != nullptr) timing->cfm_steps_run = steps;

    start = Clock::now();
    // The batch of 2 lets one run evaluate the conditional and the unconditional case together.
    FlowDecoderBackendRunner& runner = decoder_runner_for_capacity(cache.state().flow, *decoder, 2, capacity,
                                                                   context->config());
    if (timing != nullptr) timing->runner_ms += elapsed_ms(start);

    start = Clock::now();
    const std::vector<float> mu2 = with_zero_half(mu);
    const std::vector<float> spks2 = with_zero_half(spks);
    const std::vector<float> cond2 = with_zero_half(cond);
    // Unlike the conditions, the mask is repeated rather than zeroed: the frames are just as real
    // in the unconditional half.
    std::vector<float> mask2(mask);
    mask2.insert(mask2.end(), mask.begin(), mask.end());
    std::vector<float> x2(x.size() * 2);
    if (timing != nullptr) timing->batch_build_ms += elapsed_ms(start);
    // Once is enough, because the conditions stay the same through the steps; each run is given
    // only the state, the mask and the times.
    runner.set_conditioning(*decoder, mu2, spks2, cond2, frames, context->config(), decoder_timing);

    const std::size_t count = x.size();
    const float conditional = 1.0f + guidance_rate;
    // With zero steps the body never runs and x goes back as plain noise, which the request check
    // permits.
    for (std::int64_t j = 0; j < steps; ++j) {
        const float now = t[static_cast<std::size_t>(j)];
        const float dt = t[static_cast<std::size_t>(j + 1)] - now;
        start = Clock::now();
        // Both halves start from the same state, so their outputs differ through the conditions
        // alone. The pair is rebuilt each step because x has moved.
        std::copy(x.begin(), x.end(), x2.begin());
        std::copy(x.begin(), x.end(), x2.begin() + static_cast<std::ptrdiff_t>(count));
        if (timing != nullptr) timing->batch_build_ms += elapsed_ms(start);
        const std::vector<float>& o = runner.run(x2, mask2, {now, now}, decoder_timing);
        start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            // Classifier-free guidance: (1 + g) times the conditional output minus g times the
            // unconditional one. With g = 0.7 and outputs 2 and 1, v is 3.4 - 0.7 = 2.7; g = 0
            // leaves the conditional output. A fused multiply-add rounds once, so splitting it can
            // change the last bits of the result.
            const float v = std::fma(conditional, o[i], -(guidance_rate * o[count + i]));
            // An Euler step: x = 1, dt = 0.1 and v = 2.7 give 1.27.
            x[i] = std::fma(dt, v, x[i]);
        }
        if (timing != nullptr) timing->host_update_ms += elapsed_ms(start);
    }
}

void S3GenRuntime::Impl::meanflow_loop(std::vector<float>& x, const std::vector<float>& mu,
                                       const std::vector<float>& spks, const std::vector<float>& cond,
                                       std::int64_t frames, std::int64_t capacity, std::int64_t steps) {
    const std::vector<float> t = time_schedule(steps, false);
    const std::vector<float> mask(static_cast<std::size_t>(frames), 1.0f);
    valid_frames_from_mask(mask, 1, frames);
    // There is no unconditional half here, so the batch is 1 and the conditions go in undoubled.
    FlowDecoderBackendRunner& runner = decoder_runner_for_capacity(cache.state().flow, *decoder, 1, capacity,
                                                                   context->config());
    runner.set_conditioning(*decoder, mu, spks, cond, frames, context->config(), nullptr);
    for (std::int64_t j = 0; j < steps; ++j) {
        const float now = t[static_cast<std::size_t>(j)];
        // The decoder is given both ends of the step, since its output stands for the whole
        // interval: two steps run as 0 to 0.5 and 0.5 to 1. The vector is a named local because
        // run takes its address.
        const std::vector<float> next{t[static_cast<std::size_t>(j + 1)]};
        const std::vector<float>& u = runner.run(x, mask, {now}, nullptr, &next);
        const float dt = next[0] - now;
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::fma(dt, u[i], x[i]);
    }
}

S3GenRuntime::S3GenRuntime(std::shared_ptr<const assets::TensorSource> source, const core::ExecutionContext& context,
                           S3GenConfig config, S3GenRuntimeOptions options, S3GenWeightBinding binding)
    : impl_(std::make_unique<Impl>(source, context, config, options, binding)) {}

// These are defaulted here, below Impl, because destroying it needs the complete type. A
// moved-from runtime has no Impl, so it may only be destroyed or assigned to.
S3GenRuntime::~S3GenRuntime() = default;
S3GenRuntime::S3GenRuntime(S3GenRuntime&& other) noexcept = default;
S3GenRuntime& S3GenRuntime::operator=(S3GenRuntime&& other) noexcept = default;

bool S3GenRuntime::is_meanflow() const { return impl_->decoder->meanflow; }

// Uses the same flow cache as token_to_mel and makes no checks of its own, so the caller must keep
// the embeddings, token counts and width consistent.
S3FlowEncoderOutput S3GenRuntime::encode(const std::vector<float>& embeddings, std::int64_t valid_tokens,
                                         std::int64_t capacity, std::int64_t width) const {
    return compute_s3_flow_encoder_forward(impl_->cache.state().flow, *impl_->encoder, embeddings, valid_tokens,
                                           capacity, width, impl_->context->config());
}

S3GenMel S3GenRuntime::token_to_mel(const S3GenConditioning& conditioning,
                                    const std::vector<std::int32_t>& speech_tokens, std::int64_t speech_token_count,
                                    std::int64_t steps, float guidance_rate, bool cosine_schedule,
                                    const std::vector<float>& noise, std::uint64_t seed,
                                    S3GenTimingBreakdown* timing) const {
    return impl_->token_to_mel(conditioning, speech_tokens, speech_token_count, steps, guidance_rate, cosine_schedule,
                               noise, seed, timing);
}

// The caller supplies the noise offset here, whereas synthesize works it out from the flow's
// draws.
modules::HiftVocoderOutput S3GenRuntime::decode_waveform(const std::vector<float>& mel, std::int64_t frames,
                                                         std::uint64_t seed, std::uint64_t noise_offset) const {
    return impl_->vocoder.synthesize(mel, frames, seed, noise_offset, nullptr);
}

const modules::HiftVocoderComponent& S3GenRuntime::vocoder() const { return impl_->vocoder; }

// Chains token_to_mel and the vocoder. The prompt frames are missing from the returned mel, so the
// noise offset adds them back: 80 channels with 20 prompt and 80 returned frames give 8000, the
// number of values the flow drew. With caller noise the flow drew none, so the offset is 0.
S3GenInferenceOutputs S3GenRuntime::synthesize(const S3GenConditioning& conditioning,
                                               const std::vector<std::int32_t>& speech_tokens,
                                               std::int64_t speech_token_count, std::int64_t steps,
                                               float guidance_rate, bool cosine_schedule,
                                               const std::vector<float>& noise, std::uint64_t flow_seed,
                                               std::uint64_t vocoder_seed, S3GenTimingBreakdown* timing) const {
    Clock::time_point start = Clock::now();
    S3GenMel mel = token_to_mel(conditioning, speech_tokens, speech_token_count, steps, guidance_rate,
                                cosine_schedule, noise, flow_seed, timing);
    if (timing != nullptr) timing->token2mel_total_ms = elapsed_ms(start);
    // The vocoder's stream continues where the flow's C x T draws ended.
    const std::uint64_t offset =
        noise.empty() ? static_cast<std::uint64_t>(mel.channels * (conditioning.prompt_feature_frames + mel.frames))
                      : 0;
    start = Clock::now();
    modules::HiftVocoderOutput wave = impl_->vocoder.synthesize(mel.mel, mel.frames, vocoder_seed, offset, nullptr);
    if (timing != nullptr) timing->vocoder_ms = elapsed_ms(start);
    S3GenInferenceOutputs out;
    out.waveform = std::move(wave.samples);
    out.waveform_samples = wave.sample_count;
    // Moving the vector out leaves the channel and frame counts of mel intact for the lines below.
    out.mel = std::move(mel.mel);
    out.mel_channels = mel.channels;
    out.mel_frames = mel.frames;
    return out;
}

// The weights stay loaded, so the next token_to_mel can prepare its graphs again at the cost of
// that preparation.
void S3GenRuntime::release_flow_graphs() const {
    S3GenSessionCache::State& state = impl_->cache.state();
    state.release_token_graphs();
    state.flow.release_decoder();
}

void S3GenRuntime::release_vocoder_graphs() const { impl_->vocoder.release_runtime_cache(); }

// The reference is valid only while this runtime keeps its Impl.
const S3GenSessionCache& S3GenRuntime::session_cache() const { return impl_->cache; }

}  // namespace engine::codecs::s3gen
