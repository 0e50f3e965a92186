/*
 * Turns a text request into speech by running a talker model that emits codec frames and a speech
 * decoder that turns those frames into samples. The session constructor checks the configurations
 * against each other and builds the runtimes, and offline and streaming requests then share one
 * synthesis path. That path checks the request, splits the text into chunks, builds a prefill for
 * each chunk, generates codes and decodes them, either chunk by chunk, in windows while the talker
 * is still running, or once for all chunks together. The talker runtime, the decoder, the voice
 * prompt cache and the stream controller are members reused from request to request, so streaming
 * state is reset around their use. A session must be prepared before it can synthesize.
 */
#include "engine/models/qwen3_tts/qwen3_tts_session.h"

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/debug/trace_log.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_tts_lora.h"
#include "engine/models/qwen3_tts/qwen3_tts_prompt_builders.h"
#include "engine/models/qwen3_tts/qwen3_tts_request.h"
#include "engine/options/invalid_request_error.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/option_parsers.h"
#include "engine/runtime/task_request.h"
#include "engine/text/text_chunking.h"

namespace engine::models::qwen3_tts {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::AudioBuffer;
using runtime::StreamingAudioChunkPolicy;

// Factor between codec frames and output samples, used to find where the reference audio ends.
constexpr std::int64_t kSamplesPerFrame = codecs::Qwen3SpeechTokenizerDecoderRuntime::kSamplesPerFrame;
// Upper limit of already emitted frames decoded again in front of a window's new ones. At 1920
// samples a frame, 25 frames stand for 48000 samples of context.
constexpr std::int64_t kStreamContextFrames = 25;
// Chunk size used when the request's options carry no override.
constexpr std::int64_t kDefaultTextChunk = 8192;

// The steady clock does not jump when the system time is adjusted, so differences stay meaningful.
double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Called inside the constructor's initializer list, so a null pointer is refused before the
// adapter step and before the constructor body dereferences the assets.
std::shared_ptr<const Qwen3TTSAssets> require_assets(std::shared_ptr<const Qwen3TTSAssets> assets) {
    if (!assets) throw std::runtime_error("Qwen3 TTS session requires assets");
    return assets;
}

// Drops the talker's cached-step graph after a request when the session saves memory, also
// when the request fails.
class TalkerCachedStepReleaseGuard {
public:
    // The runtime is borrowed, not owned. The session's shared pointer keeps it alive for longer
    // than the guard, which is local to one synthesis.
    TalkerCachedStepReleaseGuard(Qwen3TalkerStepRuntime* runtime, bool enabled) : runtime_(runtime), enabled_(enabled) {}
    ~TalkerCachedStepReleaseGuard() {
        // An exception leaving a destructor would terminate the process, particularly while
        // another one is unwinding, so a failed release is swallowed here. The explicit call at
        // the end of a synthesis lets it reach the caller instead.
        try {
            release();
        } catch (...) {
        }
    }
    // A copy would carry its own released flag and drop the graph a second time.
    TalkerCachedStepReleaseGuard(const TalkerCachedStepReleaseGuard&) = delete;
    TalkerCachedStepReleaseGuard& operator=(const TalkerCachedStepReleaseGuard&) = delete;

