/*
 * Turns the session's string options into one checked Qwen3TTSSessionSettings, and holds the
 * checks for tasks and weight storage types. read_qwen3_tts_session_settings drives the work: it
 * reads the flags and cache size, lets perf_settings_from_options build the performance group,
 * then settles attention, sizes, storage types and the execution plan. The small readers return
 * nullopt for an absent key, so a default or preset value survives unless the options replace it.
 * A bad value throws, so no half-filled settings reach the caller.
 */
#include "engine/models/qwen3_tts/qwen3_tts_session_options.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <string_view>

#include "engine/debug/trace_log.h"
#include "engine/options/invalid_request_error.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/component_exec_plan.h"
#include "engine/runtime/option_parsers.h"
#include "engine/runtime/rknn_engine.h"

namespace engine::models::qwen3_tts {
namespace {

using assets::TensorStorageType;

// Names that pass the final check in read_qwen3_tts_session_settings. A new option must be added
// here and the array size raised, or sessions that set it are refused. The bare mem_saver spelling
// is not listed because that check looks only at keys with the "qwen3_tts." prefix.
constexpr std::array<std::string_view, 26> known_session_options = {
    "qwen3_tts.lora",
    "qwen3_tts.lora_scale",
    "qwen3_tts.mem_saver",
    "qwen3_tts.stitch_decode",
    "qwen3_tts.perf_mode",
    "qwen3_tts.attention",
    "qwen3_tts.packed_projections",
    "qwen3_tts.kv_cache_write",
    "qwen3_tts.kv_cache_type",
    "qwen3_tts.talker_kv_cache_alignment",
    "qwen3_tts.stream_decoder",
    "qwen3_tts.activation_type",
    "qwen3_tts.voice_prompt_cache_slots",
    "qwen3_tts.talker_graph_arena_mb",
    "qwen3_tts.speech_encoder_graph_arena_mb",
    "qwen3_tts.speech_decoder_graph_arena_mb",
    "qwen3_tts.speaker_encoder_graph_arena_mb",
    "qwen3_tts.talker_constant_context_mb",
    "qwen3_tts.code_predictor_constant_context_mb",
    "qwen3_tts.speech_decoder_constant_context_mb",
    "qwen3_tts.weight_type",
    "qwen3_tts.talker_weight_type",
    "qwen3_tts.speech_encoder_weight_type",
    "qwen3_tts.speech_decoder_weight_type",
    "qwen3_tts.conv_weight_type",
    "qwen3_tts.exec_plan",
};

// nullopt means none of the names was given, which callers tell apart from an explicit false: an
// absent packed_projections keeps the earlier value, while false switches it off.
std::optional<bool> read_bool(const runtime::OptionMap& options, std::initializer_list<std::string_view> names) {
    const auto match = runtime::find_option_match(options, names);
    if (!match) return std::nullopt;
    return runtime::parse_bool_option(match->second, match->first);
}

// Only the listed texts, exactly; otherwise the message.
std::optional<std::string> read_choice(const runtime::OptionMap& options, std::string_view key,
                                       std::initializer_list<std::string_view> allowed, const char* message) {
    auto value = runtime::find_option(options, {key});
    if (!value) return std::nullopt;
    // The comparison is case-sensitive and trims nothing, so F16 is refused where f16 is allowed.
    if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
        throw runtime::InvalidRequestError(message);
    }
    return value;
}

std::optional<TensorStorageType> read_storage(const runtime::OptionMap& options, std::string_view key) {
    const auto value = runtime::find_option(options, {key});
    if (!value) return std::nullopt;
    return runtime::parse_requested_storage_type(*value);
}

// Starts from the struct's defaults, so a preset names only what it changes and off is the
// untouched struct. The name standard is not known here; perf_settings_from_options turns it into
// off first.
Qwen3TTSPerfSettings preset(const std::string& name) {
    Qwen3TTSPerfSettings settings;
    if (name == "off") return settings;
    if (name == "flash_attention") {
        settings.attention = core::AttentionPreference::flash;
        settings.attention_set = true;
        return settings;
    }
    // The name alone selects these values; the back end is not consulted. Each is a starting value
    // that its own explicit option can still replace.
    if (name == "cuda_perf") {
        settings.attention = core::AttentionPreference::flash;
        settings.attention_set = true;
        settings.packed_projections = true;
        settings.optimized_kv_writes = true;
        settings.kv_cache_type = GGML_TYPE_F16;
        settings.talker_kv_cache_alignment = 256;
        settings.stateful_stream_decoder = true;
        settings.conv_weight_type = TensorStorageType::f16;
        return settings;
    }
    throw runtime::InvalidRequestError("Invalid qwen3_tts.perf_mode: " + name);
}

// Describes one component, speech_decoder, with two implementations and lets parse_exec_plan match
// the option against them. An empty result means the decoder runs on ggml.
std::optional<Qwen3TTSRknnArtifacts> read_exec_plan(const runtime::OptionMap& options, core::BackendType backend_type,
                                                    const std::filesystem::path& model_directory) {
    const std::array<core::BackendType, 1> ggml_backends{backend_type};
    constexpr std::array<std::string_view, 1> rknn_required{"main"};
    constexpr std::array<std::string_view, 2> rknn_optional{"first", "window"};
    const std::array<runtime::ComponentImplSpec, 2> impls{{
        {"ggml", ggml_backends, {}, {}, {}},
        {"rknn", {}, rknn_required, rknn_optional, {}},
    }};
    const std::array<runtime::ComponentExecSpec, 1> components{{{"speech_decoder", "ggml", impls}}};
    const auto plans = runtime::parse_exec_plan(options, "qwen3_tts.exec_plan", components);
    const runtime::ComponentExecPlan& plan = plans.at("speech_decoder");
    if (plan.impl != "rknn") return std::nullopt;
    // A role missing from the plan becomes an empty path instead of an error. Only main is
    // declared required, so first and window can be empty in the result.
    const auto artifact = [&](const char* role) {
        const auto found = plan.artifacts.find(role);
        return found == plan.artifacts.end() ? std::string() : rknn::resolve_engine_path(found->second, model_directory);
    };
    return Qwen3TTSRknnArtifacts{artifact("main"), artifact("first"), artifact("window")};
}

// Shared by validate_matmul_weight_storage and the talker check, which words its message
// differently, so that both accept the same list.
bool supports_matmul_storage(TensorStorageType type) {
    return type == TensorStorageType::native || type == TensorStorageType::f32 || type == TensorStorageType::f16 ||
           type == TensorStorageType::bf16 || type == TensorStorageType::q8_0;
}

const char* attention_name(Qwen3TTSPerfMode mode) {
    switch (mode) {
        case Qwen3TTSPerfMode::eager:
            return "eager";
        case Qwen3TTSPerfMode::flash:
            return "flash";
        case Qwen3TTSPerfMode::mixed:
            break;
    }
    return "mixed";
}

}  // namespace

