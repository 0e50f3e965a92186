/*
 * Runs offline speech synthesis in the voice of a reference recording. A request passes its
 * checks, is split into text chunks, and all chunks are tokenised before the first network runs.
 * Each chunk then goes through reference front end, language model, flow decoder and vocoder, and
 * its audio is appended to the output. prepare must succeed before run. The stages share the
 * session's assets and execution context, and in memory-saving mode each gives up its graphs as
 * soon as its part of a chunk is done.
 */
#include "engine/models/cosyvoice3/cosyvoice3_session.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/debug/trace_log.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_sampling.h"
#include "engine/models/cosyvoice3/cosyvoice3_lora.h"
#include "engine/options/invalid_request_error.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/component_exec_plan.h"
#include "engine/runtime/declared_option_check.h"
#include "engine/runtime/option_parsers.h"
#include "engine/runtime/rknn_engine.h"
#include "engine/runtime/spec_backed_loader.h"
#include "engine/runtime/task_request.h"
#include "engine/text/text_chunking.h"

namespace engine::models::cosyvoice3 {

namespace {

using assets::TensorStorageType;

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::int64_t kDefaultChunkSize = 600;
// The speech tokenizer turns at most 30 s of a voice into prompt tokens (750 at 25 a second);
// the front end's memory grows with the recording, so nothing longer is taken in.
constexpr std::int64_t kMaxReferenceSeconds = 30;
constexpr std::uint32_t kDefaultSeed = 1986;
constexpr std::int64_t kDefaultTopK = 25;
constexpr std::int64_t kDefaultSteps = 10;
constexpr std::int64_t kDefaultCacheSlots = 4;

// The storage types the weight_type option accepts. One choice applies to front end, language
// model, flow and vocoder alike.
const std::vector<TensorStorageType> kWeightTypes{
    TensorStorageType::native, TensorStorageType::f32,  TensorStorageType::f16, TensorStorageType::bf16,
    TensorStorageType::q8_0,   TensorStorageType::q4_0, TensorStorageType::q4_k};

// Session options the name check leaves to others: the adapter's and one without effect here.
constexpr std::array<std::string_view, 3> kUncheckedSessionOptions{"cosyvoice3.conv_weight_type", "cosyvoice3.lora",
                                                                   "cosyvoice3.lora_scale"};
constexpr std::string_view kExecPlanOption = "cosyvoice3.exec_plan";

// Selects how the text prompt is built and whether the language model hears the reference: only
// zero_shot passes it the reference's speech tokens.
enum class PromptTemplate { zero_shot, cross_lingual, instruct };

struct TemplateName {
    std::string_view name;
    PromptTemplate value;
};

// The names a request may use. A new template needs a row here, a larger array size and a case in
// encode_chunk.
constexpr std::array<TemplateName, 3> kTemplates{{{"zero_shot", PromptTemplate::zero_shot},
                                                  {"cross_lingual", PromptTemplate::cross_lingual},
                                                  {"instruct", PromptTemplate::instruct}}};

// Compared exactly: a name in another letter case is unknown.
PromptTemplate template_of(const runtime::OptionMap& options) {
    const auto found = options.find("template_name");
    if (found == options.end()) return PromptTemplate::zero_shot;
    for (const TemplateName& entry : kTemplates) {
        if (entry.name == found->second) return entry.value;
    }
    throw runtime::InvalidRequestError("unknown CosyVoice3 template_name: " + found->second);
}

std::string option_or_empty(const runtime::OptionMap& options, const char* name) {
    const auto found = options.find(name);
    return found == options.end() ? std::string{} : found->second;
}

// Called from the initialiser list, so a null contract is refused before the constructor's body
// dereferences it.
std::shared_ptr<const model_spec::ModelContract> require_contract(std::shared_ptr<const model_spec::ModelContract> c) {
    if (!c) throw std::runtime_error("CosyVoice3 session requires a model contract");
    return c;
}

// Uses the steady clock, so an adjustment of the system time cannot distort the figure. 2,500,000
// ns become 2.5 ms.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<double>(ns.count()) / 1e6;
}

}  // namespace

