/*
 * Connects Chatterbox to the model runtime: it recognises a package, describes it, loads it and
 * creates its sessions. Loading opens the assets, checks their tensors, derives metadata and
 * capabilities from them, and wraps all of it in a loaded model whose sessions share the same
 * assets. Inspection opens the assets and derives the same description, but does not run the
 * tensor check. The option tables only describe what a user may set; no value is parsed or applied
 * here.
 */
#include "engine/models/chatterbox/chatterbox_loader.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/models/chatterbox/chatterbox_session.h"
#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/models/chatterbox/chatterbox_text_normalization.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "engine/runtime/named_asset_selection.h"

namespace engine::models::chatterbox {
namespace {

using runtime::CliOptionInfo;
using runtime::RunMode;
using runtime::VoiceTaskKind;

constexpr const char* kFamily = "chatterbox";
constexpr const char* kWeightTypes = "native|f32|f16|bf16|q8_0";
// Starts with a space and ends with a full stop, because it is appended straight after another
// sentence.
constexpr const char* kCaptured =
    " Captured during clone preparation; changing it on the same prepared "
    "session is rejected.";

using OptionRow = runtime::CliOptionRow;

// A request option captured by prepare: the shared sentence, then its default.
std::string captured(const std::string& what, const std::string& default_text) {
    // For "T3 sampling temperature" and "0.8" the text begins "T3 sampling temperature. Captured
    // during clone preparation;" and ends "is rejected. Default: 0.8."
    return what + "." + kCaptured + " Default: " + default_text + ".";
}

std::vector<CliOptionInfo> request_options() {
    struct Captured {
        const char* name;
        const char* type;
        const char* default_value;
        const char* min_value;
        const char* what;
    };
    // A null minimum means that no lower bound is listed for the option; among these rows only
    // max_tokens has one. The default is written once and serves both the option's default field
    // and its description.
    static constexpr Captured captured_rows[] = {
        {"exaggeration", "float", "0.5", nullptr, "Emotion exaggeration"},
        {"guidance_scale", "float", "0.5", nullptr, "T3 classifier-free guidance scale"},
        {"temperature", "float", "0.8", nullptr, "T3 sampling temperature"},
        {"repetition_penalty", "float", "1.2", nullptr, "T3 repetition penalty"},
        {"min_p", "float", "0.05", nullptr, "Minimum sampling probability"},
        {"top_p", "float", "1", nullptr, "Nucleus sampling probability"},
        {"flow_guidance_scale", "float", "0.7", nullptr, "S3Gen flow guidance scale"},
        {"max_tokens", "int", "384", "1", "Maximum generated speech tokens"},
        {"do_sample", "bool", "true", nullptr, "Enable sampling"},
        {"stop_on_eos", "bool", "true", nullptr, "Stop token generation on EOS"},
    };
    // The rows point into these texts, which therefore never move.
    std::vector<std::string> descriptions;
    // Ten captured rows plus the seed text make 11 strings. Another push_back beyond that could
    // reallocate the vector and leave the c_str pointers in the rows dangling, so the reservation
    // must grow with it.
    descriptions.reserve(std::size(captured_rows) + 1);
    std::vector<OptionRow> rows;
    for (const Captured& row : captured_rows) {
        descriptions.push_back(captured(row.what, row.default_value));
        rows.push_back({row.name, row.type, row.default_value, row.min_value, nullptr, descriptions.back().c_str()});
    }
    // The seed has no fixed default, so its text is built here instead of by captured, which would
    // add a "Default:" sentence.
    descriptions.push_back(std::string("Sampling seed; omitted chooses a random seed.") + kCaptured);
    rows.insert(rows.end(),
                {
                    {"num_inference_steps", "int", "10", "1", nullptr,
                     "Voice conversion flow steps; max_steps is also accepted."},
                    {"seed", "int", nullptr, "0", "4294967295", descriptions.back().c_str()},
                    {"source_audio", "audio_path", nullptr, nullptr, nullptr,
                     "Voice conversion source WAV path; overrides audio_input."},
                    {"target_voice", "audio_path", nullptr, nullptr, nullptr,
                     "Voice conversion target WAV path; overrides the speaker reference."},
                    {"text_chunk_size", "int", "128", nullptr, nullptr, "Framework long-form text chunk size."},
                });
    // The conversion has to happen here, while descriptions is still alive, because the rows hold
    // bare pointers into it.
    return runtime::cli_options(rows);
}

// These keys carry the "chatterbox." prefix, unlike the request options. Where the default field
// is null, as for the two weight types, the description says what applies instead. The decoder
// limit of 240000 samples at 24 kHz is 10 seconds of reference audio.
std::vector<CliOptionInfo> session_options() {
    static constexpr OptionRow rows[] = {
        {"chatterbox.weight_type", kWeightTypes, nullptr, nullptr, nullptr, "Weight storage type; defaults to native."},
        {"chatterbox.t3_weight_type", kWeightTypes, nullptr, nullptr, nullptr,
         "T3 weight storage; inherits weight_type."},
        {"chatterbox.multilingual_t3", "v2|v3", "v2", nullptr, nullptr,
         "Multilingual T3 checkpoint for non-English TTS; default v2."},
        {"chatterbox.conditionals_cache_slots", "int", "1", "0", nullptr,
         "Prepared voice-condition cache slots; default 1, set 0 to disable."},
        {"chatterbox.vc_reference_cache_slots", "int", "1", "0", nullptr,
         "Prepared voice-conversion target cache slots; default 1, set 0 to "
         "disable."},
        {"chatterbox.mem_saver", "bool", "false", nullptr, nullptr,
         "Free non-conditional runtime graphs after each request chunk; default "
         "false."},
        {"chatterbox.encoder_condition_samples", "int", "96000", nullptr, nullptr,
         "Maximum reference samples for the T3 tokenizer; the voice encoder "
         "still consumes the full 16 kHz "
         "reference. Default: 96000."},
        {"chatterbox.decoder_condition_samples", "int", "240000", nullptr, nullptr,
         "S3Gen reference sample limit at 24 kHz."},
        {"chatterbox.t3_speech_cond_prompt_len", "int", "150", nullptr, nullptr,
         "T3 reference speech prompt token limit."},
    };
    return runtime::cli_options(rows);
}

// Stateless, so its methods read the package anew on each call and one instance can serve any
// number of paths.
class ChatterboxLoader final : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    // A path that is not a Chatterbox model answers no, whatever the failure.
    bool can_load(const runtime::ModelLoadRequest& request) const override {
        try {
            // The bundle is resolved only to see whether that succeeds, and the result is dropped.
            // No weight source is opened by this function, so a yes does not promise that load
            // will succeed.
            model_spec::load_resource_bundle(request.model_path, model_spec::default_spec_path(kFamily));
        } catch (...) {
            return false;
        }
        // A request without a family is accepted on the strength of its files; a named family must
        // match exactly.
        return !request.family || *request.family == kFamily;
    }

