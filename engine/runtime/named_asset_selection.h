#pragma once

// Finding the configuration and weight files beside a model, and picking the one a user asked
// for by name.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/model_spec/spec_resources.h"
#include "engine/assets/named_asset.h"

namespace engine::runtime {

// The candidates that exist as regular files in the directory, in candidate order, each
// with its weakly canonical path. A candidate is named by its stem ("voice.bin" is "voice")
// unless another candidate shares that stem, in which case by its full text (of
// "config.json" and "config.yaml", whichever exists is named by its file name).
std::vector<NamedAsset> discover_named_assets(const std::filesystem::path& directory,
                                              const std::vector<std::string>& candidates);
// The resources of the kind that the specification lists for the model, named by their ids.
std::vector<NamedAsset> discover_named_assets_from_package_spec(const std::filesystem::path& model_path,
                                                                const std::filesystem::path& spec_path,
                                                                model_spec::ResourceKind kind);

// The first asset of the name, or null.
const NamedAsset* find_named_asset(const std::vector<NamedAsset>& assets, const std::string& name);
// Throws std::runtime_error "unknown <label> id: <name>".
const NamedAsset& require_named_asset(const std::vector<NamedAsset>& assets, const std::string& name,
                                      const std::string& label);
// The requested asset (required to exist); without a request the only asset, or null when
// there is none. Several and no request throws "multiple <label> candidates found; specify
// --<label>".
const NamedAsset* select_named_asset(const std::vector<NamedAsset>& assets, const std::optional<std::string>& requested,
                                     const std::string& label);

}  // namespace engine::runtime