// Checks the cheap things first: assets, contract, option names, task and mode are settled before
// the network runtimes are built. An exception anywhere leaves no session behind, and the members
// built so far are destroyed automatically.
CosyVoice3Session::CosyVoice3Session(runtime::TaskSpec spec, runtime::SessionOptions options,
                                     std::shared_ptr<const CosyVoice3Assets> assets,
                                     std::shared_ptr<const model_spec::ModelContract> contract)
    : runtime::RuntimeSessionBase(options),
      spec_(spec),
      assets_(require_assets(std::move(assets), options)),
      contract_(require_contract(std::move(contract))) {
    tokenizer_ = std::make_unique<CosyVoice3TextTokenizer>(assets_);

    // A copy, because the keys erased below must only be hidden from the name check; the real
    // options still hold them and are read later. this-> is needed since the constructor's
    // parameter hides the member function.
    runtime::SessionOptions checked = this->options();
    for (const std::string_view key : kUncheckedSessionOptions) checked.options.erase(std::string(key));
    // A contract that does not declare the execution plan would have the key rejected as unknown,
    // although it is parsed further down. A contract that does declare it checks it like any other
    // option.
    if (!contract_->session_option_keys.contains(std::string(kExecPlanOption))) {
        checked.options.erase(std::string(kExecPlanOption));
    }
    runtime::validate_spec_backed_session_options(checked, *contract_, "cosyvoice3", "CosyVoice3");

    if (spec_.task != runtime::VoiceTaskKind::tts && spec_.task != runtime::VoiceTaskKind::clon) {
        throw std::runtime_error("CosyVoice3 supports tts and clone tasks");
    }
    if (spec_.mode != runtime::RunMode::offline) throw std::runtime_error("CosyVoice3 supports offline sessions");

    const runtime::OptionMap& map = this->options().options;
    const TensorStorageType storage =
        runtime::parse_tensor_storage_option(map, "cosyvoice3.weight_type", TensorStorageType::native, kWeightTypes);
    // The default is given in bytes although the option counts megabytes: 1024 × 1048576 =
    // 1073741824.
    const std::uint64_t arena = runtime::parse_size_mb_option(map, {"cosyvoice3.graph_arena_mb"}, 1024 * kMebibyte);
    const std::uint64_t weight_context =
        runtime::parse_size_mb_option(map, {"cosyvoice3.weight_context_mb"}, 2048 * kMebibyte);
    if (const auto saver = map.find("cosyvoice3.mem_saver"); saver != map.end()) {
        mem_saver_ = runtime::parse_bool_option(saver->second, "cosyvoice3.mem_saver");
    }
    const std::int64_t slots =
        runtime::parse_i64_option(map, {"cosyvoice3.reference_cache_slots"}).value_or(kDefaultCacheSlots);
    // Must come before the cast to an unsigned size, where -1 would turn into an enormous slot
    // count. Zero is accepted.
    if (slots < 0) throw runtime::InvalidRequestError("cosyvoice3.reference_cache_slots must be non-negative");

    core::ExecutionContext& context = execution_context();
    frontend_ = std::make_unique<CosyVoice3Frontend>(assets_, context, arena, weight_context, storage,
                                                     static_cast<std::size_t>(slots));
    language_model_ = std::make_unique<CosyVoice3Qwen2ARRuntime>(assets_, context, arena, weight_context, storage);

    // The engine's own graphs run on the session's back end only; the NPU takes engine files.
    const std::array<core::BackendType, 1> own_backend{context.backend_type()};
    const std::array<std::string_view, 1> main_artifact{"main"};
    const std::array<runtime::ComponentImplSpec, 2> impls{
        {{"ggml", own_backend, {}, {}, {}}, {"rknn", {}, main_artifact, {}, {}}}};
    const std::array<runtime::ComponentExecSpec, 1> components{{{"flow", "ggml", impls}}};
    // Reads the original option map, not the stripped copy, so a plan takes effect even when the
    // contract does not list it.
    const runtime::ComponentExecPlan plan = runtime::parse_exec_plan(map, kExecPlanOption, components).at("flow");
    if (plan.impl == "rknn") {
        // The engine list must be complete before the flow runtime below receives it. With the
        // ggml implementation it stays empty. Paths are resolved against the model's root
        // directory.
        for (const std::string& path : rknn::split_paths(plan.artifacts.at("main"))) {
            flow_engines_.push_back(rknn::resolve_engine_path(path, assets_->resources.model_root()));
        }
    }
    flow_ = std::make_unique<CosyVoice3DiTFlowRuntime>(assets_, context, arena, weight_context, storage, flow_engines_);
    vocoder_ = std::make_unique<CosyVoice3HiftRuntime>(assets_, context, storage);
}

// Releases in the reverse order of construction: the runtimes go before the assets they were built
// from. All of it happens before the base class is destroyed, since a derived destructor's body
// runs first.
CosyVoice3Session::~CosyVoice3Session() {
    vocoder_.reset();
    flow_.reset();
    language_model_.reset();
    frontend_.reset();
    tokenizer_.reset();
    contract_.reset();
    assets_.reset();
}

