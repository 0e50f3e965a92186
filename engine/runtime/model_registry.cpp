/*
 * Keeps an ordered list of loaders and routes each request to one of them. Inspecting and loading
 * follow the same path: put the specification override in scope, validate the request, find a
 * loader, then call it. Loading may also trace the model and open a progress record, which
 * outlives a successful load until finish_model_load_trace closes it. The functions at the end
 * build a registry either from all available loaders or from the families a configuration file
 * names.
 */
#include "engine/runtime/model_registry.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "engine/audio/builtin_audio_utility.h"
#include "engine/core/load_progress.h"
#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"
#include "engine/io/ascii_whitespace.h"
#include "engine/io/config_map.h"
#include "engine/io/files.h"
#include "engine/model_spec/spec_lookup.h"

namespace engine::runtime {
namespace {

constexpr const char* builtin_audio_utils_family = "builtin_audio_utils";
constexpr const char* embedded_spec_override = "embedded";

bool answers_to(const IVoiceModelLoader& loader, const std::string& name) {
    const std::vector<std::string> aliases = loader.family_aliases();
    return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

// The first loader of the family, else the first with it as an alias.
IVoiceModelLoader* loader_for_family(const LoaderList& loaders, const std::string& name) {
    for (const auto& loader : loaders) {
        if (loader->family() == name) return loader.get();
    }
    // Aliases get a second pass so that a family name beats an alias whatever the order. If the
    // first loader has alias "x" and the second is family "x", the name "x" gives the second.
    for (const auto& loader : loaders) {
        if (answers_to(*loader, name)) return loader.get();
    }
    return nullptr;
}

std::uint64_t weight_file_bytes(const ModelInspection& inspection) {
    std::uint64_t total = 0;
    for (const NamedAsset& weight : inspection.weights) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(weight.path, error);
        // On error file_size returns the largest value of its type, which would wrap the sum, so
        // such a file counts as zero. Weights of 100 and 50 bytes with the second unreadable total
        // 100.
        if (!error) total += size;
    }
    return total;
}

// Family, variant, tasks and languages come from the loaded model; the root and the config and
// weight counts come from the inspection made before loading.
void trace_loaded_model(const ILoadedVoiceModel& model, const ModelInspection& inspection) {
    using debug::trace_log_scalar;
    const ModelMetadata& metadata = model.metadata();
    const CapabilitySet& capabilities = model.capabilities();
    trace_log_scalar("runtime.model.family", metadata.family);
    trace_log_scalar("runtime.model.variant", metadata.variant);
    trace_log_scalar("runtime.model.root", inspection.model_root);
    trace_log_scalar("runtime.model.discovered_config_count", static_cast<std::uint64_t>(inspection.configs.size()));
    trace_log_scalar("runtime.model.discovered_weight_count", static_cast<std::uint64_t>(inspection.weights.size()));
    trace_log_scalar("runtime.model.task_count", static_cast<std::uint64_t>(capabilities.tasks.size()));
    trace_log_scalar("runtime.model.language_count", static_cast<std::uint64_t>(capabilities.languages.size()));
    trace_log_scalar("runtime.model.supports_speaker_reference", capabilities.supports_speaker_reference);
    trace_log_scalar("runtime.model.supports_style_condition", capabilities.supports_style_condition);
    trace_log_scalar("runtime.model.supports_timestamps", capabilities.supports_timestamps);
}

// A load that fails after opening the progress record closes it again, so that weights
// uploaded outside a load are never counted into the dead one; a load that succeeds leaves it
// open for finish_model_load_trace.
class OpenLoadProgress {
public:
    OpenLoadProgress() = default;
    OpenLoadProgress(const OpenLoadProgress&) = delete;
    OpenLoadProgress& operator=(const OpenLoadProgress&) = delete;
    ~OpenLoadProgress() {
        if (open_) core::end_model_load();
    }

