#pragma once

// The engine's one entry point for turning a path on disk into a loaded model: an ordered
// list of family loaders, a check of every request before a loader sees it, the choice of
// loader (by family hint, else the first that can load the path, in registration order), and
// inspection and loading with the request's specification override installed for the calling
// thread. A built registry is only read and may serve several threads at once; only
// register_loader must not run beside anything else.
//
// With trace logging on, load writes "runtime.load.phase" ("inspect", then "load" while
// load progress is on) and, after loading, the "runtime.model.*" keys; the progress record it
// opens stays open until finish_model_load_trace, unless the load fails, which closes it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/model_package.h"
#include "engine/runtime/model_loader.h"

namespace engine::runtime {

using LoaderList = std::vector<std::shared_ptr<IVoiceModelLoader>>;

class ModelRegistry {
public:
    // Appends; a null loader throws std::invalid_argument "model loader must not be null".
    void register_loader(std::shared_ptr<IVoiceModelLoader> loader);

    bool empty() const { return loaders_.empty(); }
    std::size_t size() const { return loaders_.size(); }
    // Every loader's family, sorted byte-wise without repeats; aliases are not listed.
    std::vector<std::string> families() const;
    // Some loader's family or alias is the name.
    bool supports_family(const std::string& name) const;
    // Every loader's advertisement, sorted by family.
    std::vector<LoaderAdvertisement> advertise_loaders() const;

    // In order: "model path does not exist: <path>" (unless the hint is builtin_audio_utils and
    // the path names a builtin utility), "unsupported model family hint: <hint>", "model spec
    // override path does not exist: <override>" (the override "embedded" is not a path).
    void validate_request(const ModelLoadRequest& request) const;
    // With a hint the first loader of that family, else of that alias, without asking
    // can_load; without one the first loader that can load the request; null when none fits.
    IVoiceModelLoader* find_loader(const ModelLoadRequest& request) const;

    // Throws "no registered model loader can inspect: <path>" when no loader fits.
    ModelInspection inspect(const ModelLoadRequest& request) const;
    ModelInspection inspect(const std::filesystem::path& model_path) const;
    // Throws "no registered model loader can load: <path>" when no loader fits.
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const;
    std::unique_ptr<ILoadedVoiceModel> load(const std::filesystem::path& model_path) const;

    // The plan of the first loader of that family or alias; an empty plan for an unknown
    // family. No override is installed.
    ModelResourcePlan model_resources(const std::string& family, const std::filesystem::path& model_path,
                                      const OptionMap& options) const;
    // The package target of the family's loader; "unsupported model family hint: <family>"
    // without one. Nothing is validated and no override is installed.
    PackageLoadTarget resolve_package_load(const std::string& family, const assets::ModelPackage& package) const;

private:
    LoaderList loaders_;
};

// Closes the progress record of a successful load ("runtime.load.phase" = "loaded") when load
// progress and trace logging are both on; otherwise does nothing.
void finish_model_load_trace();

struct RegistryConfig {
    std::vector<std::string> families;  // loaders to register, in this order
};

// A flat configuration file (JSON, YAML or key=value lines by extension): the comma-separated
// "families", or "loaders" when "families" is absent; blanks around names and empty names are
// dropped. With neither key the configuration is empty. Reader failures pass through.
RegistryConfig load_registry_config(const std::filesystem::path& path);
// Each configured name takes the first available loader whose family is exactly that name
// (aliases do not count); a name without one throws "registry config requested unknown loader
// family: <name>". A name listed twice registers its loader twice.
ModelRegistry make_registry_from_config(const RegistryConfig& config, const LoaderList& available);
// With a configuration path (which must be a regular file, else "registry config path does
// not exist: <path>") the loaders it names from the available ones; without, all available
// loaders in order. The program's own loaders are used by the overload in default_loaders.h.
ModelRegistry make_default_registry(const std::optional<std::filesystem::path>& config_path,
                                    const LoaderList& available);

}  // namespace engine::runtime