    // Opens all sources and parses both tokenizers, so it fails on a missing resource just as load
    // does. The capabilities come from the package, and their languages are those its checkpoints
    // cover.
    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        const std::shared_ptr<const ChatterboxAssets> assets = load_chatterbox_assets(request.model_path);
        runtime::ModelInspection inspection;
        inspection.model_root = assets->bundle.model_root().string();
        inspection.metadata = chatterbox_metadata(*assets);
        inspection.capabilities = chatterbox_capabilities(*assets);
        inspection.cli = chatterbox_option_interface();
        const std::filesystem::path spec = model_spec::default_spec_path(kFamily);
        // The same package specification is searched twice, once for plain files and once for
        // tensor resources.
        inspection.configs =
            runtime::discover_named_assets_from_package_spec(request.model_path, spec, model_spec::ResourceKind::files);
        inspection.weights = runtime::discover_named_assets_from_package_spec(request.model_path, spec,
                                                                              model_spec::ResourceKind::tensors);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_chatterbox_model(request.model_path);
    }

    // No package is at hand here, so this is the family's full list; a given package may offer
    // fewer languages.
    runtime::CapabilitySet advertised_capabilities() const override { return chatterbox_capabilities(); }
};

}  // namespace

std::shared_ptr<runtime::IVoiceModelLoader> make_chatterbox_loader() {
    return std::make_shared<ChatterboxLoader>();
}

ChatterboxLoadedModel::ChatterboxLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                                             std::shared_ptr<const ChatterboxAssets> assets)
    : SharedPayloadLoadedModel(std::move(metadata), std::move(capabilities), std::move(assets)) {
    // The parameter has been moved from by now, so the test must look at the payload held by the
    // base class.
    if (!payload()) throw std::runtime_error("Chatterbox loaded model requires assets");
}