    void release() {
        // Makes the call harmless when the session does not save memory, and when the destructor
        // runs after an explicit release.
        if (!enabled_ || released_ || runtime_ == nullptr) return;
        const auto start = Clock::now();
        const std::int64_t steps = runtime_->release_cached_step_graph();
        debug::timing_log_scalar("qwen3_tts.talker.cached_step_release_ms", elapsed_ms(start));
        debug::timing_log_scalar("qwen3_tts.talker.cached_step_released_steps", static_cast<double>(steps));
        // Set only after the release went through, so if it throws, the destructor tries once
        // more.
        released_ = true;
    }

private:
    Qwen3TalkerStepRuntime* runtime_;
    bool enabled_;
    bool released_ = false;
};

// Cross-file consistency that would otherwise surface only after a whole generation.
void check_component_shapes(const Qwen3TTSConfig& config, const codecs::Qwen3AudioTokenizerDecoderConfig& decoder) {
    // The talker emits one code per group and frame, and the decoder expects one per quantizer.
    // Unequal counts would make every generated frame unusable.
    if (config.talker.num_code_groups != decoder.num_quantizers) {
        throw std::runtime_error("Qwen3 TTS talker num_code_groups (" + std::to_string(config.talker.num_code_groups) +
                                 ") does not match the speech decoder num_quantizers (" +
                                 std::to_string(decoder.num_quantizers) + ")");
    }
    // Only base models build the speaker encoder, so other model types are not held to this size.
    // The encoder's output has to be as wide as a talker hidden state.
    if (config.tts_model_type == Qwen3TTSModelType::base && config.speaker_enc_dim != config.talker.hidden_size) {
        throw std::runtime_error("Qwen3 TTS speaker encoder enc_dim (" + std::to_string(config.speaker_enc_dim) +
                                 ") does not match the talker hidden_size (" +
                                 std::to_string(config.talker.hidden_size) + ")");
    }
}

}  // namespace

// Puts the reference frames in front of the generated ones so that both are decoded as one
// sequence. For example, 50 reference and 200 generated frames of 16 codes give 250 frames and
// 4000 values. Either side may have zero frames, but the codebook counts must still agree.
codecs::Qwen3SpeechCodes prepend_reference_codes(const codecs::Qwen3SpeechCodes& reference,
                                                 const codecs::Qwen3SpeechCodes& generated) {
    if (reference.codebooks != generated.codebooks) {
        throw std::runtime_error("Qwen3 speech decoder reference/generated code group mismatch");
    }
    // The counts are already known to be equal, so testing the reference's codebooks covers both
    // sides. It also rules out a division by zero further down.
    if (reference.frames < 0 || reference.codebooks <= 0 || generated.frames < 0) {
        throw std::runtime_error("Qwen3 speech decoder reference/generated code shape is invalid");
    }
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Compared by subtraction because the sum itself could overflow, which is undefined for signed
    // integers. Neither count is negative here, so the subtraction cannot overflow.
    if (reference.frames > max - generated.frames) {
        throw std::runtime_error("Qwen3 speech decoder combined frame count is too large");
    }
    const std::int64_t frames = reference.frames + generated.frames;
    // Guarantees that frames times codebooks still fits in 64 bits.
    if (frames > max / reference.codebooks) {
        throw std::runtime_error("Qwen3 speech decoder combined code count is too large");
    }
    codecs::Qwen3SpeechCodes combined;
    // One allocation for both parts, so the insertion does not have to move the reference values.
    combined.values.reserve(reference.values.size() + generated.values.size());
    combined.values = reference.values;
    combined.values.insert(combined.values.end(), generated.values.begin(), generated.values.end());
    combined.frames = frames;
    combined.codebooks = reference.codebooks;
    return combined;
}

// Cuts the voiced reference off the front: with 50 reference frames, 50 * 1920 = 96000 samples go
// and the rest is the requested speech. The frame count must not be negative, which
// prepend_reference_codes has already ensured when decode_speech gets here.
AudioBuffer trim_reference_audio(AudioBuffer audio, std::int64_t reference_frames) {
    // Checked by division before multiplying, so the product below cannot overflow.
    if (reference_frames > std::numeric_limits<std::int64_t>::max() / kSamplesPerFrame) {
        throw std::runtime_error("Qwen3 speech decoder reference sample count is too large");
    }
    const std::int64_t trim = reference_frames * kSamplesPerFrame;
    // Erasing past the end would be undefined, so audio shorter than the reference is an error.
    // Audio of exactly that length passes and leaves an empty buffer.
    if (static_cast<std::int64_t>(audio.samples.size()) < trim) {
        throw std::runtime_error("Qwen3 speech decoder reference trim is out of range");
    }
    audio.samples.erase(audio.samples.begin(), audio.samples.begin() + trim);
    return audio;
}