// Used by both prepare and run, because each call brings its own options. Nothing is stored; the
// parsed values are dropped and only the exceptions matter.
void CosyVoice3Session::check_request_options(const runtime::OptionMap& options) const {
    runtime::OptionMap names = options;
    // The two spellings of the instruction are hidden from the name check and looked up separately
    // on the next lines.
    names.erase("instruct");
    names.erase("instruction");
    runtime::find_option(options, {"instruct", "instruction"});
    runtime::validate_spec_backed_request_options(names, *contract_, "CosyVoice3");
    // The values, read as the stages read them and then held to their declared types and bounds:
    // a stage reads its options only when it runs, after earlier ones have worked (or not at all,
    // as the flow decoder after a chunk without speech tokens).
    template_of(options);
    text::parse_text_chunk_size_override(options);
    text::parse_text_chunk_mode_override(options);
    runtime::parse_u32_option(options, {"seed"});
    // Shares its default with synthesize_chunk, as the step count below does, so the check and the
    // later use see the same value.
    runtime::parse_positive_i64_option(options, {"top_k"}, kDefaultTopK);
    runtime::parse_flow_steps_option(options, {"num_inference_steps"}, kDefaultSteps);
    runtime::check_declared_options(options, contract_->cli.request_options);
}

void CosyVoice3Session::prepare(const runtime::SessionPreparationRequest& request) {
    // Runs before the mark, so a refused request does not make the session prepared.
    check_request_options(request.options);
    mark_prepared();
}

// Turns one chunk into prompt and target tokens and refuses lengths the model cannot take. It
// relies on run having checked that the text is present, as it dereferences it directly.
CosyVoice3TextTokens CosyVoice3Session::encode_chunk(const runtime::TaskRequest& chunk) const {
    const runtime::OptionMap& options = chunk.options;
    const std::string& text = chunk.text->text;
    CosyVoice3TextTokens tokens;
    switch (template_of(options)) {
        case PromptTemplate::zero_shot:
            // A missing reference_text is passed on as an empty string, not refused here.
            tokens = tokenizer_->encode_zero_shot(text, option_or_empty(options, "reference_text"));
            break;
        case PromptTemplate::cross_lingual: tokens = tokenizer_->encode_cross_lingual(text); break;
        case PromptTemplate::instruct:
            tokens = tokenizer_->encode_instruct(
                text, runtime::find_option(options, {"instruct", "instruction"}).value_or(std::string{}));
            break;
    }
    // -1 stands for a limit the request did not set; the minimum below uses the same convention.
    const std::int64_t max_tokens = runtime::parse_i64_option(options, {"max_tokens"}).value_or(-1);
    const auto target_tokens = static_cast<std::int64_t>(tokens.target_text.size());
    check_cosyvoice3_text_fits(static_cast<std::int64_t>(tokens.prompt_text.size()), target_tokens, max_tokens,
                               *assets_);
    // The language model checks the length bounds again; here they refuse a request before the reference is
    // prepared.
    resolve_cosyvoice3_ar_bounds(runtime::parse_i64_option(options, {"min_tokens"}).value_or(-1), max_tokens,
                                 target_tokens);
    return tokens;
}