std::unique_ptr<runtime::IVoiceTaskSession> ChatterboxLoadedModel::create_task_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const {
    // The task is tested before the mode, so a streaming request for an unsupported task gets the
    // task message.
    if (spec.task != VoiceTaskKind::tts && spec.task != VoiceTaskKind::clon && spec.task != VoiceTaskKind::vc) {
        throw std::runtime_error("Chatterbox supports TTS, voice cloning, and voice conversion");
    }
    if (spec.mode != RunMode::offline) throw std::runtime_error("Chatterbox only supports offline mode");
    return std::make_unique<ChatterboxSession>(spec, options, payload());
}

void check_chatterbox_assets(const ChatterboxAssets& assets) {
    check_voice_encoder_weights(*assets.voice_encoder_weights);
    // Covers tensors that are present; one absent from the source is not reported by this step.
    engine::assets::check_present_tensor_shapes(*assets.s3gen_weights, chatterbox_s3gen_tensor_shapes());
    // A checkpoint the package does not hold refuses only the languages that need it, when a
    // session is asked for one; one it holds in part could never be built.
    for (const engine::assets::TensorSourcePtr* t3 :
         {&assets.t3_english_weights, &assets.t3_multilingual_v2_weights, &assets.t3_multilingual_v3_weights}) {
        // The loop holds pointers to the shared pointers, which avoids copying them, hence the
        // double dereference.
        if (holds_t3_checkpoint(**t3)) check_t3_checkpoint(**t3);
    }
}

std::unique_ptr<ChatterboxLoadedModel> load_chatterbox_model(const std::filesystem::path& model_path) {
    std::shared_ptr<const ChatterboxAssets> assets = load_chatterbox_assets(model_path);
    // The components are built on first use; what they will read is checked now, so a package
    // that could never speak is refused by its load.
    check_chatterbox_assets(*assets);
    // Metadata and capabilities are derived while this function still owns the assets; the return
    // statement then passes that ownership to the model.
    runtime::ModelMetadata metadata = chatterbox_metadata(*assets);
    runtime::CapabilitySet capabilities = chatterbox_capabilities(*assets);
    return std::make_unique<ChatterboxLoadedModel>(std::move(metadata), std::move(capabilities), std::move(assets));
}

runtime::ModelMetadata chatterbox_metadata(const ChatterboxAssets& assets) {
    runtime::ModelMetadata metadata;
    metadata.family = kFamily;
    // A root written with a trailing separator still names its last directory.
    std::filesystem::path root = assets.bundle.model_root();
    // "/models/chatterbox/" has an empty last component, so its parent "/models/chatterbox" is
    // used and the variant becomes "chatterbox". Without this step the variant would be empty.
    if (!root.has_filename()) root = root.parent_path();
    metadata.variant = root.filename().string();
    metadata.description = "Chatterbox voice cloning and voice conversion loaded from local assets.";
    return metadata;
}

runtime::CapabilitySet chatterbox_capabilities() {
    runtime::CapabilitySet capabilities;
    // Each task gets its own entry with offline as its single mode, matching what
    // create_task_session accepts. A task added in one place has to be added in the other.
    for (const VoiceTaskKind task : {VoiceTaskKind::tts, VoiceTaskKind::clon, VoiceTaskKind::vc}) {
        capabilities.tasks.push_back({task, {RunMode::offline}});
    }
    capabilities.languages = supported_chatterbox_language_codes();
    capabilities.supports_speaker_reference = true;
    capabilities.supports_style_condition = true;
    capabilities.supports_timestamps = false;
    return capabilities;
}

// Starts from the family's full set and narrows only the languages. The three tasks stay listed
// even for a package without a T3 checkpoint, whose language list ends up empty.
runtime::CapabilitySet chatterbox_capabilities(const ChatterboxAssets& assets) {
    runtime::CapabilitySet capabilities = chatterbox_capabilities();
    const bool english = holds_t3_checkpoint(*assets.t3_english_weights);
    // Either multilingual checkpoint is enough to keep the languages that need one.
    const bool multilingual = holds_t3_checkpoint(*assets.t3_multilingual_v2_weights) ||
                              holds_t3_checkpoint(*assets.t3_multilingual_v3_weights);
    // A language listed must be one the package can speak: the server refuses the others up front.
    std::erase_if(capabilities.languages, [&](const std::string& language) {
        // True removes the language. With the English checkpoint alone, "en" gives !true and
        // stays, while a multilingual language gives !false and goes.
        return chatterbox_language_uses_multilingual_t3(language) ? !multilingual : !english;
    });
    return capabilities;
}

// The order is request, session, load; the empty last list means there are no load options.
runtime::ModelCliInterface chatterbox_option_interface() {
    return {request_options(), session_options(), {}};
}

}  // namespace engine::models::chatterbox