void append_speech_codes(codecs::Qwen3SpeechCodes& target, const codecs::Qwen3SpeechCodes& source) {
    // A chunk without frames adds nothing, and its codebook count is not compared.
    if (source.frames == 0) return;
    // An empty target has no shape yet, so the first chunk with frames passes with any codebook
    // count and later ones must match it.
    if (target.frames != 0 && target.codebooks != source.codebooks) {
        throw std::runtime_error("Qwen3 TTS text chunks produced incompatible code shapes");
    }
    codecs::append_qwen3_speech_codes(target, source);
}

Qwen3TTSSession::Qwen3TTSSession(runtime::TaskSpec spec, runtime::SessionOptions options,
                                 std::shared_ptr<const Qwen3TTSAssets> assets)
    : runtime::RuntimeSessionBase(options),
      task_kind_(spec.task),
      run_mode_(spec.mode),
      assets_(apply_qwen3_tts_lora(require_assets(std::move(assets)), options.options)) {
    // Taken from the member, so it is the configuration after the adapter step rather than that of
    // the assets passed in.
    const Qwen3TTSConfig& config = assets_->config;
    // The constructor parameter hides the accessor of the same name, hence the explicit this. The
    // calls below read the options kept by the base class.
    settings_ = read_qwen3_tts_session_settings(this->options().options, execution_context().backend(),
                                                execution_context().backend_type(), config.talker.head_dim,
                                                assets_->bundle.model_directory());

    const codecs::Qwen3AudioTokenizerDecoderConfig decoder_config =
        codecs::parse_qwen3_audio_tokenizer_decoder_config(assets_->bundle.parse_json("speech_tokenizer_config"));
    // Kept for the RKNN paths, which compare the codebook count of incoming codes with it before
    // each decode.
    decoder_codebooks_ = decoder_config.num_quantizers;
    // Both checks come before any runtime is created, so a mismatched model or task fails without
    // the cost of building weights and graphs.
    check_component_shapes(config, decoder_config);
    check_qwen3_tts_task(config.tts_model_type, task_kind_);

    tokenizer_.emplace(assets_);
    talker_.emplace(config.talker);

    // The reference encoders get a context of their own on the CPU, whatever backend the session
    // runs on. The implementation name is cleared because it was chosen for the session's backend
    // type, not for this one.
    core::BackendConfig reference_backend = this->options().backend;
    reference_backend.type = core::BackendType::cpu;
    reference_backend.implementation.clear();
    // The encoders are built over this context. They are declared after it in the class, so they
    // are destroyed before it.
    reference_context_.emplace(reference_backend, 0.0f);

    voice_prompt_cache_ = VoicePromptCache<Qwen3VoiceClonePrompt>(
        static_cast<std::size_t>(settings_.voice_prompt_cache_slots));
    stream_.reset();

    core::BackendConfig talker_backend = this->options().backend;
    // Changes only the talker's copy of the backend configuration; a thread count below 1 becomes
    // 1.
    if (talker_backend.threads < 1) talker_backend.threads = 1;
    const Qwen3TTSPerfSettings& perf = settings_.perf;
    talker_weights_ = talker_->create_weights_runtime(
        assets_, talker_backend, settings_.talker_graph_arena_bytes, settings_.talker_constant_context_bytes,
        settings_.code_predictor_constant_context_bytes, settings_.talker_weight_type, settings_.talker_attention,
        perf.talker_kv_cache_alignment, perf.packed_projections, perf.kv_cache_type, perf.optimized_kv_writes,
        settings_.bf16_activations);
    // The step runtime is sized for the model's positions and the configuration's token maximum,
    // so one runtime serves every request of the session.
    talker_runtime_ =
        talker_->create_step_runtime(talker_weights_, config.talker.max_position_embeddings, config.max_new_tokens);

    // Exactly one of the two speech decoders is built. Later code tests the RKNN pointer and
    // otherwise uses the GGML decoder without a null check, so this either-or must hold.
    if (settings_.rknn_speech_decoder) {
        // The stateful streaming mode is a setting of the GGML decoder, so the combination is
        // refused rather than silently ignored.
        if (perf.stateful_stream_decoder) {
            throw std::runtime_error("qwen3_tts.stream_decoder=stateful requires the GGML speech decoder");
        }
        const Qwen3TTSRknnArtifacts& files = *settings_.rknn_speech_decoder;
        rknn_speech_decoder_ = std::make_unique<RknnSpeechDecoder>(
            files.main, files.first, files.window, decoder_config.num_quantizers, kSamplesPerFrame,
            codecs::Qwen3SpeechTokenizerDecoderRuntime::kSampleRate, 1.0f);
        assets_->speech_tokenizer_weights->release_storage();
    } else {
        // Flash attention is passed on only when the attention option was set explicitly and the
        // talker's choice came out as flash; a default choice does not switch it on here.
        speech_decoder_ = std::make_unique<codecs::Qwen3SpeechTokenizerDecoderRuntime>(
            assets_->speech_tokenizer_weights, decoder_config, execution_context(),
            settings_.speech_decoder_graph_arena_bytes, settings_.speech_decoder_constant_context_bytes,
            settings_.speech_decoder_weight_type, settings_.conv_weight_type,
            perf.attention_set && settings_.talker_attention == Qwen3TTSPerfMode::flash, perf.stateful_stream_decoder);
    }

    // Only base models clone a voice from a recording, so the other types leave both encoders
    // null.
    if (config.tts_model_type == Qwen3TTSModelType::base) {
        // Without an explicit option the encoder falls back to eager attention.
        const core::AttentionPreference encoder_attention =
            perf.attention_set ? perf.attention : core::AttentionPreference::eager;
        speech_encoder_ = std::make_unique<codecs::Qwen3SpeechTokenizerEncoderRuntime>(
            assets_->speech_tokenizer_weights, *reference_context_, settings_.speech_encoder_graph_arena_bytes,
            settings_.speech_encoder_weight_type, settings_.conv_weight_type,
            core::resolve_flash_attention(reference_context_->backend(), 64, encoder_attention));
        speaker_encoder_ = std::make_unique<Qwen3TTSEcapaTdnnEncoderRuntime>(
            assets_, *reference_context_, settings_.speaker_encoder_graph_arena_bytes, settings_.conv_weight_type);
    }
}