    void begin(std::uint64_t total_bytes) {
        core::begin_model_load(total_bytes);
        // Set after the call returns, so if opening the record throws, the destructor does not
        // close it.
        open_ = true;
    }
    void keep_open() { open_ = false; }

private:
    bool open_ = false;
};

ModelLoadRequest request_for(const std::filesystem::path& model_path) {
    ModelLoadRequest request;
    request.model_path = model_path;
    return request;
}

// Splits on commas, trims each piece and drops empty ones, keeping order and duplicates. "a, ,b"
// yields "a" and "b", and blank text yields an empty list.
std::vector<std::string> split_csv(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // At the last piece comma is npos, and substr cuts the oversized count at the end of the
        // text.
        std::string name = io::trim_ascii_whitespace(text.substr(start, comma - start));
        if (!name.empty()) names.push_back(std::move(name));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

}  // namespace

void ModelRegistry::register_loader(std::shared_ptr<IVoiceModelLoader> loader) {
    // The other methods dereference the stored loaders without a check, so null must be refused
    // here.
    if (!loader) throw std::invalid_argument("model loader must not be null");
    loaders_.push_back(std::move(loader));
}

std::vector<std::string> ModelRegistry::families() const {
    std::vector<std::string> names;
    for (const auto& loader : loaders_) names.push_back(loader->family());
    std::sort(names.begin(), names.end());
    // unique removes only adjacent duplicates, hence the sort first. Aliases are not listed,
    // though supports_family accepts them.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool ModelRegistry::supports_family(const std::string& name) const {
    return loader_for_family(loaders_, name) != nullptr;
}

std::vector<LoaderAdvertisement> ModelRegistry::advertise_loaders() const {
    std::vector<LoaderAdvertisement> advertisements;
    for (const auto& loader : loaders_) advertisements.push_back(loader->advertise());
    // Sorted by family name alone; a family registered twice appears twice, and the order of those
    // two entries is unspecified.
    std::sort(advertisements.begin(), advertisements.end(),
              [](const LoaderAdvertisement& a, const LoaderAdvertisement& b) { return a.family < b.family; });
    return advertisements;
}

void ModelRegistry::validate_request(const ModelLoadRequest& request) const {
    // For the utilities family the path names a utility built into the program, not a file.
    const bool names_builtin_utility = request.family == builtin_audio_utils_family &&
                                       audio::find_builtin_audio_utility(request.model_path.string()).has_value();
    // Checks run in a fixed order, path, family, then override, so a request with several mistakes
    // reports the first of these.
    if (!names_builtin_utility && !io::is_existing_file(request.model_path) &&
        !io::is_existing_directory(request.model_path)) {
        throw std::runtime_error("model path does not exist: " + request.model_path.string());
    }
    if (request.family && !supports_family(*request.family)) {
        throw std::runtime_error("unsupported model family hint: " + *request.family);
    }
    // The word "embedded" is exempt because it is not a path; it must match exactly.
    if (request.spec_override && request.spec_override->string() != embedded_spec_override &&
        !io::is_existing_file(*request.spec_override) && !io::is_existing_directory(*request.spec_override)) {
        throw std::runtime_error("model spec override path does not exist: " + request.spec_override->string());
    }
}

IVoiceModelLoader* ModelRegistry::find_loader(const ModelLoadRequest& request) const {
    // A named family decides alone: can_load is not asked, and an unknown name gives null without
    // falling back to detection.
    if (request.family) return loader_for_family(loaders_, *request.family);
    // When several loaders accept the model, the one registered first wins.
    for (const auto& loader : loaders_) {
        if (loader->can_load(request)) return loader.get();
    }
    return nullptr;
}

ModelInspection ModelRegistry::inspect(const ModelLoadRequest& request) const {
    // Lives until the function returns, so validation, loader detection and the inspection itself
    // all run within its scope.
    const model_spec::ScopedSpecOverride spec_scope(request.spec_override, request.model_path);
    validate_request(request);
    const IVoiceModelLoader* loader = find_loader(request);
    if (loader == nullptr) {
        throw std::runtime_error("no registered model loader can inspect: " + request.model_path.string());
    }
    return loader->inspect(request);
}

ModelInspection ModelRegistry::inspect(const std::filesystem::path& model_path) const {
    return inspect(request_for(model_path));
}

std::unique_ptr<ILoadedVoiceModel> ModelRegistry::load(const ModelLoadRequest& request) const {
    // Constructed ahead of the loader search and held through the load, so can_load, inspect and
    // load run under the same override.
    const model_spec::ScopedSpecOverride spec_scope(request.spec_override, request.model_path);
    validate_request(request);
    const IVoiceModelLoader* loader = find_loader(request);
    if (loader == nullptr) {
        throw std::runtime_error("no registered model loader can load: " + request.model_path.string());
    }

    // The inspection is only made for the trace: a quiet load costs no extra pass over the model.
    std::optional<ModelInspection> inspection;
    // Not open yet: if the inspection below throws, the destructor has nothing to close. After
    // begin, a throwing load closes the record while unwinding.
    OpenLoadProgress progress;
    if (debug::trace_log_enabled()) {
        const bool with_progress = core::load_progress_enabled();
        if (with_progress) debug::trace_log_scalar("runtime.load.phase", "inspect");
        inspection = loader->inspect(request);
        if (with_progress) {
            // The total comes from the inspection, so the record can only be opened after it, and
            // it must be open before the load starts.
            progress.begin(weight_file_bytes(*inspection));
            debug::trace_log_scalar("runtime.load.phase", "load");
        }
    }
    std::unique_ptr<ILoadedVoiceModel> model = loader->load(request);
    // Must follow the load directly: reaching this line means it did not throw, and the record now
    // passes to finish_model_load_trace.
    progress.keep_open();
    if (inspection && debug::trace_log_enabled()) trace_loaded_model(*model, *inspection);
    return model;
}

std::unique_ptr<ILoadedVoiceModel> ModelRegistry::load(const std::filesystem::path& model_path) const {
    return load(request_for(model_path));
}

ModelResourcePlan ModelRegistry::model_resources(const std::string& family, const std::filesystem::path& model_path,
                                                 const OptionMap& options) const {
    // The first loader that is the family or has it as an alias, in registration order.
    for (const auto& loader : loaders_) {
        // A single pass, so an earlier loader's alias wins over a later loader's family name. An
        // unknown family yields an empty plan instead of an exception.
        if (loader->family() == family || answers_to(*loader, family)) return loader->model_resources(model_path, options);
    }
    return {};
}

PackageLoadTarget ModelRegistry::resolve_package_load(const std::string& family,
                                                      const assets::ModelPackage& package) const {
    ModelLoadRequest request = request_for(package.root_directory);
    // Setting the family makes find_loader choose by name or alias. The request is not validated,
    // so the package root is not checked on disk here.
    request.family = family;
    const IVoiceModelLoader* loader = find_loader(request);
    if (loader == nullptr) throw std::runtime_error("unsupported model family hint: " + family);
    return loader->resolve_package_load(package);
}

void finish_model_load_trace() {
    // load opens the record under these same two conditions, so with either switch off there is
    // normally nothing to close.
    if (!core::load_progress_enabled() || !debug::trace_log_enabled()) return;
    debug::trace_log_scalar("runtime.load.phase", "loaded");
    core::end_model_load();
}

RegistryConfig load_registry_config(const std::filesystem::path& path) {
    const io::ConfigMap map = io::load_config_map(path);
    for (const char* key : {"families", "loaders"}) {
        const auto it = map.find(key);
        // The first key present wins even if its value is blank: with both set, "loaders" is
        // ignored. A file with neither key gives an empty family list.
        if (it != map.end()) return {split_csv(it->second)};
    }
    return {};
}

ModelRegistry make_registry_from_config(const RegistryConfig& config, const LoaderList& available) {
    ModelRegistry registry;
    for (const std::string& name : config.families) {
        // Matches family names only, not aliases, and skips null entries. Registration follows the
        // order of the configuration, which therefore sets the detection order, and a name listed
        // twice is registered twice.
        const auto it = std::find_if(available.begin(), available.end(),
                                     [&](const auto& loader) { return loader && loader->family() == name; });
        if (it == available.end()) throw std::runtime_error("registry config requested unknown loader family: " + name);
        registry.register_loader(*it);
    }
    return registry;
}

ModelRegistry make_default_registry(const std::optional<std::filesystem::path>& config_path,
                                    const LoaderList& available) {
    if (config_path) {
        if (!io::is_existing_file(*config_path)) {
            throw std::runtime_error("registry config path does not exist: " + config_path->string());
        }
        // A configuration that names no families produces a registry without loaders; it does not
        // fall back to the full list.
        return make_registry_from_config(load_registry_config(*config_path), available);
    }
    ModelRegistry registry;
    // Keeps the given order for detection. A null entry throws here, whereas the configured route
    // passes over it.
    for (const auto& loader : available) registry.register_loader(loader);
    return registry;
}

}  // namespace engine::runtime