// tts is accepted for all three model types, vdes only for voice_design and clon only for base.
// There is no default case, so a new model type needs a case of its own for its tasks to be
// checked.
void check_qwen3_tts_task(Qwen3TTSModelType type, runtime::VoiceTaskKind task) {
    using runtime::VoiceTaskKind;
    switch (type) {
        case Qwen3TTSModelType::custom_voice:
            if (task != VoiceTaskKind::tts) {
                throw runtime::InvalidRequestError("Qwen3 custom voice model only supports the Tts task");
            }
            return;
        case Qwen3TTSModelType::voice_design:
            if (task != VoiceTaskKind::tts && task != VoiceTaskKind::vdes) {
                throw runtime::InvalidRequestError("Qwen3 voice design model supports TTS and voice design");
            }
            return;
        case Qwen3TTSModelType::base:
            if (task != VoiceTaskKind::tts && task != VoiceTaskKind::clon) {
                throw runtime::InvalidRequestError("Qwen3 base TTS model supports TTS and voice cloning");
            }
            return;
    }
}

void validate_matmul_weight_storage(TensorStorageType type, const std::string& key) {
    if (!supports_matmul_storage(type)) {
        throw runtime::InvalidRequestError(key + " currently supports only native, f32, f16, bf16, and q8_0");
    }
}

// Narrower than the matmul list: bf16 and q8_0 pass there but are refused here.
void validate_conv_weight_storage(TensorStorageType type) {
    if (type != TensorStorageType::native && type != TensorStorageType::f32 && type != TensorStorageType::f16) {
        throw runtime::InvalidRequestError("qwen3_tts.conv_weight_type currently supports only native, f32, and f16");
    }
}