Qwen3TTSSession::~Qwen3TTSSession() = default;

// The constructor has already built everything, so this only sets the state that synthesize
// insists on.
void Qwen3TTSSession::prepare(const runtime::SessionPreparationRequest&) {
    mark_prepared();
}

// The one entry point for offline use. The mode is fixed when the session is created, so a
// streaming session is turned away here.
runtime::TaskResult Qwen3TTSSession::run(const runtime::TaskRequest& request) {
    if (run_mode_ != runtime::RunMode::offline) {
        throw std::runtime_error("Qwen3 TTS run requires an offline session");
    }
    return synthesize(request, false);
}

runtime::TaskResult Qwen3TTSSession::generate_stream(const runtime::TaskRequest& request) {
    return synthesize(request, true);
}

// Drops the controller's progress so that a later stream does not continue an earlier one.
void Qwen3TTSSession::reset_stream_state() {
    stream_.reset();
}

// Runs one request from checks to joined audio, for both modes. Work is ordered so that refusals
// come first: options, then the voice reference, then the text length of all chunks, and only then
// the models.
runtime::TaskResult Qwen3TTSSession::synthesize(const runtime::TaskRequest& request, bool streaming) {
    require_prepared("Qwen3 TTS run");
    const auto start = Clock::now();

    const Qwen3TTSConfig& config = assets_->config;
    check_qwen3_tts_request_options(request, config);
    // Every run has had the schedule checked above; only a streaming one uses it.
    const Qwen3TTSStreamSettings stream_settings = qwen3_tts_stream_settings(request.options);
    // Zero marks the non-streaming path in generate_audio. It cannot clash with a real schedule,
    // whose value is at least 1.
    const std::int64_t frames_per_event = streaming ? stream_settings.frames_per_event : 0;
    const StreamingAudioChunkPolicy policy = streaming ? stream_settings.policy : StreamingAudioChunkPolicy::grow;

    // Created before the work that may throw, so the destructor also covers a request that fails
    // halfway.
    TalkerCachedStepReleaseGuard guard(talker_runtime_.get(), settings_.mem_saver);
    const std::int64_t chunk_size = text::parse_text_chunk_size_override(request.options).value_or(kDefaultTextChunk);
    const std::vector<runtime::TaskRequest> chunks = runtime::chunk_text_request(request, chunk_size);
    const std::int64_t limit = config.talker.max_position_embeddings;
    // Stitching collects the codes of all chunks and decodes them in one go. Streaming has to
    // deliver audio before the last chunk is generated, so it never stitches.
    const bool stitch = !streaming && settings_.stitch_decode;

    double prompt_ms = 0.0;
    double talker_ms = 0.0;
    double decoder_ms = 0.0;
    AudioBuffer joined;

    // Each model type turns a chunk's request into a talker prefill (and, for an ICL voice
    // prompt, the reference codes voiced in front of the chunk's own); the rest is shared.
    struct ChunkPrompt {
        Qwen3TalkerPrefill prefill;
        // Borrowed from the voice prompt cache and valid only until the next prompt is resolved.
        // Null means there is no reference to decode in front of the chunk.
        const codecs::Qwen3SpeechCodes* reference = nullptr;
    };
    // Set by exactly one case of the switch and called once per chunk. The lambdas refer to the
    // builders and timers by reference, so these are declared outside the switch and outlive the
    // calls.
    std::function<ChunkPrompt(const Qwen3TTSRequest&)> build_chunk;
    std::optional<Qwen3TTSVoiceClonePromptBuilder> clone_builder;
    std::optional<Qwen3TTSCustomVoicePromptBuilder> custom_builder;
    std::optional<Qwen3TTSVoiceDesignPromptBuilder> design_builder;
    double voice_prompt_ms = 0.0;
    // Adds up build time over all chunks. Resolving a voice prompt is timed separately, because a
    // cache hit and a fresh encoding differ greatly in cost.
    const auto timed_prefill = [&prompt_ms](const auto& build) {
        const auto build_start = Clock::now();
        Qwen3TalkerPrefill prefill = build();
        prompt_ms += elapsed_ms(build_start);
        return prefill;
    };
    switch (config.tts_model_type) {
        case Qwen3TTSModelType::base:
            // Checked on the first chunk before any encoder runs. The duration limit below is the
            // position count divided by 12.5, written as times 2 over 25 to stay in integers:
            // 32768 positions would allow 65536 / 25 = 2621 seconds.
            if (!make_request(chunks.front(), config).voice_clone) {
                throw runtime::InvalidRequestError("Qwen3 base TTS requires voice clone reference audio");
            }
            // The reference's codes (12.5 frames a second) go into the talker's prompt, which
            // holds at most its positions: a longer recording could never be used, and both
            // encoders' memory grows with its length.
            runtime::require_reference_duration(make_request(chunks.front(), config).voice_clone->reference_audio,
                                                limit * 2 / 25, "Qwen3 voice clone reference audio");
            if (!speech_encoder_ || !speaker_encoder_) {
                throw std::runtime_error("Qwen3 base TTS session is missing voice clone runtimes");
            }
            clone_builder.emplace(*tokenizer_, *speech_encoder_, *speaker_encoder_, limit);
            build_chunk = [&](const Qwen3TTSRequest& chunk_request) {
                const auto voice_start = Clock::now();
                const Qwen3VoiceClonePrompt* prompt = resolve_voice_prompt(*chunk_request.voice_clone, *clone_builder);
                voice_prompt_ms += elapsed_ms(voice_start);
                ChunkPrompt chunk{timed_prefill([&] { return clone_builder->build_prefill(chunk_request, *prompt); })};
                // Only an ICL prompt that has codes needs them decoded in front of the speech.
                // Otherwise the pointer stays null and nothing is prepended or trimmed.
                if (prompt->icl_mode && prompt->ref_codes) chunk.reference = &*prompt->ref_codes;
                return chunk;
            };
            joined.channels = 1;
            break;
        case Qwen3TTSModelType::custom_voice:
            custom_builder.emplace(*tokenizer_, limit, limit);
            build_chunk = [&](const Qwen3TTSRequest& chunk_request) {
                return ChunkPrompt{timed_prefill([&] { return custom_builder->build_prefill(chunk_request); })};
            };
            break;
        case Qwen3TTSModelType::voice_design:
            design_builder.emplace(*tokenizer_, limit, limit);
            build_chunk = [&](const Qwen3TTSRequest& chunk_request) {
                return ChunkPrompt{timed_prefill([&] { return design_builder->build_prefill(chunk_request); })};
            };
            break;
    }

    // Every chunk's text is checked first, so a chunk too long for the talker is refused before
    // any model runs (the builders check it again with the prompt they build).
    // Every chunk shares the request's options, so its frames and the rows they leave.
    const std::int64_t max_tokens = qwen3_tts_generation_options_from_request(request, config).max_tokens;
    const std::int64_t memory_rows = qwen3_talker_max_prompt_rows(*talker_weights_, max_tokens);
    for (const runtime::TaskRequest& chunk : chunks) {
        check_qwen3_text_token_limit(*tokenizer_, config.tts_model_type, chunk.text->text, limit, memory_rows,
                                     max_tokens);
    }

    codecs::Qwen3SpeechCodes stitched;
    std::optional<codecs::Qwen3SpeechCodes> stitched_reference;
    for (const runtime::TaskRequest& chunk : chunks) {
        const Qwen3TTSRequest chunk_request = make_request(chunk, config);
        const ChunkPrompt prompt = build_chunk(chunk_request);
        if (stitch) {
            // The empty callback means that no frame is handed out during generation; the codes
            // are taken from the result.
            const auto talker_start = Clock::now();
            const Qwen3TalkerCodes codes = talker_runtime_->generate(
                prompt.prefill, chunk_request.options, chunk_request.options.repetition_penalty, {});
            talker_ms += elapsed_ms(talker_start);
            append_speech_codes(stitched, codes.codes);
            // Copied rather than pointed to, because resolving the next chunk's prompt may
            // invalidate the pointer. Only the first one is kept, since the stitched sequence
            // needs the reference once, at its very front.
            if (!stitched_reference && prompt.reference != nullptr) stitched_reference = *prompt.reference;
        } else {
            runtime::append_audio_buffer(joined, generate_audio(prompt.prefill, chunk_request.options, prompt.reference,
                                                                frames_per_event, policy, talker_ms, decoder_ms));
        }
    }
    if (stitch) {
        const auto decode_start = Clock::now();
        // A single decode also carries the decoder's context across chunk borders, and the
        // reference is trimmed once from the joined audio.
        joined = decode_speech(stitched, stitched_reference ? &*stitched_reference : nullptr);
        decoder_ms += elapsed_ms(decode_start);
    }

    // Released explicitly so that a failure reaches the caller and the time spent counts towards
    // the wall time logged below. The guard's destructor then does nothing.
    guard.release();
    switch (config.tts_model_type) {
        case Qwen3TTSModelType::base:
            debug::timing_log_scalar("qwen3_tts.voice_prompt_ms", voice_prompt_ms);
            debug::timing_log_scalar("qwen3_tts.prefill_build_ms", prompt_ms);
            break;
        case Qwen3TTSModelType::custom_voice:
            debug::timing_log_scalar("qwen3_tts.custom_voice_prefill_build_ms", prompt_ms);
            break;
        case Qwen3TTSModelType::voice_design:
            debug::timing_log_scalar("qwen3_tts.voice_design_prefill_build_ms", prompt_ms);
            break;
    }
    debug::timing_log_scalar("qwen3_tts.talker_ms", talker_ms);
    debug::timing_log_scalar("qwen3_tts.speech_decoder_ms", decoder_ms);
    debug::timing_log_scalar("session.wall_ms", elapsed_ms(start));
    runtime::TaskResult result;
    result.audio = std::move(joined);
    return result;
}

