#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/assets/gguf_sidecar_cache.h"
#include "engine/assets/tensor_source.h"
#include "engine/io/json.h"
#include "engine/io/yaml.h"
#include "engine/assets/named_asset.h"

namespace engine::assets {

// A weight file, or one namespace inside it (empty prefix: the whole file).
struct TensorResource {
    std::filesystem::path path;
    std::string prefix;
};

struct ResourceBundleOptions {
    // Creates the bundle's lock, so open_tensor_source may be called from several threads.
    bool thread_safe = false;
};

// One entry of add_model_files: a file relative to the model root.
struct ResourceSpec {
    std::string id;
    std::filesystem::path path;
    bool required = false;
};

// The named files and named tensor sources of one model, by short resource id ("config",
// "weights"). Paths are stored weakly canonical; each weight file is opened once (per value
// of the thread_safe open option) and shared by every id that names it. The bundle is
// filled once and then only read; copies share the lock and the sources opened so far.
class ResourceBundle {
public:
    explicit ResourceBundle(std::filesystem::path model_root);
    ResourceBundle(std::filesystem::path model_root, ResourceBundleOptions options);

    // Registration. Throws "asset resource id must not be empty",
    // "asset resource file does not exist: <path>" or "duplicate asset resource id: <id>";
    // a failed registration leaves the bundle as it was.
    void add_file(std::string id, const std::filesystem::path& path);
    // A file that is also a tensor source, read through the namespace `prefix`.
    void add_tensor_source(std::string id, const std::filesystem::path& path, std::string prefix);
    // Files relative to the model root (an absolute relative part replaces the root). Throws
    // "asset model_root is required for model-relative resources" without a root.
    void add_model_file(std::string id, const std::filesystem::path& relative);
    // Registers the file only when it exists; false otherwise.
    bool add_optional_model_file(std::string id, const std::filesystem::path& relative);
    void add_model_files(const std::vector<ResourceSpec>& specs);

    const std::filesystem::path& model_root() const { return model_root_; }
    // Keeps the unpacked folder the bundle's files lie in for as long as the bundle or a copy
    // of it lives, so a loaded model that holds its bundle holds its folder.
    void hold_folder(std::shared_ptr<const SidecarFolderLease> lease) { folder_lease_ = std::move(lease); }
    void set_model_directory(std::filesystem::path directory);
    // The directory set last, else the model root.
    const std::filesystem::path& model_directory() const;

    bool has_file(std::string_view id) const;
    // Tensor resources and plain files alike: any file can be opened as a whole weight file.
    bool has_tensor_source(std::string_view id) const;
    const std::filesystem::path* find_file(std::string_view id) const;
    // Throws "missing asset resource: <id>".
    const std::filesystem::path& require_file(std::string_view id) const;
    // Every registered file, sorted by id byte-wise.
    std::vector<runtime::NamedAsset> files() const;

    // Each read resolves the id and reads the file anew; nothing is cached.
    std::string read_text(std::string_view id) const;
    io::json::Value parse_json(std::string_view id) const;
    io::json::Value parse_jsonc(std::string_view id) const;
    io::yaml::FlattenedDocument parse_flattened_yaml(std::string_view id) const;

    // The id's source; the same shared object on every call with the same thread_safe
    // option. A tensor resource yields the namespace view of its file's shared source.
    TensorSourcePtr open_tensor_source(std::string_view id) const;
    TensorSourcePtr open_tensor_source(std::string_view id, const TensorSourceOptions& options) const;

private:
    struct SourceCache {
        std::unordered_map<std::string, TensorSourcePtr> by_id;
        std::unordered_map<std::string, TensorSourcePtr> by_path;
    };

    std::filesystem::path model_relative(const std::filesystem::path& relative) const;

    std::filesystem::path model_root_;
    std::filesystem::path model_directory_;
    std::unordered_map<std::string, std::filesystem::path> files_;
    std::unordered_map<std::string, TensorResource> tensor_resources_;
    mutable SourceCache sources_;
    mutable SourceCache thread_safe_sources_;
    std::shared_ptr<std::shared_mutex> lock_;
    std::shared_ptr<const SidecarFolderLease> folder_lease_;
};

}  // namespace engine::assets