// Later steps override earlier ones: the preset, then the CPU rule, then the explicit options.
// With perf_mode cuda_perf and kv_cache_type f32, the cache is f32 while the alignment stays 256.
Qwen3TTSPerfSettings perf_settings_from_options(const runtime::OptionMap& options, core::BackendType backend_type) {
    std::string mode = runtime::find_option(options, {"qwen3_tts.perf_mode"}).value_or("off");
    if (mode == "standard") mode = "off";
    Qwen3TTSPerfSettings settings = preset(mode);
    // The CPU computes each row of a packed product with the dot product of the separate one, so
    // packing changes no result there; it saves three products (and their thread hand-offs) per
    // layer of every talker step and code-predictor pass.
    if (backend_type == core::BackendType::cpu) settings.packed_projections = true;

    // mixed undoes a preset's flash choice by clearing attention_set, and the session reader then
    // keeps its own mixed default. Other texts go to the parser and count as an explicit wish.
    if (const auto attention = runtime::find_option(options, {"qwen3_tts.attention"})) {
        if (*attention == "mixed") {
            settings.attention = core::AttentionPreference::automatic;
            settings.attention_set = false;
        } else {
            settings.attention = core::parse_attention_preference(*attention, "qwen3_tts.attention");
            settings.attention_set = true;
        }
    }
    // Comes after the CPU rule, so false here unpacks the projections on the CPU too.
    if (const auto packed = read_bool(options, {"qwen3_tts.packed_projections"})) settings.packed_projections = *packed;
    if (const auto writes = read_choice(options, "qwen3_tts.kv_cache_write", {"standard", "optimized"},
                                        "qwen3_tts.kv_cache_write must be standard or optimized")) {
        settings.optimized_kv_writes = *writes == "optimized";
    }
    if (const auto type = read_choice(options, "qwen3_tts.kv_cache_type", {"f32", "f16"},
                                      "qwen3_tts.kv_cache_type must be f32 or f16")) {
        settings.kv_cache_type = *type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
    }
    // The preset's value is the fallback: 256 under cuda_perf, otherwise 1. The check that follows
    // runs on the merged value and refuses 0 and negative numbers.
    settings.talker_kv_cache_alignment = runtime::parse_i64_option(options, {"qwen3_tts.talker_kv_cache_alignment"})
                                             .value_or(settings.talker_kv_cache_alignment);
    if (settings.talker_kv_cache_alignment < 1) {
        throw runtime::InvalidRequestError("qwen3_tts.talker_kv_cache_alignment must be positive");
    }
    if (const auto decoder = read_choice(options, "qwen3_tts.stream_decoder", {"windowed", "stateful"},
                                         "qwen3_tts.stream_decoder must be windowed or stateful")) {
        settings.stateful_stream_decoder = *decoder == "stateful";
    }

    // Traced after the checks, so the log shows the merged values and not the raw options;
    // standard appears as off.
    debug::trace_log_scalar("qwen3_tts.perf_mode", std::string_view(mode));
    debug::trace_log_scalar("qwen3_tts.packed_projections", settings.packed_projections);
    debug::trace_log_scalar("qwen3_tts.kv_cache_write", settings.optimized_kv_writes ? "optimized" : "standard");
    debug::trace_log_scalar("qwen3_tts.kv_cache_type", settings.kv_cache_type == GGML_TYPE_F16 ? "f16" : "f32");
    debug::trace_log_scalar("qwen3_tts.talker_kv_cache_alignment",
                            static_cast<long long>(settings.talker_kv_cache_alignment));
    debug::trace_log_scalar("qwen3_tts.stream_decoder", settings.stateful_stream_decoder ? "stateful" : "windowed");
    return settings;
}