const Qwen3VoiceClonePrompt* Qwen3TTSSession::resolve_voice_prompt(const Qwen3VoiceCloneInput& input,
                                                                   const Qwen3TTSVoiceClonePromptBuilder& builder) {
    // The cache runs the builder only on a miss, so chunks that share a reference do not encode it
    // again.
    return voice_prompt_cache_.resolve(input, [&] { return builder.build_voice_prompt(input); });
}

// Generates and decodes one chunk. The two timers are references that accumulate over the chunks
// of a request.
AudioBuffer Qwen3TTSSession::generate_audio(const Qwen3TalkerPrefill& prefill, const Qwen3TTSGenerationOptions& options,
                                            const codecs::Qwen3SpeechCodes* reference_codes,
                                            std::int64_t frames_per_event, StreamingAudioChunkPolicy policy,
                                            double& talker_ms, double& decoder_ms) {
    if (frames_per_event == 0) {
        const auto talker_start = Clock::now();
        const Qwen3TalkerCodes codes = talker_runtime_->generate(prefill, options, options.repetition_penalty, {});
        talker_ms += elapsed_ms(talker_start);
        const auto decode_start = Clock::now();
        AudioBuffer audio = decode_speech(codes.codes, reference_codes);
        decoder_ms += elapsed_ms(decode_start);
        return audio;
    }

    const runtime::StreamingAudioConfig stream_config{policy, frames_per_event, assets_->config.talker.num_code_groups,
                                                      kStreamContextFrames, 0};
    // Stored in a controller that is a member and outlives this call, so the frame count is
    // captured by value.
    const auto decode_window = [this, frames_per_event](const runtime::StreamingAudioWindow<int>& window) {
        // The window's data holds context, new and lookahead frames back to back, with
        // frame_values codes each. With 25 context, 12 new and no lookahead frames of 16 codes, 37
        // frames or 592 values are copied.
        const std::int64_t frames = window.context_frames + window.emit_frames + window.lookahead_frames;
        codecs::Qwen3SpeechCodes codes;
        codes.values.assign(window.data, window.data + frames * window.frame_values);
        codes.frames = frames;
        codes.codebooks = window.frame_values;
        if (rknn_speech_decoder_) {
            // The context may not exceed 25 frames, at least one frame must follow it, and no more
            // than frames_per_event may. With 12 per event, 37 frames of which 25 are context
            // pass, since 37 - 25 = 12; 38 frames would be refused.
            if (window.context_frames > kStreamContextFrames || window.context_frames >= frames ||
                frames_per_event < frames - window.context_frames || window.frame_values != decoder_codebooks_) {
                throw std::runtime_error("Qwen3 streaming speech decoder received invalid codec shape");
            }
            AudioBuffer audio;
            audio.sample_rate = codecs::Qwen3SpeechTokenizerDecoderRuntime::kSampleRate;
            audio.channels = 1;
            // The last argument is true for a window before which nothing has been emitted, which
            // marks the start of a stream.
            audio.samples = rknn_speech_decoder_->step(codes.values, frames, codes.codebooks, window.context_frames,
                                                       window.emitted_frames == 0);
            return audio;
        }
        return speech_decoder_->decode_stream_chunk(codes, window.context_frames, frames_per_event);
    };
    // The controller receives the reference codes as flat values, and an empty vector when the
    // chunk has none.
    const std::vector<int> reference =
        reference_codes != nullptr ? reference_codes->values : std::vector<int>{};
    // Must come before generation, because the talker's callback pushes frames into the controller
    // from the first step on.
    stream_.begin(
        stream_config, decode_window, event_sink ? event_sink : runtime::StreamingAudioController<int>::SinkFn{},
        reference,
        [this] {
            // Resets whichever decoder the constructor built, so that state from an earlier chunk
            // or request does not leak into this one.
            if (rknn_speech_decoder_) {
                rknn_speech_decoder_->reset();
            } else {
                speech_decoder_->reset_stream();
            }
        },
        [] {
            // An empty buffer that still carries the sample rate and channel count, so it has the
            // same format as decoded audio.
            AudioBuffer tail;
            tail.sample_rate = codecs::Qwen3SpeechTokenizerDecoderRuntime::kSampleRate;
            tail.channels = 1;
            return tail;
        });
    const auto talker_start = Clock::now();
    // Each frame is pushed as soon as it is generated, so decoding and publishing happen inside
    // this call.
    talker_runtime_->generate(prefill, options, options.repetition_penalty,
                              [this](const std::vector<std::int32_t>& frame) { stream_.push(frame); });
    // Takes the nested work out of the talker's time: 1000 ms in all with 300 ms of decoding and
    // 50 ms of publishing counts as 650 ms. It has to be computed before finish, which can add
    // decoding time that lies outside the measured span.
    talker_ms += elapsed_ms(talker_start) - stream_.decode_ms() - stream_.publish_ms();
    AudioBuffer audio = stream_.finish();
    // Read after finish so that decoding done there is included.
    decoder_ms += stream_.decode_ms();
    if (audio.samples.empty()) throw std::runtime_error("Qwen3 TTS generated no audio frames");
    return audio;
}

