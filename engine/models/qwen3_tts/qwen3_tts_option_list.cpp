/*
 * Two constant tables describe the settings a caller may give this model, one for options sent
 * with each request and one for options fixed when a session opens. The one function at the end
 * wraps both tables for the command-line layer. The request table also serves at run time, since
 * the request checker compares incoming option names with it. The rows only describe: parsing,
 * fallback values and strict limits live with the readers, so a default or range changed here has
 * to be changed there as well.
 */
#include "engine/models/qwen3_tts/qwen3_tts_loader.h"

namespace engine::models::qwen3_tts {
namespace {

using OptionRow = runtime::CliOptionRow;

// Marks a table cell that has no value, for an option without a fixed default or without a lower
// or upper bound. It is a null pointer and not an empty string, so "nothing stated" stays distinct
// from a default that is empty text.
constexpr const char* none = nullptr;

// Columns are name, type or "|"-separated choices, default, lower bound, upper bound and help
// text. top_p, for example, reads as a float with default 1 between 0 and 1. Bounds are text and
// cannot express conditions: temperature lists 0 as its lower bound, yet the request reader
// refuses 0 while do_sample is true and accepts it otherwise. A missing default means the value is
// settled elsewhere: max_tokens comes from the loaded model's config, and seed is drawn at random.
// The defaults of 12 frames and "grow" are repeated in the stream settings reader and must stay
// equal to it.
constexpr OptionRow request_rows[] = {
    {"stream_chunk_policy", "grow|fixed", "grow", none, none,
     "Streaming codec chunk schedule: grow starts with one frame and doubles to stream_frames_per_event; fixed uses "
     "that size throughout. Ignored offline."},
    {"stream_frames_per_event", "int", "12", "1", none,
     "Codec frames per fixed streaming event, or the maximum for growing events. Smaller values reduce chunk latency "
     "but increase decoding overhead. Ignored in offline mode."},
    {"language", "string", "auto", none, none,
     "Target synthesis language code or label; default auto lets the model infer from text and voice settings."},
    {"max_tokens", "int", none, "1", none,
     "Maximum generated codec frames per text chunk; omitted uses the checkpoint generation_config.json (2048 when "
     "absent)."},
    {"do_sample", "bool", "true", none, none,
     "Sample the main codec stream instead of greedy decoding; default true."},
    {"temperature", "float", "0.9", "0", none,
     "Main codec sampling temperature; must be > 0 when do_sample=true. Ignored when do_sample=false; default 0.9."},
    {"top_k", "int", "50", "0", none, "Main codec top-k sampling limit; default 50, 0 disables top-k filtering."},
    {"top_p", "float", "1", "0", "1", "Main codec nucleus sampling limit; default 1.0."},
    {"repetition_penalty", "float", "1.05", "0", none,
     "Main codec repetition penalty; must be > 0, default 1.05."},
    {"subtalker_do_sample", "bool", "true", none, none,
     "Enable subtalker sampling for the remaining audio codebooks instead of greedy decoding; default true."},
    {"subtalker_temperature", "float", "0.9", "0", none,
     "Subtalker sampling temperature; must be > 0 when subtalker_do_sample=true. Ignored when "
     "subtalker_do_sample=false; default 0.9."},
    {"subtalker_top_k", "int", "50", "0", none,
     "Subtalker top-k sampling limit; default 50, 0 disables top-k filtering."},
    {"subtalker_top_p", "float", "1", "0", "1", "Subtalker nucleus sampling limit; default 1.0."},
    {"seed", "int", none, "0", "4294967295", "Codec sampling seed; omitted requests choose a random seed."},
    {"reference_text", "string", none, none, none,
     "Transcript matching the reference audio for Base voice cloning; required unless x_vector_only_mode=true."},
    {"x_vector_only_mode", "bool", "false", none, none,
     "Use only the speaker embedding for Base voice cloning instead of ICL reference codec prompting; default false."},
    {"instruct", "string", none, none, none,
     "Optional natural-language voice or style instruction for VoiceDesign and CustomVoice variants; empty "
     "instructions are accepted."},
    // The presets of the official custom-voice checkpoint; the list does not depend on the model
    // loaded, and the talker accepts every speaker of the loaded checkpoint.
    {"voice_id", "aiden|dylan|eric|ono_anna|ryan|serena|sohee|uncle_fu|vivian", none, none, none,
     "Named preset speaker from the CustomVoice checkpoint. These are the official checkpoint's presets; available "
     "names are determined by the loaded checkpoint. Legacy speaker remains accepted."},
    {"text_chunk_size", "int", "8192", "1", none, "Maximum UTF-8 codepoints per long-form text chunk; default 8192."},
};

// Shared by the four matmul weight options so that their choices cannot drift apart. The
// convolution option spells out its own shorter list because it offers neither bf16 nor q8_0, and
// adding a type here therefore leaves convolution weights unaffected.
constexpr const char* matmul_storage_kind = "native|f32|f16|bf16|q8_0";

// Same columns as the request rows, with names under the "qwen3_tts." prefix. A row without a
// default is one whose fallback depends on another setting: packed_projections, kv_cache_write and
// kv_cache_type follow perf_mode, and talker_weight_type follows weight_type. With
// weight_type=q8_0 and no talker_weight_type, for instance, the talker is described as using q8_0,
// while an explicit talker_weight_type=f16 wins. Printing a fixed default in such a row would hide
// that dependence. Where a default is shown but a preset can change it, as for the cache alignment
// of 1 or 256, the help text has to say so.
constexpr OptionRow session_rows[] = {
    {"qwen3_tts.lora", "path", none, none, none,
     "PEFT LoRA adapter directory or checkpoint file; optional speaker_embedding and tts_config.json sidecars provide "
     "a trained custom voice."},
    {"qwen3_tts.lora_scale", "float", "1", none, none, "Multiplier for the adapter's alpha/r scaling; default 1."},
    {"qwen3_tts.mem_saver", "bool", "false", none, none,
     "Release the talker cached-step graph after each request; default false."},
    {"qwen3_tts.stitch_decode", "bool", "false", none, none,
     "Voice the concatenated speech codes of all text chunks in one decoder pass instead of voicing each chunk "
     "separately; default false. Per-chunk voicing re-voices the voice-clone reference once per chunk and restarts "
     "the stateful vocoder cache at every chunk boundary; the stitched pass costs device memory proportional to the "
     "utterance."},
    {"qwen3_tts.perf_mode", "off|flash_attention|cuda_perf", "off", none, none,
     "Performance preset; default off. flash_attention selects flash attention. cuda_perf also selects packed "
     "projections, optimized cache writes, f16 KV and convolution weights, stateful streaming decoding, and KV "
     "alignment 256. Explicit session options override the preset. May change audio and memory use."},
    {"qwen3_tts.attention", "mixed|auto|eager|flash", "mixed", none, none,
     "Attention preference; default mixed uses manual prefill and contiguous-K/V flash cached decoding in the talker "
     "and code predictor, with eager speech tokenization. auto uses the shared backend policy; eager disables flash; "
     "flash uses flash with K/V views. Explicit values override perf_mode."},
    {"qwen3_tts.packed_projections", "bool", none, none, none,
     "Pack QKV and gate/up projections in the talker and code predictor without changing weight dtype; default "
     "false, true with cuda_perf and on the CPU (where results are unchanged). Explicit values override the preset."},
    {"qwen3_tts.kv_cache_write", "standard|optimized", none, none, none,
     "Talker and code-predictor cache writes: standard by default, optimized with cuda_perf. Optimized uses "
     "backend-friendly views and I64 indices to allow fusion where supported. Explicit values override the preset."},
    {"qwen3_tts.kv_cache_type", "f32|f16", none, none, none,
     "Talker and code-predictor KV storage: f32 by default, f16 with cuda_perf. Explicit values override the preset. "
     "F16 reduces cache memory and may change numerical results."},
    {"qwen3_tts.talker_kv_cache_alignment", "int", "1", "1", none,
     "Round talker KV capacity to this many rows. Defaults to 1 (no padding), or 256 with perf_mode=cuda_perf. "
     "Explicit values override the preset. Larger alignments may use more memory and change numerical results."},
    {"qwen3_tts.stream_decoder", "windowed|stateful", "windowed", none, none,
     "GGML streaming decoder; stateful carries convolution and attention history and caches graphs for exact chunk "
     "lengths. Uses more graph memory and can change audio; default windowed preserves existing behavior."},
    {"qwen3_tts.voice_prompt_cache_slots", "int", "1", "0", none, "Voice prompt cache slots; default 1."},
    {"qwen3_tts.weight_type", matmul_storage_kind, "native", none, none,
     "Shared talker matmul weight storage type; default native."},
    {"qwen3_tts.talker_weight_type", matmul_storage_kind, none, none, none,
     "Talker weight storage type; defaults to weight_type when set, otherwise native."},
    {"qwen3_tts.speech_encoder_weight_type", matmul_storage_kind, "native", none, none,
     "Reference speech encoder matmul weight storage type; default native."},
    {"qwen3_tts.speech_decoder_weight_type", matmul_storage_kind, "native", none, none,
     "Speech decoder matmul weight storage type; default native."},
    {"qwen3_tts.conv_weight_type", "native|f32|f16", "f32", none, none,
     "Speech tokenizer and speaker-encoder convolution weight storage type; default f32."},
    {"qwen3_tts.talker_graph_arena_mb", "int", "32", "1", none, "Talker graph arena size in MiB; default 32."},
    {"qwen3_tts.speech_encoder_graph_arena_mb", "int", "32", "1", none,
     "Reference speech encoder graph arena size in MiB; default 32."},
    {"qwen3_tts.speech_decoder_graph_arena_mb", "int", "32", "1", none,
     "Speech decoder graph arena size in MiB; default 32."},
    {"qwen3_tts.speaker_encoder_graph_arena_mb", "int", "32", "1", none,
     "Speaker encoder graph arena size in MiB; default 32."},
    {"qwen3_tts.talker_constant_context_mb", "int", "4", "1", none,
     "Talker constant tensor context size in MiB; default 4."},
    {"qwen3_tts.code_predictor_constant_context_mb", "int", "4", "1", none,
     "Code predictor constant tensor context size in MiB; default 4."},
    {"qwen3_tts.speech_decoder_constant_context_mb", "int", "4", "1", none,
     "Speech decoder constant tensor context size in MiB; default 4."},
};

}  // namespace

// Builds the description anew from the constant tables and needs no loaded model, so the result is
// the same for every checkpoint. That is why the voice_id choices are a fixed list, and why the
// request checker can keep one copy of the request options for the life of the process.
runtime::ModelCliInterface qwen3_tts_option_interface() {
    // The members are filled by position, request options first and session options second.
    // Swapping the two would still compile, since both come from the same row type, but would make
    // the request checker compare against session names. The third member is left empty.
    return {runtime::cli_options(request_rows), runtime::cli_options(session_rows), {}};
}

}  // namespace engine::models::qwen3_tts