Qwen3TTSSessionSettings read_qwen3_tts_session_settings(const runtime::OptionMap& options, ggml_backend_t backend,
                                                        core::BackendType backend_type, std::int64_t head_dim,
                                                        const std::filesystem::path& model_directory) {
    Qwen3TTSSessionSettings settings;
    settings.mem_saver = read_bool(options, {"qwen3_tts.mem_saver", "mem_saver"}).value_or(false);
    settings.stitch_decode = read_bool(options, {"qwen3_tts.stitch_decode"}).value_or(false);

    // 0 is a valid size: VoicePromptCache then holds just the prompt built last and builds again
    // on each resolve. Negative numbers are refused, as that cache takes an unsigned capacity.
    settings.voice_prompt_cache_slots =
        runtime::parse_i64_option(options, {"qwen3_tts.voice_prompt_cache_slots"}).value_or(1);
    if (settings.voice_prompt_cache_slots < 0) {
        throw runtime::InvalidRequestError("qwen3_tts.voice_prompt_cache_slots must be non-negative");
    }

    settings.perf = perf_settings_from_options(options, backend_type);

    const std::string activation = runtime::find_option(options, {"qwen3_tts.activation_type"}).value_or("f32");
    if (activation != "f32" && activation != "bf16") {
        throw runtime::InvalidRequestError("qwen3_tts.activation_type must be f32 or bf16");
    }
    settings.bf16_activations = activation == "bf16";
    debug::trace_log_scalar("qwen3_tts.activation_type", std::string_view(activation));

    // The preset supplies the starting type, f32 or f16. This copy must come before the storage
    // options are read, or it would overwrite an explicit qwen3_tts.conv_weight_type.
    settings.conv_weight_type = settings.perf.conv_weight_type;

    // Without a stated wish talker_attention stays mixed. With one, resolve_flash_attention
    // decides for this back end and head size, and the outcome is flash or eager, never mixed.
    if (settings.perf.attention_set) {
        settings.talker_attention = core::resolve_flash_attention(backend, head_dim, settings.perf.attention)
                                        ? Qwen3TTSPerfMode::flash
                                        : Qwen3TTSPerfMode::eager;
    }
    debug::trace_log_scalar("qwen3_tts.attention", attention_name(settings.talker_attention));

    // The fallback is the field's own default and is in bytes, while the key speaks of megabytes:
    // 33554432 bytes is 32 MiB and 4194304 is 4 MiB.
    const auto size = [&](std::string_view key, std::uint64_t fallback) {
        return runtime::parse_size_mb_option(options, {key}, fallback);
    };
    settings.talker_graph_arena_bytes = size("qwen3_tts.talker_graph_arena_mb", settings.talker_graph_arena_bytes);
    settings.speech_encoder_graph_arena_bytes =
        size("qwen3_tts.speech_encoder_graph_arena_mb", settings.speech_encoder_graph_arena_bytes);
    settings.speech_decoder_graph_arena_bytes =
        size("qwen3_tts.speech_decoder_graph_arena_mb", settings.speech_decoder_graph_arena_bytes);
    settings.speaker_encoder_graph_arena_bytes =
        size("qwen3_tts.speaker_encoder_graph_arena_mb", settings.speaker_encoder_graph_arena_bytes);
    settings.talker_constant_context_bytes =
        size("qwen3_tts.talker_constant_context_mb", settings.talker_constant_context_bytes);
    settings.code_predictor_constant_context_bytes =
        size("qwen3_tts.code_predictor_constant_context_mb", settings.code_predictor_constant_context_bytes);
    settings.speech_decoder_constant_context_bytes =
        size("qwen3_tts.speech_decoder_constant_context_mb", settings.speech_decoder_constant_context_bytes);

    // Despite its general name this key sets the talker's type alone; the speech encoder, speech
    // decoder and convolution weights have their own keys.
    if (const auto type = read_storage(options, "qwen3_tts.weight_type")) {
        validate_matmul_weight_storage(*type, "qwen3_tts.weight_type");
        settings.talker_weight_type = *type;
    }
    if (const auto type = read_storage(options, "qwen3_tts.conv_weight_type")) settings.conv_weight_type = *type;
    // Checks the merged value, so a type that came from the preset passes the same test as an
    // explicit one.
    validate_conv_weight_storage(settings.conv_weight_type);
    // Read after qwen3_tts.weight_type so that the specific key wins: f16 there and q8_0 here
    // gives q8_0. A bad general value has already failed by now, even if this key would have
    // replaced it.
    if (const auto type = read_storage(options, "qwen3_tts.talker_weight_type")) {
        settings.talker_weight_type = *type;
        if (!supports_matmul_storage(*type)) {
            throw runtime::InvalidRequestError(
                "Qwen3 TTS talker_weight_type currently supports only native, f32, f16, bf16, and q8_0");
        }
    }
    // Pairs each key with the field it fills, so both types go through the same check and the
    // error names the right key.
    for (auto [key, target] : {std::pair{"qwen3_tts.speech_encoder_weight_type", &settings.speech_encoder_weight_type},
                               std::pair{"qwen3_tts.speech_decoder_weight_type", &settings.speech_decoder_weight_type}}) {
        if (const auto type = read_storage(options, key)) {
            validate_matmul_weight_storage(*type, key);
            *target = *type;
        }
    }

    settings.rknn_speech_decoder = read_exec_plan(options, backend_type, model_directory);

    // Runs last, so a bad value under a known key is reported before a misspelled key. A key such
    // as qwen3_tts.mem_savr leaves the default in place above and is caught only here.
    for (const auto& [key, value] : options) {
        if (!key.starts_with("qwen3_tts.")) continue;
        if (std::find(known_session_options.begin(), known_session_options.end(), key) == known_session_options.end()) {
            throw runtime::InvalidRequestError("unknown Qwen3 TTS session option: " + key);
        }
    }
    return settings;
}

}  // namespace engine::models::qwen3_tts
