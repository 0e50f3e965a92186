/*
 * Connects the model family to the runtime: it recognises a package, describes it, loads it and
 * creates sessions. Inspecting and loading both start from load_qwen3_tts_assets and take metadata
 * and capabilities from the same two functions, so a description agrees with the model loaded
 * later. The loaded model holds the assets as a shared payload and gives them to its sessions
 * after checking the task against the model type. Resource planning stands apart: it reads the
 * execution plan in the session options and does not load the assets.
 */
#include "engine/models/qwen3_tts/qwen3_tts_loader.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/io/json.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"
#include "engine/models/qwen3_tts/qwen3_tts_session.h"
#include "engine/runtime/named_asset_selection.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/rknn_engine.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;

runtime::TaskCapability both_modes(VoiceTaskKind task) {
    return {task, {RunMode::offline, RunMode::streaming}};
}

// The NPU engine files the execution plan names; nothing for any other plan. A plan that
// cannot be read asks for nothing here: the session reports it when it is created.
runtime::ModelResourcePlan exec_plan_resources(const std::string& plan_text, const std::filesystem::path& model_path) {
    // Errors from parsing and from the required members below are left to escape; model_resources
    // turns them into an empty plan.
    const io::json::Value plan = io::json::parse(plan_text);
    const io::json::Value* decoder = plan.find("speech_decoder");
    if (decoder == nullptr) return {};
    const io::json::Value* impl = decoder->find("impl");
    // An implementation other than "rknn" needs no NPU files, so it leaves before artifacts is
    // required. A plan without artifacts is therefore an error only for that engine.
    if (impl == nullptr || !impl->is_string() || impl->as_string() != "rknn") return {};
    const io::json::Value& artifacts = decoder->require("artifacts");
    // "main" is mandatory and comes first; "first" and "window" are added in that order when
    // present, so the list has one to three files.
    std::vector<std::string> files{artifacts.require("main").as_string()};
    for (const char* role : {"first", "window"}) {
        if (const io::json::Value* file = artifacts.find(role)) files.push_back(file->as_string());
    }
    return rknn::engine_resources(files, model_path);
}

class Qwen3TTSLoader : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return "qwen3_tts"; }

    // Opens the bundle only to see whether it can be opened, and discards it. The configuration
    // and shapes are not checked here, so a true answer does not promise that load succeeds. Any
    // exception means no, which lets the caller go on to another loader. A request without a
    // family is accepted on the files alone.
    bool can_load(const runtime::ModelLoadRequest& request) const override {
        try {
            model_spec::load_resource_bundle(request.model_path, model_spec::default_spec_path("qwen3_tts"));
        } catch (...) {
            return false;
        }
        return !request.family || *request.family == "qwen3_tts";
    }

    // Runs the full asset checks, so a package with a bad configuration throws here as it would in
    // load. The text tokenizer is not built, so faulty tokenizer files show up only in
    // load_qwen3_tts_model.
    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        const std::shared_ptr<const Qwen3TTSAssets> assets = load_qwen3_tts_assets(request.model_path);
        runtime::ModelInspection inspection;
        inspection.model_root = assets->bundle.model_root().string();
        inspection.metadata = qwen3_tts_metadata(*assets);
        inspection.capabilities = qwen3_tts_capabilities(*assets);
        inspection.cli = qwen3_tts_option_interface();
        const std::filesystem::path spec = model_spec::default_spec_path("qwen3_tts");
        inspection.configs =
            runtime::discover_named_assets_from_package_spec(request.model_path, spec, model_spec::ResourceKind::files);
        inspection.weights =
            runtime::discover_named_assets_from_package_spec(request.model_path, spec, model_spec::ResourceKind::tensors);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_qwen3_tts_model(request.model_path);
    }

    // Answers for the family before a model is known, so it is the union of what the three model
    // types offer in qwen3_tts_capabilities. A task added there belongs here too. Languages are
    // left out because they come from a model's configuration.
    runtime::CapabilitySet advertised_capabilities() const override {
        runtime::CapabilitySet capabilities;
        capabilities.tasks = {both_modes(VoiceTaskKind::tts), both_modes(VoiceTaskKind::clon),
                              both_modes(VoiceTaskKind::vdes)};
        capabilities.supports_speaker_reference = true;
        capabilities.supports_style_condition = true;
        return capabilities;
    }

    runtime::ModelResourcePlan model_resources(const std::filesystem::path& model_path,
                                               const runtime::OptionMap& session_options) const override {
        const auto plan = runtime::find_option(session_options, {"qwen3_tts.exec_plan"});
        // Without an execution plan there is nothing to name, and the plan text is not parsed.
        if (!plan) return {};
        try {
            return exec_plan_resources(*plan, model_path);
        } catch (const std::runtime_error&) {
            return {};
        }
    }
};

}  // namespace

