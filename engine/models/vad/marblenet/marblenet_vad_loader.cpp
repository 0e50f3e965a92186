/*
 * Turns a model path, or a named choice of weights under it, into a loaded MarbleNet model, and
 * answers the registry's questions about such a path beforehand. Probing, inspection and loading
 * all pass through resolve_marblenet_assets, so a path it rejects is turned down by each of them.
 * Loading alone goes on to load_marblenet_weights_cached and ends in a model whose sessions share
 * one payload. The path helpers report bad input by throwing, and can_load is the one place that
 * turns those exceptions into a plain no.
 */
#include "engine/models/vad/marblenet/marblenet_vad_loader.h"

#include <stdexcept>
#include <utility>

#include "engine/io/files.h"
#include "engine/models/vad/marblenet/marblenet_vad_session.h"
#include "engine/runtime/named_asset_selection.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFamily = "marblenet_vad";

// The name comes from the file in use, less its last extension: "custom.v2.safetensors" gives
// "custom.v2". The list at the end holds the standard file name whatever the file in use is
// called.
runtime::ModelMetadata marblenet_metadata(const fs::path& weights_file) {
    return {kFamily, weights_file.stem().string(), "MarbleNet VAD loaded from safetensors weights.", {},
            {kMarbleNetWeightsFileName}};
}

// Inspection, loading and the advertised set all take their answer from here, so they cannot
// disagree; a mode added here is announced in all three at once.
runtime::CapabilitySet marblenet_capabilities() {
    runtime::CapabilitySet capabilities;
    capabilities.tasks.push_back({runtime::VoiceTaskKind::vad, {runtime::RunMode::offline}});
    capabilities.supports_timestamps = true;
    return capabilities;
}

// Runs first in both inspect and load_marblenet_vad_model, so a request with a config fails with
// this message before its model path is looked at.
void refuse_config_selection(const runtime::ModelLoadRequest& request) {
    if (request.config) throw std::runtime_error("MarbleNet VAD does not expose selectable config assets");
}

// A regular file as it is; a directory must hold "marblenet_vad.safetensors".
fs::path resolve_weight_path(const fs::path& path) {
    // The canonical form gives a file the same path whether the request reached it relatively,
    // through ".." or by a symbolic link.
    if (io::is_existing_file(path)) return fs::weakly_canonical(path);
    if (!io::is_existing_directory(path)) {
        throw std::runtime_error("MarbleNet VAD model path does not exist: " + path.string());
    }
    const fs::path joined = path / kMarbleNetWeightsFileName;
    if (!io::is_existing_file(joined)) throw std::runtime_error("MarbleNet VAD weights not found: " + joined.string());
    return fs::weakly_canonical(joined);
}

std::vector<runtime::NamedAsset> discover_weight_assets(const runtime::ModelLoadRequest& request) {
    if (io::is_existing_file(request.model_path)) {
        return {{"default", fs::weakly_canonical(request.model_path)}};
    }
    return runtime::discover_named_assets(fs::weakly_canonical(request.model_path), {kMarbleNetWeightsFileName});
}

class MarbleNetVADLoader : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    // Any weights file whose sidecar and labels file exist; nothing else is examined.
    bool can_load(const runtime::ModelLoadRequest& request) const override {
        // A request that names no family is judged by its files alone.
        if (request.family && *request.family != kFamily) return false;
        try {
            // Called only for its exceptions; the resolved paths are dropped. The catch below
            // takes everything, file system errors included, so probing a foreign path yields
            // false and does not throw.
            resolve_marblenet_assets(resolve_weight_path(request.model_path));
            return true;
        } catch (...) {
            return false;
        }
    }

    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        refuse_config_selection(request);
        const fs::path weights_file = resolve_weight_path(request.model_path);
        const MarbleNetAssetPaths paths = resolve_marblenet_assets(weights_file);
        runtime::ModelInspection inspection;
        inspection.metadata = marblenet_metadata(weights_file);
        inspection.capabilities = marblenet_capabilities();
        inspection.model_root = paths.model_root;
        inspection.weights = discover_weight_assets(request);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_marblenet_vad_model(request);
    }

    runtime::CapabilitySet advertised_capabilities() const override { return marblenet_capabilities(); }
};

}  // namespace

MarbleNetVADLoadedModel::MarbleNetVADLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                                                 std::shared_ptr<const MarbleNetWeights> weights)
    : SharedPayloadLoadedModel(std::move(metadata), std::move(capabilities), std::move(weights)) {}

std::unique_ptr<runtime::IVoiceTaskSession> MarbleNetVADLoadedModel::create_task_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const {
    return std::make_unique<MarbleNetVADSession>(spec, options, payload());
}

// The loader class is local to this file, so callers get one through this function and see only
// the interface.
std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader() {
    return std::make_shared<MarbleNetVADLoader>();
}

std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest& request) {
    refuse_config_selection(request);
    const std::vector<runtime::NamedAsset> assets = discover_weight_assets(request);
    // The result points into assets, so that vector has to live until the path is copied on the
    // next line. On null, the path rules of resolve_weight_path decide, with their own messages
    // for a bad path.
    const runtime::NamedAsset* selected = runtime::select_named_asset(assets, request.weight, "weights");
    const fs::path weights_file = selected ? fs::path(selected->path) : resolve_weight_path(request.model_path);
    const MarbleNetAssetPaths paths = resolve_marblenet_assets(weights_file);
    return std::make_unique<MarbleNetVADLoadedModel>(marblenet_metadata(weights_file), marblenet_capabilities(),
                                                     load_marblenet_weights_cached(paths.weights));
}

}  // namespace engine::models::marblenet_vad
