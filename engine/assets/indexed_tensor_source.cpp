/*
 * Serves the tensors of a model split over several shard files as if they came from one source.
 * Opening reads the index's tensor-to-shard map, checks and resolves each distinct shard name,
 * opens one source per name and hands both maps to IndexedTensorSource. A lookup then takes two
 * steps, tensor name to shard name and shard name to source, and the shard does the reading. Both
 * maps are fixed at construction.
 */
#include "engine/assets/indexed_tensor_source.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/io/files.h"
#include "engine/io/json.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

using WeightMap = std::unordered_map<std::string, std::string>;

// One shard in three forms: `name` is the routing key, `path` is what gets opened, and
// `canonical_path` is what the path listing returns.
struct Shard {
    std::string name;
    // As composed from the directory and the name: a linked shard is still classified by
    // the name the index gives it.
    fs::path path;
    fs::path canonical_path;
};

WeightMap read_weight_map(const fs::path& index_path) {
    const io::json::Value index = io::json::parse_file(index_path);
    WeightMap weight_map;
    for (const auto& [tensor, shard] : index.require("weight_map").as_object()) {
        weight_map.emplace(tensor, shard.as_string());
    }
    // Without this check an index with no entries would open as a source that holds nothing, and
    // the mistake would show only at the first lookup.
    if (weight_map.empty()) {
        throw std::runtime_error("indexed tensor source has an empty weight_map: " + index_path.native());
    }
    return weight_map;
}

// An index is outside input: a shard name must name a file below the index's directory,
// and may not lead back to an index (which could name itself and never end).
void check_shard_name(const std::string& name) {
    const fs::path relative(name);
    // An empty name would make `directory / name` the directory itself, and an absolute name would
    // replace the directory altogether when the two are joined.
    bool escapes = name.empty() || relative.has_root_path();
    for (const fs::path& element : relative) {
        // Whole elements are compared, so "a..b" passes, while "sub/../x" is refused although it
        // would end up inside the directory.
        escapes = escapes || element == "..";
    }
    if (escapes) {
        throw std::runtime_error("indexed tensor shard name leaves the index directory: " + name);
    }
    if (is_indexed_tensor_source_name(relative)) {
        throw std::runtime_error("indexed tensor shard is itself an index: " + name);
    }
}

// Distinct shard names, sorted, each with its checked, weakly canonical path.
std::vector<Shard> resolve_shards(const WeightMap& weight_map, const fs::path& directory) {
    // Many tensors can share a shard. The set leaves one entry per name and gives a fixed order,
    // which the unordered map does not. Names are compared as text, so "a" and "./a" count as two
    // shards.
    std::set<std::string> names;
    for (const auto& [tensor, shard] : weight_map) {
        names.insert(shard);
    }
    std::vector<Shard> shards;
    shards.reserve(names.size());
    for (const std::string& name : names) {
        // The name is checked before it is joined to the directory, so a refused name never
        // reaches the file system.
        check_shard_name(name);
        const fs::path path = directory / name;
        if (!io::is_existing_file(path)) {
            throw std::runtime_error("missing indexed tensor shard: " + path.native());
        }
        shards.push_back(Shard{name, path, fs::weakly_canonical(path)});
    }
    return shards;
}

class IndexedTensorSource final : public TensorSource {
public:
    IndexedTensorSource(fs::path path, WeightMap weight_map, std::unordered_map<std::string, TensorSourcePtr> shards)
        : path_(std::move(path)), weight_map_(std::move(weight_map)), shards_(std::move(shards)) {}

    using TensorSource::require_f32;

    const fs::path& source_path() const override { return path_; }

    // Needs both a route in the index and the tensor in the shard: a route to a shard that lacks
    // the tensor gives false, not an error.
    bool has_tensor(std::string_view name) const override {
        const auto route = weight_map_.find(std::string(name));
        if (route == weight_map_.end()) {
            return false;
        }
        const auto shard = shards_.find(route->second);
        return shard != shards_.end() && shard->second->has_tensor(name);
    }

    TensorMetadata require_metadata(std::string_view name) const override {
        return source_for(name).require_metadata(name);
    }

    std::vector<TensorMetadata> tensors() const override {
        return metadata_of_names(*this, weight_map_);
    }

    void release_storage() const override {
        for (const auto& [name, shard] : shards_) {
            shard->release_storage();
        }
    }

    RawTensorData require_tensor_data(std::string_view name) const override {
        return source_for(name).require_tensor_data(name);
    }

    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        return source_for(name).require_f32(name, expected_shape);
    }

    // Goes through the base helper instead of source_for, which throws for a name without a route.
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }

    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& shape) const override {
        source_for(name).set_backend_tensor(tensor, name, storage, shape);
    }

    void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                const std::vector<std::int64_t>& shape) const override {
        source_for(name).set_backend_f32_tensor(tensor, name, shape);
    }

    std::int64_t require_i64_scalar(std::string_view name) const override {
        return source_for(name).require_i64_scalar(name);
    }

private:
    // Finds the shard for the forwarding methods and throws if either step fails. The returned
    // reference points into a source kept by shards_, so it must not outlive this object.
    const TensorSource& source_for(std::string_view name) const {
        const auto route = weight_map_.find(std::string(name));
        if (route == weight_map_.end()) {
            throw std::runtime_error("missing indexed tensor route: " + std::string(name));
        }
        const auto shard = shards_.find(route->second);
        if (shard == shards_.end()) {
            throw std::runtime_error("missing indexed tensor shard source: " + route->second);
        }
        return *shard->second;
    }

    fs::path path_;
    WeightMap weight_map_;
    // Keyed by the weight_map's own shard string, so names in subdirectories route too.
    std::unordered_map<std::string, TensorSourcePtr> shards_;
};

}  // namespace

TensorSourcePtr open_indexed_tensor_source(const fs::path& index_path, const fs::path& directory) {
    return open_indexed_tensor_source(index_path, directory, TensorSourceOptions{});
}

TensorSourcePtr open_indexed_tensor_source(const fs::path& index_path, const fs::path& directory,
                                           const TensorSourceOptions& options) {
    // Not const, because it is moved into the source at the end; resolve_shards has to read it
    // before that.
    WeightMap weight_map = read_weight_map(index_path);
    std::unordered_map<std::string, TensorSourcePtr> shards;
    for (const Shard& shard : resolve_shards(weight_map, directory)) {
        shards.emplace(shard.name, open_tensor_source(shard.path, options));
    }
    return std::make_shared<const IndexedTensorSource>(index_path, std::move(weight_map), std::move(shards));
}

std::vector<fs::path> indexed_tensor_source_shard_paths(const fs::path& index_path, const fs::path& directory) {
    std::vector<fs::path> paths;
    // The shards are a temporary list owned by this loop, so their paths can be moved out. Two
    // names that link to one file give the same path twice.
    for (Shard& shard : resolve_shards(read_weight_map(index_path), directory)) {
        paths.push_back(std::move(shard.canonical_path));
    }
    return paths;
}

}  // namespace engine::assets
