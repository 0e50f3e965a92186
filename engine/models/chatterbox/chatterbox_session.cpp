/*
 * Runs offline speech synthesis in a cloned voice, and voice conversion, behind one session with a
 * prepare step and a run step. For synthesis, prepare fixes a config, loads the models for its
 * language and derives conditionals from the reference voice; run must then bring a matching
 * config, cuts the text into chunks and joins the audio made for them. For conversion, prepare
 * builds the component, and run reads a source and a target voice and re-voices the one as the
 * other. Two caches keyed by audio content spare repeated work on the same voice. Options are
 * checked again on both steps, before any model is loaded or run.
 */
#include "engine/models/chatterbox/chatterbox_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/codecs/s3gen/s3gen_runtime.h"
#include "engine/debug/trace_log.h"
#include "engine/models/chatterbox/chatterbox_loader.h"
#include "engine/models/chatterbox/chatterbox_text_normalization.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "engine/options/invalid_request_error.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/declared_option_check.h"
#include "engine/runtime/option_parsers.h"
#include "engine/runtime/task_request.h"
#include "engine/text/blank_text.h"
#include "engine/text/text_chunking.h"

namespace engine::models::chatterbox {
namespace {

using assets::TensorStorageType;
using Clock = std::chrono::steady_clock;

// Labels the audio of both tasks, and is the rate at which a conversion's target voice file is
// loaded.
constexpr std::int32_t kOutputSampleRate = 24000;
// Applies to a conversion source read from a file; audio handed over in the request keeps the rate
// it came with.
constexpr std::int32_t kSourceSampleRate = 16000;
// The S3 speech tokenizer takes at most 30 s of a voice (750 tokens), and of that the
// conditionals keep 10 s for S3Gen and 6 s for the T3 prompt; the voice encoder and the
// resamplers would otherwise grow with whatever length a caller sends.
constexpr std::int64_t kMaxReferenceSeconds = 30;
// The recording a conversion re-voices goes through the same tokenizer whole: its attention
// spans every token of it, so its memory grows with the square of the length.
constexpr std::int64_t kMaxConversionSourceSeconds = 30;
// Both the file reader and the duration check get this text, so the two ways of giving a source
// are described alike.
constexpr const char* kVcSourceWhat = "Chatterbox VC source audio";
constexpr const char* kVcTargetWhat = "Chatterbox VC target voice";
// Used when the request sets no chunk size of its own.
constexpr std::int64_t kDefaultChunkSize = 128;
// An absolute tolerance, not a relative one: 0.5 and 0.5000005 count as equal, 0.5 and 0.50001 do
// not. From 16 upwards neighbouring floats lie about 1.9e-6 apart, so there the comparison is in
// effect exact.
constexpr float kConfigTolerance = 1e-6f;

// A new key with the "chatterbox." prefix must also go into kSessionOptionKeys, or
// resolve_t3_weight_storage_type refuses it as unknown when a session is created.
constexpr const char* kWeightTypeKey = "chatterbox.weight_type";
constexpr const char* kT3WeightTypeKey = "chatterbox.t3_weight_type";
constexpr const char* kMultilingualKey = "chatterbox.multilingual_t3";
constexpr const char* kMemSaverKey = "chatterbox.mem_saver";
constexpr const char* kConditionalsSlotsKey = "chatterbox.conditionals_cache_slots";
constexpr const char* kVcSlotsKey = "chatterbox.vc_reference_cache_slots";

// The nine session options; all but the two weight types are also read without the prefix.
constexpr std::array<std::string_view, 9> kSessionOptionKeys = {
    kWeightTypeKey,
    kT3WeightTypeKey,
    kMultilingualKey,
    kMemSaverKey,
    kConditionalsSlotsKey,
    kVcSlotsKey,
    "chatterbox.encoder_condition_samples",
    "chatterbox.decoder_condition_samples",
    "chatterbox.t3_speech_cond_prompt_len",
};

// The clock is monotonic, so a change of the system time cannot make a duration negative.
double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

float float_option(const runtime::OptionMap& options, runtime::OptionNames names, float fallback) {
    return runtime::parse_float_option(options, names).value_or(fallback);
}

// An absent option gives nullopt rather than false, so the caller picks the default: do_sample
// falls back to true, greedy to false.
std::optional<bool> bool_option(const runtime::OptionMap& options, runtime::OptionNames names) {
    const std::optional<runtime::OptionMatch> match = runtime::find_option_match(options, names);
    if (!match) return std::nullopt;
    return runtime::parse_bool_option(match->second, match->first);
}

// Accepts an option both with the prefix and under its bare name; the range is left to the caller
// to check.
std::int64_t integer_session_option(const runtime::SessionOptions& options, std::string_view key, std::string_view bare,
                                    std::int64_t fallback) {
    return runtime::parse_i64_option(options.options, {key, bare}).value_or(fallback);
}

// One slot unless set. Zero is a valid answer and means that nothing is kept, a case
// run_voice_cloning handles on its own.
std::size_t cache_capacity(const runtime::SessionOptions& options, std::string_view key, std::string_view bare) {
    const std::int64_t slots = integer_session_option(options, key, bare, 1);
    // Must come before the cast: -1 turned into an unsigned size would become an enormous
    // capacity.
    if (slots < 0) throw runtime::InvalidRequestError(std::string(key) + " must be non-negative");
    return static_cast<std::size_t>(slots);
}

// The other names under which the session reads declared request options.
constexpr runtime::DeclaredOptionAlias kRequestAliases[] = {
    {"flow_guidance_scale", "s3gen_cfg_rate"},
    {"num_inference_steps", "max_steps"},
    {"text_chunk_size", "chunk_size"},
};

// Everything of the voice-clone config that the options give, but the seed.
ChatterboxVoiceCloneConfig voice_clone_settings(const runtime::OptionMap& options) {
    // The seed and the language are filled in by make_voice_clone_config. Keeping them out lets
    // the option check call this without drawing a random seed.
    ChatterboxVoiceCloneConfig config;
    config.exaggeration = float_option(options, {"exaggeration"}, 0.5f);
    config.guidance_scale = float_option(options, {"guidance_scale"}, 0.5f);
    config.temperature = float_option(options, {"temperature"}, 0.8f);
    config.repetition_penalty = float_option(options, {"repetition_penalty"}, 1.2f);
    config.min_p = float_option(options, {"min_p"}, 0.05f);
    config.top_p = float_option(options, {"top_p"}, 1.0f);
    config.flow_guidance_scale = float_option(options, {"flow_guidance_scale", "s3gen_cfg_rate"}, 0.7f);
    config.max_tokens = runtime::parse_positive_i64_option(options, {"max_tokens"}, 384);
    config.do_sample = bool_option(options, {"do_sample"}).value_or(true);
    // greedy can switch sampling off but not on: greedy=true wins over do_sample=true, while
    // greedy=false leaves do_sample=false as it is.
    if (bool_option(options, {"greedy"}).value_or(false)) config.do_sample = false;
    config.stop_on_eos = bool_option(options, {"stop_on_eos"}).value_or(true);
    return config;
}

// The sampling rules of the token sampler: the filters take probabilities, and a penalty or a
// temperature at zero or below would turn the logits around or divide by zero. A top_p of 1 or
// more only switches its filter off.
void check_voice_clone_sampling(const ChatterboxVoiceCloneConfig& config) {
    // The temperature matters here only when sampling, so a greedy request with temperature 0
    // passes. The negated form also catches NaN, for which each comparison is false.
    if (config.do_sample && !(std::isfinite(config.temperature) && config.temperature > 0.0f)) {
        throw runtime::InvalidRequestError("temperature must be a positive finite number when sampling");
    }
    if (!(std::isfinite(config.repetition_penalty) && config.repetition_penalty > 0.0f)) {
        throw runtime::InvalidRequestError("repetition_penalty must be finite and positive");
    }
    if (!(std::isfinite(config.top_p) && config.top_p >= 0.0f)) {
        throw runtime::InvalidRequestError("top_p must be finite and non-negative");
    }
    // Needs no isfinite: NaN fails both comparisons and infinity fails the upper one, so both end
    // up refused.
    if (!(config.min_p >= 0.0f && config.min_p <= 1.0f)) {
        throw runtime::InvalidRequestError("min_p must be finite and in [0, 1]");
    }
}

// As with the clone settings, the seed is left to the make function, so that checking options
// draws none.
ChatterboxVoiceConversionConfig voice_conversion_settings(const runtime::OptionMap& options) {
    ChatterboxVoiceConversionConfig config;
    config.flow_guidance_scale = float_option(options, {"flow_guidance_scale", "s3gen_cfg_rate"}, 0.7f);
    config.num_inference_steps = runtime::parse_flow_steps_option(options, {"num_inference_steps", "max_steps"}, 10);
    return config;
}

// A drawn zero would ask T3 and S3Gen for a new random seed on every run; the session keeps one.
std::uint32_t fresh_seed() {
    // The loop tests the value after the cast to 32 bits, so a draw that becomes zero through the
    // cast is repeated as well.
    std::uint32_t seed = 0;
    while (seed == 0) seed = static_cast<std::uint32_t>(components::choose_seed(0));
    return seed;
}

// NaN matches nothing, itself included, because the difference is NaN and the comparison then
// false.
bool floats_match(float a, float b) {
    return std::fabs(a - b) <= kConfigTolerance;
}

// Decides whether a run may use what prepare fixed. A field added to the config has to be added
// here too, or a run could differ in it unnoticed and still be synthesized with the prepared
// value.
bool same_config(const ChatterboxVoiceCloneConfig& a, const ChatterboxVoiceCloneConfig& b) {
    return floats_match(a.exaggeration, b.exaggeration) && floats_match(a.guidance_scale, b.guidance_scale) &&
           floats_match(a.temperature, b.temperature) && floats_match(a.repetition_penalty, b.repetition_penalty) &&
           floats_match(a.min_p, b.min_p) && floats_match(a.top_p, b.top_p) &&
           floats_match(a.flow_guidance_scale, b.flow_guidance_scale) && a.language == b.language &&
           a.max_tokens == b.max_tokens && a.seed == b.seed && a.do_sample == b.do_sample &&
           a.stop_on_eos == b.stop_on_eos;
}

// Gives null when any of the three levels is missing. The pointer leads into the caller's voice
// condition and is valid no longer than that is.
const runtime::AudioBuffer* reference_audio(const std::optional<runtime::VoiceCondition>& voice) {
    if (!voice || !voice->reference || !voice->reference->audio) return nullptr;
    return &*voice->reference->audio;
}

// The assets' sources keep only the back-end copies once a component is built.
void release_sources(const ChatterboxAssets& assets) {
    // Sources that are null are skipped. A session that goes from English to a multilingual
    // language and back loads the English source again after it was released here, so releasing
    // must not make a source unusable.
    for (const assets::TensorSourcePtr& source :
         {assets.voice_encoder_weights, assets.s3gen_weights, assets.t3_english_weights,
          assets.t3_multilingual_v2_weights, assets.t3_multilingual_v3_weights}) {
        if (source) source->release_storage();
    }
}

// Shared by the synthesis and the conversion component, so both get S3Gen with the same default
// config and binding and differ at most in the weight type.
codecs::s3gen::S3GenRuntime make_s3gen_runtime(const ChatterboxAssets& assets, const core::ExecutionContext& context,
                                               TensorStorageType weight_type) {
    return codecs::s3gen::S3GenRuntime(assets.s3gen_weights, context, codecs::s3gen::S3GenConfig{},
                                       codecs::s3gen::S3GenRuntimeOptions{weight_type, false},
                                       codecs::s3gen::S3GenWeightBinding{});
}

// The three T3 checkpoints in the order of ChatterboxSession::t3_held_, with what a language that
// needs a missing one is told.
struct T3Checkpoint {
    // A pointer to member rather than a source, so the table can be a compile-time constant and be
    // applied to whichever assets a session holds.
    assets::TensorSourcePtr ChatterboxAssets::*source;
    const char* what;
    const char* resource;
};
// The position in this table is also the index into t3_held_ and the result of
// t3_checkpoint_index; reordering the rows means changing that function too.
constexpr T3Checkpoint kT3Checkpoints[] = {
    {&ChatterboxAssets::t3_english_weights, "English T3 checkpoint", "t3_english_weights"},
    {&ChatterboxAssets::t3_multilingual_v2_weights, "multilingual T3 checkpoint v2", "t3_multilingual_v2_weights"},
    {&ChatterboxAssets::t3_multilingual_v3_weights, "multilingual T3 checkpoint v3", "t3_multilingual_v3_weights"},
};

// The version is the 0 or 1 from resolve_multilingual_t3_version, not the number in the name: 0
// picks row 1 (v2) and 1 picks row 2 (v3). A language that does not use the multilingual T3 gets
// row 0 whatever the version is.
std::size_t t3_checkpoint_index(const std::string& language, std::int32_t multilingual_version) {
    if (!chatterbox_language_uses_multilingual_t3(language)) return 0;
    return multilingual_version == 1 ? 2 : 1;
}

}  // namespace

// Sample rate and channel count are part of the identity, since the same samples at another rate
// are a different sound. The sizes have to be compared before std::equal, which reads as many
// samples from b as a has.
bool ChatterboxAudioBufferEqual::operator()(const runtime::AudioBuffer& a, const runtime::AudioBuffer& b) const {
    // std::equal on floats: NaN compares unequal to everything, itself included.
    return a.sample_rate == b.sample_rate && a.channels == b.channels && a.samples.size() == b.samples.size() &&
           std::equal(a.samples.begin(), a.samples.end(), b.samples.begin());
}

bool ChatterboxConditionalsCacheKeyEqual::operator()(const ChatterboxConditionalsCacheKey& a,
                                                     const ChatterboxConditionalsCacheKey& b) const {
    // The audio comes last because it is the costly part: a different language or exaggeration
    // settles the answer without going through the samples. Settings outside the key, such as
    // temperature, do not cause a miss.
    return a.language == b.language && floats_match(a.exaggeration, b.exaggeration) &&
           ChatterboxAudioBufferEqual{}(a.audio, b.audio);
}

// Makes a complete config from the options of one request. Called twice without a seed option it
// gives two different seeds in all likelihood, which is why run_voice_cloning puts the prepared
// seed back.
ChatterboxVoiceCloneConfig make_voice_clone_config(const runtime::OptionMap& options, const std::string& language) {
    ChatterboxVoiceCloneConfig config = voice_clone_settings(options);
    const std::optional<std::uint32_t> seed = runtime::parse_u32_option(options, {"seed"});
    // A seed the caller sets is kept as given, zero included; only a missing one is drawn.
    config.seed = seed ? *seed : fresh_seed();
    // Normalized here so that later comparisons, with the loaded language and in the cache key,
    // work on one spelling.
    config.language = normalize_chatterbox_language_code(language);
    return config;
}

// Conversion makes this config anew in each run and compares it with no earlier one, so runs
// without a seed option draw their own seeds.
ChatterboxVoiceConversionConfig make_voice_conversion_config(const runtime::OptionMap& options) {
    ChatterboxVoiceConversionConfig config = voice_conversion_settings(options);
    const std::optional<std::uint32_t> seed = runtime::parse_u32_option(options, {"seed"});
    config.seed = seed ? *seed : fresh_seed();
    return config;
}

// Parses the request options for the sake of the errors and drops the values; prepare and run both
// call it before anything else uses the options.
void check_chatterbox_request_options(const runtime::OptionMap& options, runtime::VoiceTaskKind task) {
    // The sampler's rules hold for any task: a value the task never reads is a mistake all the same.
    check_voice_clone_sampling(voice_clone_settings(options));
    const ChatterboxVoiceConversionConfig conversion = voice_conversion_settings(options);
    // The conversion's flow decoder takes no guidance rate below 0 (named as the caller set it).
    const auto rate = runtime::find_option_match(options, {"flow_guidance_scale", "s3gen_cfg_rate"});
    // The default rate of 0.7 passes anyway, so requiring that the option was set loses nothing
    // and provides the name for the message. Written as a negation, the test also refuses NaN.
    if (task == runtime::VoiceTaskKind::vc && rate && !(conversion.flow_guidance_scale >= 0.0f)) {
        throw runtime::InvalidRequestError(rate->first + " must be non-negative");
    }
    // The result is unused on purpose: the call is there so that a malformed seed is reported
    // before any work starts.
    runtime::parse_u32_option(options, {"seed"});
    text::parse_text_chunk_size_override(options);
    // Static, so the declared options are fetched on the first call and reused by later ones.
    static const std::vector<runtime::CliOptionInfo> declared = chatterbox_option_interface().request_options;
    runtime::check_declared_options(options, declared, kRequestAliases);
}

// Looks the key up exactly as given, with no bare form, and leaves the parsed type unrestricted;
// validate_chatterbox_weight_storage narrows it down.
TensorStorageType option_weight_type(const runtime::SessionOptions& options, std::string_view key,
                                     TensorStorageType fallback) {
    const auto found = options.options.find(std::string(key));
    if (found == options.options.end()) return fallback;
    return runtime::parse_requested_storage_type(found->second);
}

// Works as an allow list: a storage type added to the enum later is refused until it is listed
// here.
void validate_chatterbox_weight_storage(TensorStorageType type, std::string_view key) {
    switch (type) {
        case TensorStorageType::native:
        case TensorStorageType::f32:
        case TensorStorageType::f16:
        case TensorStorageType::bf16:
        case TensorStorageType::q8_0:
            return;
        default:
            throw runtime::InvalidRequestError(std::string(key) +
                                               " currently supports only native, f32, f16, bf16, and q8_0");
    }
}

// Besides choosing the type, this is where misspelled session options are caught, so it has to run
// for every session. Names without the "chatterbox." prefix are passed over, as they may belong to
// something else.
TensorStorageType resolve_t3_weight_storage_type(const runtime::SessionOptions& options) {
    for (const auto& [key, value] : options.options) {
        if (!key.starts_with("chatterbox.")) continue;
        if (std::find(kSessionOptionKeys.begin(), kSessionOptionKeys.end(), key) == kSessionOptionKeys.end()) {
            throw runtime::InvalidRequestError("unknown Chatterbox session option: " + key);
        }
    }
    // The T3 key wins, then the general key, then native: with only chatterbox.weight_type=q8_0
    // set, T3 is q8_0 too. The general key is parsed in either case, since it is evaluated as the
    // fallback argument.
    const TensorStorageType type = option_weight_type(
        options, kT3WeightTypeKey, option_weight_type(options, kWeightTypeKey, TensorStorageType::native));
    // An inherited type is refused under the key that was set.
    validate_chatterbox_weight_storage(type,
                                       options.options.contains(kT3WeightTypeKey) ? kT3WeightTypeKey : kWeightTypeKey);
    return type;
}

// Maps the option to the number t3_checkpoint_index expects: 0 for v2 or when unset, 1 for v3.
// Whether the model holds that checkpoint is not asked here but in t3_source.
std::int32_t resolve_multilingual_t3_version(const runtime::SessionOptions& options) {
    const std::optional<std::string> value =
        runtime::find_option(options.options, {kMultilingualKey, "multilingual_t3"});
    if (!value || *value == "v2") return 0;
    if (*value == "v3") return 1;
    throw runtime::InvalidRequestError("chatterbox.multilingual_t3 must be v2 or v3");
}

// The lengths are counts at the fixed rates set below: 96000 samples at 16000 Hz are 6 s, and
// 240000 at 24000 Hz are 10 s. At 25 speech tokens per second (750 for 30 s), a prompt of 150
// tokens covers the same 6 s.
ChatterboxPromptPrepConfig chatterbox_prompt_prep_config(const runtime::SessionOptions& options) {
    ChatterboxPromptPrepConfig config;
    config.encoder_condition_samples =
        integer_session_option(options, "chatterbox.encoder_condition_samples", "encoder_condition_samples", 96000);
    config.decoder_condition_samples =
        integer_session_option(options, "chatterbox.decoder_condition_samples", "decoder_condition_samples", 240000);
    config.t3_speech_cond_prompt_len =
        integer_session_option(options, "chatterbox.t3_speech_cond_prompt_len", "t3_speech_cond_prompt_len", 150);
    config.encoder_sample_rate = 16000;
    config.decoder_sample_rate = 24000;
    return config;
}

// Loads the tokenizer, S3Gen and CAM++ from the one S3Gen source, then hands them over to the
// component, which becomes their owner.
std::unique_ptr<ChatterboxVCComponent> make_chatterbox_vc_component(const ChatterboxAssets& assets,
                                                                    const runtime::SessionOptions& options,
                                                                    const core::ExecutionContext& context,
                                                                    TensorStorageType weight_type, bool mem_saver) {
    S3TokenizerComponent tokenizer =
        S3TokenizerComponent::load_from_source(*assets.s3gen_weights, context, weight_type);
    codecs::s3gen::S3GenRuntime s3gen = make_s3gen_runtime(assets, context, weight_type);
    components::CAMPPlusEncoderComponent campplus =
        components::CAMPPlusEncoderComponent::load_from_source(assets.s3gen_weights, context, weight_type);
    // Has to follow the last of the three loads, since they all read the source whose storage is
    // given up here.
    release_sources(assets);
    return std::make_unique<ChatterboxVCComponent>(std::move(tokenizer), std::move(campplus), std::move(s3gen),
                                                   chatterbox_prompt_prep_config(options), mem_saver);
}

// Settles and checks the options, the task and the mode, but builds no component; that waits for
// prepare. A bad option or an unsupported task therefore fails before any model weights are
// loaded.
ChatterboxSession::ChatterboxSession(const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
                                     std::shared_ptr<const ChatterboxAssets> assets)
    : RuntimeSessionBase(options), spec_(spec), assets_(std::move(assets)) {
    if (!assets_) throw std::runtime_error("Chatterbox session requires assets");
    t3_weight_type_ = resolve_t3_weight_storage_type(options);
    // Does not inherit from the T3 key: with only chatterbox.t3_weight_type set, the other parts
    // stay native.
    weight_type_ = option_weight_type(options, kWeightTypeKey, TensorStorageType::native);
    validate_chatterbox_weight_storage(weight_type_, kWeightTypeKey);
    multilingual_t3_version_ = resolve_multilingual_t3_version(options);
    if (const auto mem_saver = runtime::find_option_match(options.options, {kMemSaverKey, "mem_saver"})) {
        mem_saver_ = runtime::parse_bool_option(mem_saver->second, kMemSaverKey);
    }
    // The two caches are sized separately, so conversion references can be kept while conditionals
    // are not, or the other way round.
    conditionals_cache_.set_capacity(cache_capacity(options, kConditionalsSlotsKey, "conditionals_cache_slots"));
    vc_reference_cache_.set_capacity(cache_capacity(options, kVcSlotsKey, "vc_reference_cache_slots"));
    const runtime::VoiceTaskKind task = spec_.task;
    if (task != runtime::VoiceTaskKind::tts && task != runtime::VoiceTaskKind::clon &&
        task != runtime::VoiceTaskKind::vc) {
        throw std::runtime_error("Chatterbox session supports --task tts, --task clon, or --task vc");
    }
    if (spec_.mode != runtime::RunMode::offline)
        throw std::runtime_error("Chatterbox session only supports offline mode");
    for (std::size_t i = 0; i < std::size(kT3Checkpoints); ++i) {
        // Recorded once per checkpoint, so t3_source can refuse a language by looking at a flag.
        t3_held_[i] = holds_t3_checkpoint(*(assets_.get()->*kT3Checkpoints[i].source));
    }
}

// Spells out the teardown order instead of leaving it to the order of the members: cached results
// first, then the components, then the kept parts, and the shared assets last. A new member that
// depends on a component should be released before it.
ChatterboxSession::~ChatterboxSession() {
    vc_reference_cache_.clear();
    prepared_conditionals_.reset();
    conditionals_cache_.clear();
    clone_config_.reset();
    tts_language_.reset();
    vc_component_.reset();
    tts_component_.reset();
    tts_language_free_parts_.reset();
    assets_.reset();
}

// May be called repeatedly. For conversion a second call keeps the component that is there, and
// the request's audio is not looked at until run.
void ChatterboxSession::prepare(const runtime::SessionPreparationRequest& request) {
    check_chatterbox_request_options(request.options, spec_.task);
    if (spec_.task == runtime::VoiceTaskKind::vc) {
        if (!vc_component_) {
            vc_component_ =
                make_chatterbox_vc_component(*assets_, options(), execution_context(), weight_type_, mem_saver_);
        }
        mark_prepared();
        return;
    }
    prepare_voice_cloning(request);
}

// Called before the models are loaded, so a budget that is too large costs no load. With a table
// of 100 rows, 99 tokens pass, the last step (98) reading position 99; 100 tokens would need
// position 100, past the end.
void ChatterboxSession::validate_voice_clone_request(const ChatterboxVoiceCloneConfig& config) const {
    // Generation step t reads speech position t + 1, so the budget must stay below the table.
    const assets::TensorSourcePtr& source = t3_source(config.language);
    // Reads just the shape from the metadata, not the tensor. An entry without dimensions gives no
    // limit, and the check below is then skipped.
    const std::vector<std::int64_t> table = source->require_metadata("speech_pos_emb.emb.weight").shape;
    if (!table.empty() && config.max_tokens >= table.front()) {
        throw runtime::InvalidRequestError("max_tokens must be below " + std::to_string(table.front()) +
                                           ", the speech position table of this model");
    }
}

// The one place that maps a language to its checkpoint and refuses one the model lacks. The result
// refers into the shared assets, so it is valid while the session holds them.
const assets::TensorSourcePtr& ChatterboxSession::t3_source(const std::string& language) const {
    const std::size_t index = t3_checkpoint_index(language, multilingual_t3_version_);
    const T3Checkpoint& checkpoint = kT3Checkpoints[index];
    if (!t3_held_[index]) {
        throw runtime::InvalidRequestError(std::string("Chatterbox model holds no ") + checkpoint.what + " (" +
                                           checkpoint.resource + "), which language " + language + " needs");
    }
    return assets_.get()->*checkpoint.source;
}

// Replaces the synthesis component by one for the given language. The first call loads all parts;
// later ones load a new T3, pick the matching tokenizer and reuse the rest.
void ChatterboxSession::build_tts_component(const std::string& language) {
    // The old component goes before the new T3 is loaded, so two T3s are never held at once; its
    // voice encoder, S3 tokenizer, CAM++ and S3Gen are kept, also through a load that fails.
    if (tts_component_) {
        tts_language_free_parts_ = ChatterboxTTSComponent::take_language_free_parts(std::move(tts_component_));
    }
    // Cleared before loading starts: if a load throws, no language counts as loaded, so the next
    // prepare builds again, and a run in between is refused because there is no component.
    tts_language_.reset();
    const core::ExecutionContext& context = execution_context();
    const bool multilingual = chatterbox_language_uses_multilingual_t3(language);
    // Each part's load time goes to the timing log: a first preparation is mostly these loads.
    Clock::time_point start = Clock::now();
    // Restarts the clock after logging, so each entry covers one load and not the sum so far. A
    // part loaded between two calls would be counted under the later key.
    const auto loaded = [&start](const char* key) {
        debug::timing_log_scalar(key, milliseconds_since(start));
        start = Clock::now();
    };
    const assets::TensorSourcePtr& t3 = t3_source(language);
    std::shared_ptr<const T3InferenceWeights> weights = load_t3_inference_weights(*t3, context, t3_weight_type_, false);
    loaded("chatterbox.load.t3_ms");
    std::shared_ptr<const ChatterboxEnglishTokenizerModel> tokenizer =
        multilingual ? assets_->multilingual_tokenizer : assets_->english_tokenizer;
    // Skipped on a change of language, when the parts were taken from the old component. They are
    // stored only after all four have loaded, so a failure among them leaves nothing half filled
    // and the next attempt loads the four again.
    if (!tts_language_free_parts_) {
        VoiceEncoderComponent voice_encoder =
            VoiceEncoderComponent::load_from_source(*assets_->voice_encoder_weights, options().backend);
        loaded("chatterbox.load.voice_encoder_ms");
        S3TokenizerComponent s3_tokenizer =
            S3TokenizerComponent::load_from_source(*assets_->s3gen_weights, context, weight_type_);
        loaded("chatterbox.load.s3_tokenizer_ms");
        codecs::s3gen::S3GenRuntime s3gen = make_s3gen_runtime(*assets_, context, weight_type_);
        loaded("chatterbox.load.s3gen_ms");
        components::CAMPPlusEncoderComponent campplus =
            components::CAMPPlusEncoderComponent::load_from_source(assets_->s3gen_weights, context, weight_type_);
        loaded("chatterbox.load.campplus_ms");
        tts_language_free_parts_.emplace(ChatterboxTtsLanguageFreeParts{
            ChatterboxConditionalsComponent(std::move(voice_encoder), std::move(s3_tokenizer), std::move(campplus),
                                            chatterbox_prompt_prep_config(options())),
            std::move(s3gen)});
    }
    // Follows the last load of this build, T3 included, because the loads above still read from
    // these sources.
    release_sources(*assets_);
    ChatterboxTtsLanguageFreeParts parts = std::move(*tts_language_free_parts_);
    // Moving the value out leaves the optional engaged, and it would then pass for usable parts.
    // The reset makes it empty, so a later build without a component to take parts from loads them
    // anew.
    tts_language_free_parts_.reset();
    tts_component_ = std::make_unique<ChatterboxTTSComponent>(std::move(weights), std::move(tokenizer),
                                                              std::move(parts), context, mem_saver_);
    // Set once the component exists, so a recorded language means that a component for it is
    // there.
    tts_language_ = language;
    // Conditionals made by the old component do not belong to the new one.
    prepared_conditionals_.reset();
    conditionals_cache_.clear();
}

// Goes from cheap to costly: text, reference and config are checked first, then the component is
// built if needed, then the conditionals are found or computed. A request refused by the early
// checks leaves the earlier config and models in place.
void ChatterboxSession::prepare_voice_cloning(const runtime::SessionPreparationRequest& request) {
    runtime::require_text_to_speak(request.text, "Chatterbox prepare requires text input");
    const runtime::AudioBuffer* reference = reference_audio(request.voice);
    if (reference == nullptr) throw runtime::InvalidRequestError("Chatterbox prepare requires speaker reference audio");
    runtime::require_reference_duration(*reference, kMaxReferenceSeconds, "Chatterbox reference audio");
    ChatterboxVoiceCloneConfig config = make_voice_clone_config(request.options, request.text->language);
    validate_voice_clone_request(config);
    clone_config_ = config;

    // An empty language means a first call or a failed build. Otherwise a rebuild happens only on
    // a change of language; other settings may change with no load. A rebuild also empties the
    // conditionals cache, so it has to come before the lookup.
    if (!tts_language_ || *tts_language_ != config.language) build_tts_component(config.language);

    // The key holds its own copy of the reference samples, so it does not depend on the request
    // outliving the call.
    ChatterboxConditionalsCacheKey key{*reference, config.exaggeration, config.language};
    const ChatterboxConditionalsOutputs* cached = conditionals_cache_.find(key);
    debug::trace_log_scalar("chatterbox.conditionals.cache_hit", cached != nullptr);
    debug::trace_log_scalar("chatterbox.conditionals.cache_slots", conditionals_cache_.capacity());
    if (cached != nullptr) {
        // A copy, so the prepared conditionals stay valid when the cache later drops this entry to
        // make room for another voice.
        prepared_conditionals_ = *cached;
        prepare_ms_ = 0.0;
    } else {
        const Clock::time_point start = Clock::now();
        ChatterboxConditionalsOutputs outputs = tts_component_->prepare_voice_clone_conditionals(*reference, config);
        // Copied first, since the next line moves the outputs into the cache. With zero cache
        // slots this copy is what run works from.
        prepared_conditionals_ = outputs;
        conditionals_cache_.put(std::move(key), std::move(outputs));
        prepare_ms_ = milliseconds_since(start);
    }
    mark_prepared();
}

// Checks the options anew, as a run request carries its own and they need not be those given to
// prepare.
runtime::TaskResult ChatterboxSession::run(const runtime::TaskRequest& request) {
    require_prepared("Chatterbox run()");
    check_chatterbox_request_options(request.options, spec_.task);
    return spec_.task == runtime::VoiceTaskKind::vc ? run_voice_conversion(request) : run_voice_cloning(request);
}

// Synthesizes with the config fixed by prepare. The request must repeat that config: after
// preparing with temperature 0.6, a run that leaves it out gets the default 0.8 and is refused.
runtime::TaskResult ChatterboxSession::run_voice_cloning(const runtime::TaskRequest& request) {
    const Clock::time_point start = Clock::now();
    runtime::require_text_to_speak(request.text, "Chatterbox voice cloning requires text_input");
    if (!clone_config_ || !prepared_conditionals_) {
        throw std::runtime_error("Chatterbox voice cloning requires cached prepared conditionals");
    }
    if (!tts_component_) throw std::runtime_error("Chatterbox voice cloning requires prepared model component");

    ChatterboxVoiceCloneConfig config = make_voice_clone_config(request.options, request.text->language);
    // Without a seed option the config above holds a fresh draw, which would almost surely fail
    // the comparison below. Prepared with seed 7, a run without a seed uses 7, while a run with
    // seed 8 is refused.
    if (!runtime::find_option(request.options, {"seed"})) config.seed = clone_config_->seed;
    validate_voice_clone_request(config);
    if (!same_config(config, *clone_config_)) {
        throw runtime::InvalidRequestError(
            "Chatterbox voice cloning session config is fixed; create a new "
            "session for different config");
    }

    const std::int64_t chunk_size = text::parse_text_chunk_size_override(request.options).value_or(kDefaultChunkSize);
    std::vector<runtime::TaskRequest> chunks = runtime::chunk_text_request(request, chunk_size);
    // Blank chunks have nothing to speak; a text that leaves none is refused, not answered with
    // no audio.
    std::erase_if(chunks, [](const runtime::TaskRequest& chunk) { return text::is_blank_text(chunk.text->text); });
    if (chunks.empty()) {
        throw runtime::InvalidRequestError(
            "Chatterbox voice cloning requires text_input: no chunk of the text is left to speak");
    }
    debug::trace_log_scalar("chatterbox.text_chunk_size", chunk_size);
    debug::trace_log_scalar("chatterbox.text_chunk_count", chunks.size());

    // Every chunk is encoded first, so a chunk too long for T3 is refused before any model runs.
    std::vector<ChatterboxEncodedText> texts;
    texts.reserve(chunks.size());
    for (const runtime::TaskRequest& chunk : chunks) {
        texts.push_back(tts_component_->encode_text(chunk.text->text, clone_config_->language));
    }

    // Starts from the voice given to prepare, which is used when the request brings no reference
    // of its own.
    const ChatterboxConditionalsOutputs* conditionals = &*prepared_conditionals_;
    // Declared outside the block below because the pointer may lead into it during synthesis.
    std::optional<ChatterboxConditionalsOutputs> uncached;
    // A voice in the run request holds for this run alone: it may enter the cache but does not
    // replace the prepared conditionals, so the next run without a voice is back to the one from
    // prepare.
    if (const runtime::AudioBuffer* reference = reference_audio(request.voice)) {
        runtime::require_reference_duration(*reference, kMaxReferenceSeconds, "Chatterbox reference audio");
        ChatterboxConditionalsCacheKey key{*reference, config.exaggeration, config.language};
        if (const ChatterboxConditionalsOutputs* cached = conditionals_cache_.find(key)) {
            debug::trace_log_scalar("chatterbox.conditionals.cache_hit", true);
            // Points into the cache without a copy, so nothing may be put into or cleared from the
            // cache until the last chunk is synthesized.
            conditionals = cached;
        } else {
            ChatterboxConditionalsOutputs outputs =
                tts_component_->prepare_voice_clone_conditionals(*reference, config);
            if (conditionals_cache_.capacity() > 0) {
                // The key is passed without a move because the lookup on the next line needs it
                // again; the outputs have been moved away, so the pointer has to come from the
                // cache.
                conditionals_cache_.put(key, std::move(outputs));
                conditionals = conditionals_cache_.find(key);
                if (conditionals == nullptr) throw std::runtime_error("Chatterbox conditionals cache insert failed");
            } else {
                // With zero slots there is no entry to point at, so the outputs live in this
                // function until it returns.
                uncached = std::move(outputs);
                conditionals = &*uncached;
            }
            debug::trace_log_scalar("chatterbox.conditionals.cache_hit", false);
        }
        debug::trace_log_scalar("chatterbox.conditionals.cache_slots", conditionals_cache_.capacity());
    }

    runtime::AudioBuffer output{0, 1, {}};
    for (const ChatterboxEncodedText& text : texts) {
        // Each chunk uses the same conditionals and config, seed included, and the results are
        // appended in text order. Should one fail, the exception drops the audio joined so far.
        ChatterboxVoiceCloneOutputs outputs =
            tts_component_->synthesize_voice_clone_with_conditionals(text, *conditionals, *clone_config_);
        runtime::append_audio_buffer(output, runtime::AudioBuffer{kOutputSampleRate, 1, std::move(outputs.waveform)});
    }
    runtime::TaskResult result;
    result.audio = std::move(output);
    debug::timing_log_scalar("session.wall_ms", milliseconds_since(start));
    return result;
}

// The source_audio and target_voice options, which name files, take precedence over audio in the
// request. An absent or too long recording is refused before the component is used or the
// reference cache is touched.
runtime::TaskResult ChatterboxSession::run_voice_conversion(const runtime::TaskRequest& request) {
    const Clock::time_point start = Clock::now();
    // Files named by the request are read before anything is built, looked up or cached, so a
    // missing, bad or too long file fails with the reader's error and leaves the session as it was.
    runtime::AudioBuffer source;
    if (const std::optional<std::string> path = runtime::find_option(request.options, {"source_audio"})) {
        // The limit goes to the reader along with the path, whereas audio already in memory is
        // measured by the check in the next branch.
        source = load_chatterbox_vc_audio_mono(*path, kSourceSampleRate, {kMaxConversionSourceSeconds, kVcSourceWhat});
    } else if (request.audio) {
        runtime::require_reference_duration(*request.audio, kMaxConversionSourceSeconds, kVcSourceWhat);
        source = *request.audio;
    } else {
        throw runtime::InvalidRequestError("Chatterbox VC requires --source-audio or audio_input");
    }
    runtime::AudioBuffer target;
    if (const std::optional<std::string> path = runtime::find_option(request.options, {"target_voice"})) {
        target = load_chatterbox_vc_audio_mono(*path, kOutputSampleRate, {kMaxReferenceSeconds, kVcTargetWhat});
    } else if (const runtime::AudioBuffer* reference = reference_audio(request.voice)) {
        target = *reference;
    } else {
        throw runtime::InvalidRequestError("Chatterbox VC requires --target-voice or target speaker audio");
    }
    // Stands after both branches, so it covers a target from the request as well as one from a
    // file.
    runtime::require_reference_duration(target, kMaxReferenceSeconds, kVcTargetWhat);
    const ChatterboxVoiceConversionConfig config = make_voice_conversion_config(request.options);
    if (!vc_component_) {
        vc_component_ =
            make_chatterbox_vc_component(*assets_, options(), execution_context(), weight_type_, mem_saver_);
    }
    // Before the lookup and the embedding of the target, so a source or config it refuses does not
    // cost that work.
    vc_component_->validate(source, config);

    ChatterboxVoiceConversionOutputs outputs;
    // Looked up by the target's samples, rate and channels, not by file name: the same path with
    // new content misses, and two paths with equal content share an entry.
    if (const EmbedReferenceOutputs* cached = vc_reference_cache_.find(target)) {
        debug::trace_log_scalar("chatterbox.vc.reference_cache_hit", true);
        outputs = vc_component_->convert(source, *cached, config);
    } else {
        debug::trace_log_scalar("chatterbox.vc.reference_cache_hit", false);
        const Clock::time_point target_start = Clock::now();
        EmbedReferenceOutputs reference = vc_component_->prepare_target(target);
        debug::timing_log_scalar("chatterbox.vc.target_ref_ms", milliseconds_since(target_start));
        outputs = vc_component_->convert(source, reference, config);
        // Comes after the conversion, which still needs the reference that is moved away here. A
        // conversion that throws thus adds no entry, and with zero slots the run works from the
        // local reference all the same.
        vc_reference_cache_.put(std::move(target), std::move(reference));
    }
    runtime::TaskResult result;
    result.audio = runtime::AudioBuffer{kOutputSampleRate, 1, std::move(outputs.waveform)};
    debug::timing_log_scalar("session.wall_ms", milliseconds_since(start));
    return result;
}

}  // namespace engine::models::chatterbox