Qwen3TTSLoadedModel::Qwen3TTSLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                                         std::shared_ptr<const Qwen3TTSAssets> assets)
    : SharedPayloadLoadedModel(std::move(metadata), std::move(capabilities), std::move(assets)) {}

std::unique_ptr<runtime::IVoiceTaskSession> Qwen3TTSLoadedModel::create_task_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const {
    // Comes before the session is constructed, so an unsuitable task costs no session setup. The
    // payload passed on next is the shared record, not a copy.
    check_qwen3_tts_task(payload()->config.tts_model_type, spec.task);
    return std::make_unique<Qwen3TTSSession>(spec, options, payload());
}

runtime::ModelMetadata qwen3_tts_metadata(const Qwen3TTSAssets& assets) {
    runtime::ModelMetadata metadata;
    metadata.family = "qwen3_tts";
    metadata.variant = assets.config.tts_model_size + "-" + assets.config.tts_model_type_text;
    metadata.description = "Qwen3 TTS loaded from local extracted assets.";
    return metadata;
}

// Tasks and conditions follow from the model type: base takes a speaker reference, the other two
// take a style description instead.
runtime::CapabilitySet qwen3_tts_capabilities(const Qwen3TTSAssets& assets) {
    runtime::CapabilitySet capabilities;
    switch (assets.config.tts_model_type) {
        case Qwen3TTSModelType::base:
            capabilities.tasks = {both_modes(VoiceTaskKind::tts), both_modes(VoiceTaskKind::clon)};
            capabilities.supports_speaker_reference = true;
            break;
        case Qwen3TTSModelType::voice_design:
            capabilities.tasks = {both_modes(VoiceTaskKind::tts), both_modes(VoiceTaskKind::vdes)};
            capabilities.supports_style_condition = true;
            break;
        case Qwen3TTSModelType::custom_voice:
            capabilities.tasks = {both_modes(VoiceTaskKind::tts)};
            capabilities.supports_style_condition = true;
            break;
    }
    std::vector<std::string> languages;
    for (const auto& [name, id] : assets.config.talker.codec_language_id) languages.push_back(name);
    // The names come from an unordered_map, whose iteration order is unspecified; sorting gives
    // front ends a stable list. "Auto" is added separately so that it stays first: french and
    // english give Auto, english, french.
    std::sort(languages.begin(), languages.end());
    capabilities.languages.push_back("Auto");
    capabilities.languages.insert(capabilities.languages.end(), languages.begin(), languages.end());
    return capabilities;
}

std::unique_ptr<runtime::ILoadedVoiceModel> load_qwen3_tts_model(const std::filesystem::path& model_path) {
    std::shared_ptr<const Qwen3TTSAssets> assets = load_qwen3_tts_assets(model_path);
    // Sessions build the tokenizer when they are created; files it could never be built from are
    // refused by the load instead.
    try {
        // Built and destroyed at once; only whether the constructor throws matters.
        Qwen3TextTokenizer{assets};
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Qwen3 TTS text tokenizer files are invalid (") + error.what() + ")");
    }
    // Both must be computed before the return statement, which moves the assets pointer away.
    runtime::ModelMetadata metadata = qwen3_tts_metadata(*assets);
    runtime::CapabilitySet capabilities = qwen3_tts_capabilities(*assets);
    return std::make_unique<Qwen3TTSLoadedModel>(std::move(metadata), std::move(capabilities), std::move(assets));
}

std::shared_ptr<runtime::IVoiceModelLoader> make_qwen3_tts_loader() {
    return std::make_shared<Qwen3TTSLoader>();
}

}  // namespace engine::models::qwen3_tts
