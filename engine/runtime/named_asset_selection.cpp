/*
 * Builds lists of name and path pairs and picks entries from them by name. The two discover
 * functions supply a list, one from candidate file names in a directory, the other from the
 * resources a specification lists. The other three form a chain over such a list:
 * select_named_asset defers to require_named_asset for an explicit request, which searches with
 * find_named_asset. They return pointers or references into the caller's vector, which must stay
 * alive and unmodified while they are used.
 */
#include "engine/runtime/named_asset_selection.h"

#include <stdexcept>
#include <unordered_map>

#include "engine/io/files.h"

namespace engine::runtime {
namespace {

// Only the last extension and the directory part are dropped: "a/voice.v2.bin" gives "voice.v2".
std::string asset_key(const std::string& candidate) {
    const std::filesystem::path path(candidate);
    const std::string stem = path.stem().string();
    return stem.empty() ? path.filename().string() : stem;
}

}  // namespace

std::vector<NamedAsset> discover_named_assets(const std::filesystem::path& directory,
                                              const std::vector<std::string>& candidates) {
    std::unordered_map<std::string, std::size_t> key_counts;
    // Counted over the whole candidate list before looking at the disk, so an asset's name does
    // not change when a sibling file appears or goes away. A candidate listed twice collides with
    // itself.
    for (const std::string& candidate : candidates) ++key_counts[asset_key(candidate)];
    std::vector<NamedAsset> assets;
    for (const std::string& candidate : candidates) {
        const std::filesystem::path path = directory / candidate;
        if (!io::is_existing_file(path)) continue;
        const std::string key = asset_key(candidate);
        assets.push_back({key_counts[key] == 1 ? key : candidate, std::filesystem::weakly_canonical(path)});
    }
    return assets;
}

std::vector<NamedAsset> discover_named_assets_from_package_spec(const std::filesystem::path& model_path,
                                                                const std::filesystem::path& spec_path,
                                                                model_spec::ResourceKind kind) {
    std::vector<NamedAsset> assets;
    for (assets::ResourceFile& resource : model_spec::discover_resources(model_path, spec_path, kind)) {
        assets.push_back({std::move(resource.id), std::move(resource.path)});
    }
    return assets;
}

const NamedAsset* find_named_asset(const std::vector<NamedAsset>& assets, const std::string& name) {
    for (const NamedAsset& asset : assets) {
        if (asset.name == name) return &asset;
    }
    return nullptr;
}

const NamedAsset& require_named_asset(const std::vector<NamedAsset>& assets, const std::string& name,
                                      const std::string& label) {
    const NamedAsset* asset = find_named_asset(assets, name);
    if (asset == nullptr) throw std::runtime_error("unknown " + label + " id: " + name);
    return *asset;
}

const NamedAsset* select_named_asset(const std::vector<NamedAsset>& assets, const std::optional<std::string>& requested,
                                     const std::string& label) {
    // A request holding an empty string is still a request and is looked up by that name.
    if (requested) return &require_named_asset(assets, *requested, label);
    if (assets.empty()) return nullptr;
    if (assets.size() == 1) return &assets.front();
    throw std::runtime_error("multiple " + label + " candidates found; specify --" + label);
}

}  // namespace engine::runtime