// Decodes a complete code sequence. With a reference it calls itself once on the combined codes,
// passing null so that the recursion ends, and then cuts the reference's samples off.
AudioBuffer Qwen3TTSSession::decode_speech(const codecs::Qwen3SpeechCodes& codes,
                                           const codecs::Qwen3SpeechCodes* reference_codes) const {
    if (reference_codes != nullptr) {
        return trim_reference_audio(decode_speech(prepend_reference_codes(*reference_codes, codes), nullptr),
                                    reference_codes->frames);
    }
    if (!rknn_speech_decoder_) return speech_decoder_->decode(codes);
    // These checks guard the RKNN path only; the GGML decoder has already returned above.
    if (codes.frames <= 0 || codes.codebooks != decoder_codebooks_) {
        throw std::runtime_error("Qwen3 speech decoder received invalid codec shape");
    }
    // The payload must match its declared shape: 100 frames of 16 codebooks need exactly 1600
    // values.
    if (static_cast<std::int64_t>(codes.values.size()) != codes.frames * codes.codebooks) {
        throw std::runtime_error("Qwen3 speech decoder codec payload size mismatch");
    }
    AudioBuffer audio;
    audio.sample_rate = codecs::Qwen3SpeechTokenizerDecoderRuntime::kSampleRate;
    audio.channels = 1;
    audio.samples = rknn_speech_decoder_->decode(codes.values, codes.frames, codes.codebooks);
    return audio;
}

}  // namespace engine::models::qwen3_tts
