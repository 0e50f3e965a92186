/*
 * Keeps a registry of a model's files by id and opens weights from it on demand. Registration
 * checks each file and stores its canonical path, and the read and parse methods resolve an id
 * through require_file. Tensor resources are registered as files and also carry a prefix, which
 * open_tensor_source applies when it builds the source. Opened sources are cached by id and by
 * path, so a packed file serving several ids is opened once per cache.
 */
#include "engine/assets/resource_bundle.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/prefixed_tensor_source.h"
#include "engine/io/files.h"

namespace engine::assets {

namespace fs = std::filesystem;

ResourceBundle::ResourceBundle(fs::path model_root) : ResourceBundle(std::move(model_root), ResourceBundleOptions{}) {}

// A null lock_ means that open_tensor_source runs without locking.
ResourceBundle::ResourceBundle(fs::path model_root, ResourceBundleOptions options)
    : model_root_(std::move(model_root)),
      lock_(options.thread_safe ? std::make_shared<std::shared_mutex>() : nullptr) {}

// Every check comes before the insertion, so a refused file leaves the registry as it was. An id
// can be registered only once; to point it elsewhere is an error, not an update.
void ResourceBundle::add_file(std::string id, const fs::path& path) {
    if (id.empty()) {
        throw std::runtime_error("asset resource id must not be empty");
    }
    if (!io::is_existing_file(path)) {
        throw std::runtime_error("asset resource file does not exist: " + path.native());
    }
    fs::path canonical = fs::weakly_canonical(path);
    if (files_.contains(id)) {
        throw std::runtime_error("duplicate asset resource id: " + id);
    }
    files_.emplace(std::move(id), std::move(canonical));
}

void ResourceBundle::add_tensor_source(std::string id, const fs::path& path, std::string prefix) {
    // Copied because id is moved into add_file, while the key is needed again afterwards.
    const std::string key = id;
    add_file(std::move(id), path);
    // Reached only if add_file accepted the id, so a tensor resource always has its file entry.
    // The path is taken from files_ to get the canonical form.
    tensor_resources_.insert_or_assign(key, TensorResource{files_.at(key), std::move(prefix)});
}

fs::path ResourceBundle::model_relative(const fs::path& relative) const {
    if (model_root_.empty()) {
        throw std::runtime_error("asset model_root is required for model-relative resources");
    }
    return model_root_ / relative;
}

void ResourceBundle::add_model_file(std::string id, const fs::path& relative) {
    add_file(std::move(id), model_relative(relative));
}

// Only a missing file is tolerated: an empty model root, or an id already taken when the file
// exists, still throws.
bool ResourceBundle::add_optional_model_file(std::string id, const fs::path& relative) {
    const fs::path path = model_relative(relative);
    if (!io::is_existing_file(path)) {
        return false;
    }
    add_file(std::move(id), path);
    return true;
}

// Specs are registered in order, and a throw midway leaves the earlier ones in place.
void ResourceBundle::add_model_files(const std::vector<ResourceSpec>& specs) {
    for (const ResourceSpec& spec : specs) {
        if (spec.required) {
            add_model_file(spec.id, spec.path);
        } else {
            add_optional_model_file(spec.id, spec.path);
        }
    }
}

void ResourceBundle::set_model_directory(fs::path directory) {
    model_directory_ = std::move(directory);
}

// Falls back to the model root until a non-empty directory has been set.
const fs::path& ResourceBundle::model_directory() const {
    return model_directory_.empty() ? model_root_ : model_directory_;
}

bool ResourceBundle::has_file(std::string_view id) const {
    return files_.contains(std::string(id));
}

bool ResourceBundle::has_tensor_source(std::string_view id) const {
    // Every tensor resource is registered as a file too.
    return has_file(id);
}

// The pointer refers to the entry inside files_, so no path is copied; null means the id is
// unknown.
const fs::path* ResourceBundle::find_file(std::string_view id) const {
    const auto found = files_.find(std::string(id));
    return found == files_.end() ? nullptr : &found->second;
}

const fs::path& ResourceBundle::require_file(std::string_view id) const {
    const fs::path* path = find_file(id);
    if (path == nullptr) {
        throw std::runtime_error("missing asset resource: " + std::string(id));
    }
    return *path;
}

std::vector<runtime::NamedAsset> ResourceBundle::files() const {
    std::vector<runtime::NamedAsset> assets;
    assets.reserve(files_.size());
    for (const auto& [id, path] : files_) {
        runtime::NamedAsset asset;
        asset.name = id;
        asset.path = path;
        assets.push_back(std::move(asset));
    }
    // Sorted by id so that the listing does not depend on the map's own order.
    std::sort(assets.begin(), assets.end(),
              [](const runtime::NamedAsset& a, const runtime::NamedAsset& b) { return a.name < b.name; });
    return assets;
}

std::string ResourceBundle::read_text(std::string_view id) const {
    return io::read_text_file(require_file(id));
}

io::json::Value ResourceBundle::parse_json(std::string_view id) const {
    return io::json::parse_file(require_file(id));
}

io::json::Value ResourceBundle::parse_jsonc(std::string_view id) const {
    return io::json::parse_jsonc_file(require_file(id));
}

io::yaml::FlattenedDocument ResourceBundle::parse_flattened_yaml(std::string_view id) const {
    return io::yaml::parse_flattened_document(io::read_text_file(require_file(id)));
}

TensorSourcePtr ResourceBundle::open_tensor_source(std::string_view id) const {
    return open_tensor_source(id, TensorSourceOptions{});
}

// The lock, when there is one, is exclusive and held through the opening, so a second thread
// asking for the same id waits and then finds the cached source instead of opening the file again.
TensorSourcePtr ResourceBundle::open_tensor_source(std::string_view id, const TensorSourceOptions& options) const {
    std::unique_lock<std::shared_mutex> lock;
    if (lock_) {
        lock = std::unique_lock<std::shared_mutex>(*lock_);
    }
    // Sources opened with and without thread safety are kept apart, so a caller never receives one
    // opened with the other setting. An id requested both ways has an entry in each cache.
    SourceCache& cache = options.thread_safe ? thread_safe_sources_ : sources_;
    const std::string key(id);
    if (const auto cached = cache.by_id.find(key); cached != cache.by_id.end()) {
        return cached->second;
    }

    // An id added by add_file alone has no tensor resource; its file is opened whole, without a
    // prefix.
    const auto resource = tensor_resources_.find(key);
    const fs::path path = fs::weakly_canonical(resource != tensor_resources_.end() ? resource->second.path
                                                                                    : require_file(id));
    // Ids "vae" and "text" with different prefixes in one packed file meet at this entry: the
    // first opens the file, the second only adds a view. operator[] inserts a null pointer for a
    // new path, which marks it as not yet opened.
    TensorSourcePtr& file_source = cache.by_path[path.native()];
    if (!file_source) {
        try {
            file_source = assets::open_tensor_source(path, options);
        } catch (...) {
            // Removes the null entry made above, so a failed opening leaves no trace and a later
            // call tries again.
            cache.by_path.erase(path.native());
            throw;
        }
    }
    TensorSourcePtr source = resource != tensor_resources_.end()
                                 ? make_prefixed_tensor_source(file_source, resource->second.prefix)
                                 : file_source;
    // Stored last, so a prefix that matches nothing is not cached under the id, while the opened
    // file stays in by_path.
    cache.by_id.emplace(key, source);
    return source;
}

}  // namespace engine::assets
