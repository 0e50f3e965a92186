/*
 * Connects the Silero detector to the model registry. A request is first probed by can_load, may
 * be described by inspect without reading the weights into a model, and is finally turned by load
 * into a loaded model that creates sessions. Inspection and loading share the same asset
 * discovery, metadata and capability helpers, so what is advertised matches what is loaded.
 */
#include "engine/models/vad/silero/silero_vad_loader.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/io/files.h"
#include "engine/models/vad/silero/silero_vad_session.h"
#include "engine/runtime/named_asset_selection.h"

namespace engine::models::silero_vad {
namespace {

constexpr const char* kFamily = "silero_vad";

runtime::ModelMetadata silero_metadata() {
    return {kFamily, "16k", "Silero VAD loaded from safetensors weights.", {kSileroWeightsFileName}, {}};
}

runtime::CapabilitySet silero_capabilities() {
    runtime::CapabilitySet capabilities;
    capabilities.tasks.push_back({runtime::VoiceTaskKind::vad, {runtime::RunMode::offline, runtime::RunMode::streaming}});
    capabilities.supports_timestamps = true;
    return capabilities;
}

// Called first by both inspect and load, so a request that names a config fails before any path is
// looked at.
void refuse_config_selection(const runtime::ModelLoadRequest& request) {
    if (request.config) throw std::runtime_error("Silero VAD does not expose selectable config assets");
}

// A path to a file yields one asset named "default", whatever the file is called; any other path
// is searched for the standard weights name.
std::vector<runtime::NamedAsset> discover_weight_assets(const runtime::ModelLoadRequest& request) {
    if (io::is_existing_file(request.model_path)) {
        return {{"default", std::filesystem::weakly_canonical(request.model_path)}};
    }
    return runtime::discover_named_assets(std::filesystem::weakly_canonical(request.model_path),
                                          {kSileroWeightsFileName});
}

class SileroVADLoader : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    // Answers no instead of throwing, because probing a path that belongs to another family is an
    // ordinary case. A family hint that differs is rejected before the file system is touched.
    bool can_load(const runtime::ModelLoadRequest& request) const override {
        if (request.family && *request.family != kFamily) return false;
        try {
            const SileroAssetPaths paths = resolve_silero_assets(request.model_path);
            // With an explicit family, or a path that is not a file, successful resolution is
            // enough. A lone file without a hint must also carry the standard name; otherwise this
            // loader would claim any weights file that resolves.
            if (request.family || !io::is_existing_file(request.model_path)) return true;
            return std::filesystem::path(paths.weights).filename() == kSileroWeightsFileName;
        } catch (...) {
            return false;
        }
    }

    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        refuse_config_selection(request);
        const SileroAssetPaths paths = resolve_silero_assets(request.model_path);
        runtime::ModelInspection inspection;
        inspection.metadata = silero_metadata();
        inspection.capabilities = silero_capabilities();
        inspection.model_root = paths.root;
        inspection.weights = discover_weight_assets(request);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_silero_vad_model(request);
    }

    runtime::CapabilitySet advertised_capabilities() const override { return silero_capabilities(); }
};

}  // namespace

SileroVADLoadedModel::SileroVADLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                                           std::shared_ptr<const SileroWeights> weights)
    : SharedPayloadLoadedModel(std::move(metadata), std::move(capabilities), std::move(weights)) {}

std::unique_ptr<runtime::IVoiceTaskSession> SileroVADLoadedModel::create_task_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const {
    return std::make_unique<SileroVADSession>(spec, options, payload());
}

std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader() { return std::make_shared<SileroVADLoader>(); }

// Loads the weights chosen by request.weight among the discovered assets. The selection can come
// back null, in which case the model path's own resolution supplies the file.
std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const runtime::ModelLoadRequest& request) {
    refuse_config_selection(request);
    const std::vector<runtime::NamedAsset> assets = discover_weight_assets(request);
    const runtime::NamedAsset* selected = runtime::select_named_asset(assets, request.weight, "weights");
    const std::filesystem::path weights_file =
        selected ? selected->path : std::filesystem::path(resolve_silero_assets(request.model_path).weights);
    // Resolved again from the chosen file, so the weights path handed to the cache is the selected
    // asset's and not the default of the model path.
    const SileroAssetPaths paths = resolve_silero_assets(weights_file);
    return std::make_unique<SileroVADLoadedModel>(silero_metadata(), silero_capabilities(),
                                                  load_silero_weights_cached(paths.weights));
}

}  // namespace engine::models::silero_vad