// Takes the tokens by value so they can be moved into the language model's request. The same seed
// goes to the language model, the flow and the vocoder, which makes it the one number that varies
// a chunk's randomness.
runtime::AudioBuffer CosyVoice3Session::synthesize_chunk(const runtime::TaskRequest& chunk,
                                                         CosyVoice3TextTokens tokens, std::uint32_t seed) {
    const runtime::OptionMap& options = chunk.options;
    const PromptTemplate prompt_template = template_of(options);

    // A copy: the front end's cache may hand the slot to another recording before the flow runs.
    const CosyVoice3ReferenceFeatures reference = frontend_->prepare_reference(*chunk.voice->reference->audio);
    // Possible this early because the features were copied: nothing below needs the front end's
    // graphs. Releasing stage by stage keeps the graphs of different stages from piling up in
    // memory.
    if (mem_saver_) frontend_->release_graphs();

    CosyVoice3ARRequest lm;
    lm.prompt_text_tokens = std::move(tokens.prompt_text);
    lm.target_text_tokens = std::move(tokens.target_text);
    // For the other templates the language model gets no reference speech at all; the voice then
    // enters only through the flow request below.
    if (prompt_template == PromptTemplate::zero_shot) lm.prompt_speech_tokens = reference.prompt_speech_tokens;
    lm.seed = seed;
    lm.top_k = runtime::parse_positive_i64_option(options, {"top_k"}, kDefaultTopK);
    lm.min_tokens = runtime::parse_i64_option(options, {"min_tokens"}).value_or(-1);
    lm.max_tokens = runtime::parse_i64_option(options, {"max_tokens"}).value_or(-1);
    std::vector<std::int32_t> speech = language_model_->generate(lm);
    // Placed before the early return, so a chunk without speech also gives the graphs back.
    if (mem_saver_) language_model_->release_graphs();
    // The language model stopped before any speech token: nothing to speak, and the flow has no
    // frame to make. The chunk adds no samples.
    if (speech.empty()) {
        // The empty buffer still carries the vocoder's rate and one channel, the same format as a
        // chunk with sound.
        return runtime::AudioBuffer{static_cast<std::int32_t>(vocoder_->component().sample_rate()), 1, {}};
    }

    CosyVoice3FlowRequest flow;
    flow.speech_tokens = std::move(speech);
    // Given for every template, unlike the language model's prompt: tokens, mel and speaker
    // embedding together describe the reference voice to the flow.
    flow.prompt_speech_tokens = reference.prompt_speech_tokens;
    flow.prompt_mel = reference.prompt_mel;
    flow.prompt_mel_frames = reference.prompt_mel_frames;
    flow.speaker_embedding = reference.speaker_embedding;
    flow.seed = seed;
    flow.steps = runtime::parse_flow_steps_option(options, {"num_inference_steps"}, kDefaultSteps);
    const CosyVoice3FlowResult mel = flow_->generate(flow);
    if (mem_saver_) flow_->release_graphs();

    runtime::AudioBuffer audio = vocoder_->synthesize(mel.mel, mel.frames, seed);
    if (mem_saver_) vocoder_->release_graphs();
    return audio;
}

// Refuses bad input in order of cost: options, prepared state, text, reference and its length,
// then the token counts of all chunks. Only after that do the networks start.
runtime::TaskResult CosyVoice3Session::run(const runtime::TaskRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    check_request_options(request.options);
    require_prepared("CosyVoice3 run");
    runtime::require_text_to_speak(request.text, "CosyVoice3 requires text input");
    // Each level is optional and tested from the outside in. synthesize_chunk later dereferences
    // the whole chain without looking again.
    if (!request.voice || !request.voice->reference || !request.voice->reference->audio) {
        throw runtime::InvalidRequestError("CosyVoice3 requires reference audio");
    }
    runtime::require_reference_duration(*request.voice->reference->audio, kMaxReferenceSeconds,
                                        "CosyVoice3 reference audio");
    const std::int64_t chunk_size = text::parse_text_chunk_size_override(request.options).value_or(kDefaultChunkSize);
    const text::TextChunkMode mode =
        text::parse_text_chunk_mode_override(request.options).value_or(text::TextChunkMode::default_mode);
    // Each chunk is a request of its own, with text, voice and options, so the helpers above need
    // nothing but the chunk.
    const std::vector<runtime::TaskRequest> chunks = runtime::chunk_text_request(request, chunk_size, mode);

    // Every chunk is encoded and checked first, so a chunk too long for the model is refused
    // before any model runs.
    std::vector<CosyVoice3TextTokens> texts;
    texts.reserve(chunks.size());
    for (const runtime::TaskRequest& chunk : chunks) texts.push_back(encode_chunk(chunk));

    // Everything of the run stays local until it has succeeded.
    runtime::AudioBuffer output{0, 1, {}};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Chunks get consecutive seeds so that they do not all draw the same noise: from the
        // default 1986, the third chunk uses 1988. A chunk's result therefore depends on its
        // position as well as on its text.
        const std::uint32_t first = runtime::parse_u32_option(chunks[i].options, {"seed"}).value_or(kDefaultSeed);
        // Wraps modulo 2^32.
        const auto seed = static_cast<std::uint32_t>(first + static_cast<std::uint32_t>(i));
        // Moves the tokens out, which is fine as each entry is used once; texts and chunks share
        // the same index. An exception here discards the audio of earlier chunks along with the
        // local buffer.
        runtime::append_audio_buffer(output, synthesize_chunk(chunks[i], std::move(texts[i]), seed));
    }
    if (mem_saver_) {
        frontend_->release_graphs();
        language_model_->release_graphs();
        flow_->release_graphs();
        vocoder_->release_graphs();
    }
    runtime::TaskResult result;
    result.audio = std::move(output);
    // Reached only on success, so failed runs leave no timing entry. The span covers the checks
    // and the tokenising as well as the networks.
    debug::timing_log_scalar("session.wall_ms", elapsed_ms(start));
    return result;
}

}  // namespace engine::models::cosyvoice3
