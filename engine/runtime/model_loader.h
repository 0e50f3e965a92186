#pragma once

// A model family's loader: it recognises, inspects and loads a model on disk, and says what
// the family offers before any model is loaded. Loaders are stateless and shared (the same
// loader may sit in several registries and serve concurrent calls).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/model_package.h"
#include "engine/runtime/loaded_voice_model.h"
#include "engine/model_spec/model_cli_interface.h"
#include "engine/model_spec/model_metadata.h"
#include "engine/runtime/model_resource_plan.h"
#include "engine/assets/named_asset.h"
#include "engine/options/option_map.h"

namespace engine::runtime {

struct ModelLoadRequest {
    std::filesystem::path model_path;  // the model file or directory
    // A specification file, a directory of them, or exactly "embedded" for the one in the GGUF.
    std::optional<std::filesystem::path> spec_override;
    // Restricts loading to the loader of this family or alias.
    std::optional<std::string> family;
    // A configuration asset to select; loaders without selectable ones refuse a request setting it.
    std::optional<std::string> config;
    // A weight asset to select, by select_named_asset with the label "weight".
    std::optional<std::string> weight;
    OptionMap options;
};

// What a loader reports about a model without loading it.
struct ModelInspection {
    ModelMetadata metadata;
    CapabilitySet capabilities;
    ModelCliInterface cli;
    std::string model_root;
    std::vector<NamedAsset> configs;
    std::vector<NamedAsset> weights;
};

// Where a downloaded package is loaded from; the option maps are carried for callers.
struct PackageLoadTarget {
    std::string family;
    std::string model_path;
    OptionMap load_options;
    OptionMap session_options;
};

struct LoaderAdvertisement {
    std::string family;
    CapabilitySet capabilities;
    std::string instructions_policy;  // "openai_instruct" or "none"
    std::vector<std::string> api_endpoints;
};

class IVoiceModelLoader {
public:
    virtual ~IVoiceModelLoader() = default;

    virtual std::string family() const = 0;
    virtual std::vector<std::string> family_aliases() const { return {}; }
    virtual bool can_load(const ModelLoadRequest& request) const = 0;
    virtual ModelInspection inspect(const ModelLoadRequest& request) const = 0;
    virtual std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const = 0;
    // Nothing offered unless a family says otherwise.
    virtual CapabilitySet advertised_capabilities() const { return {}; }
    // "openai_instruct" when some advertised task is tts, clon or vdes; otherwise "none".
    virtual std::string advertised_instructions_policy() const;
    // default_api_endpoints_for_capabilities of the advertised capabilities.
    virtual std::vector<std::string> advertised_api_endpoints() const;
    // An empty plan: most families need no engine files.
    virtual ModelResourcePlan model_resources(const std::filesystem::path& model_path, const OptionMap& options) const;
    // The package root, or for a package of format exactly "gguf" its first file whose
    // extension is ".gguf" in any case (joined to the root unless absolute); no options.
    virtual PackageLoadTarget resolve_package_load(const assets::ModelPackage& package) const;

    // family, capabilities, instructions policy and endpoints, each asked through the virtual table.
    LoaderAdvertisement advertise() const;
};

// The endpoints a client reaches these tasks through: speech tasks (tts, clon, vdes) by
// "/v1/audio/speech", transcription (asr) by "/v1/audio/transcriptions", any other task or
// none at all by "/v1/tasks/run"; speech mixed with other tasks offers "/v1/tasks/run" first
// and "/v1/audio/speech" second, and transcription beside speech adds nothing.
std::vector<std::string> default_api_endpoints_for_capabilities(const CapabilitySet& capabilities);

}  // namespace engine::runtime
