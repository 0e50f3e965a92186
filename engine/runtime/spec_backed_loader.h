#pragma once

// A complete loader and loaded model for a family whose model specification is a
// schema-version-1 document: the specification says which files make up a model, which tasks
// and options the family offers and how it describes itself, so the family supplies only its
// name, an asset loader and a session factory (and, when it needs them, a resource planner
// and a package resolver).
//
// Assets is the family's loaded record; it must have a member `resources`, the
// engine::assets::ResourceBundle it was loaded from, whose model root inspect reports.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model_spec/model_contract.h"
#include "engine/model_spec/spec_lookup.h"
#include "engine/model_spec/spec_resources.h"
#include "engine/runtime/model_loader.h"
#include "engine/runtime/named_asset_selection.h"

namespace engine::runtime {

template <typename Assets>
struct SpecBackedVoiceModelConfig {
    using AssetsPtr = std::shared_ptr<const Assets>;
    using ContractPtr = std::shared_ptr<const model_spec::ModelContract>;

    std::string family;
    std::vector<std::string> family_aliases;
    std::function<AssetsPtr(const std::filesystem::path&)> load_assets;
    std::function<std::unique_ptr<IVoiceTaskSession>(const TaskSpec&, const SessionOptions&, AssetsPtr, ContractPtr)>
        create_session;
    std::function<ModelResourcePlan(const std::filesystem::path&, const OptionMap&)> model_resources;  // optional
    std::function<PackageLoadTarget(const assets::ModelPackage&)> resolve_package_load;               // optional
};

// The family's contract, looked up afresh on every call; a legacy document throws
// std::runtime_error "<family> requires a schema v1 model contract".
std::shared_ptr<const model_spec::ModelContract> require_model_contract(std::string family);

// Every session option named "<prefix>." and something must be one the contract declares;
// the first that is not throws InvalidRequestError "unknown <label> session option: <key>".
// Options of other families and shared options pass unchecked.
void validate_spec_backed_session_options(const SessionOptions& options, const model_spec::ModelContract& contract,
                                          std::string_view prefix, std::string_view label);
// Every request option must be one the contract declares; the first that is not throws
// InvalidRequestError "unknown <label> request option: <key>. The option may be misspelled or
// require a newer Vocalith runtime. Supported options: <the family's published
// specification>. Update Vocalith: <release page>". List-valued options are not checked.
void validate_spec_backed_request_options(const OptionMap& options, const model_spec::ModelContract& contract,
                                          std::string_view label);

// Metadata and capabilities are the contract's; sessions share the assets and the contract,
// so they may outlive the loaded model.
template <typename Assets>
class SpecBackedLoadedVoiceModel final : public ILoadedVoiceModel {
public:
    using Config = SpecBackedVoiceModelConfig<Assets>;

    // std::invalid_argument "<family> loaded model requires a model contract", then "... requires assets".
    SpecBackedLoadedVoiceModel(Config config, typename Config::ContractPtr contract, typename Config::AssetsPtr assets)
        : config_(std::move(config)), contract_(std::move(contract)), assets_(std::move(assets)) {
        if (!contract_) throw std::invalid_argument(config_.family + " loaded model requires a model contract");
        if (!assets_) throw std::invalid_argument(config_.family + " loaded model requires assets");
    }

    const ModelMetadata& metadata() const override { return contract_->metadata; }
    const CapabilitySet& capabilities() const override { return contract_->capabilities; }
    std::unique_ptr<IVoiceTaskSession> create_task_session(const TaskSpec& spec,
                                                           const SessionOptions& options) const override {
        return config_.create_session(spec, options, assets_, contract_);
    }

private:
    Config config_;
    typename Config::ContractPtr contract_;
    typename Config::AssetsPtr assets_;
};

// Recognises a model by whether the family's resource bundle loads from its path; the failures
// of the asset loader, session factory and specification lookup pass through everything else.
template <typename Assets>
class SpecBackedVoiceModelLoader final : public IVoiceModelLoader {
public:
    using Config = SpecBackedVoiceModelConfig<Assets>;

    // std::invalid_argument "spec-backed model loader requires a family", then "<family>
    // spec-backed model loader requires an asset loader", then "... requires a session factory".
    explicit SpecBackedVoiceModelLoader(Config config) : config_(std::move(config)) {
        if (config_.family.empty()) throw std::invalid_argument("spec-backed model loader requires a family");
        if (!config_.load_assets) {
            throw std::invalid_argument(config_.family + " spec-backed model loader requires an asset loader");
        }
        if (!config_.create_session) {
            throw std::invalid_argument(config_.family + " spec-backed model loader requires a session factory");
        }
    }

    std::string family() const override { return config_.family; }
    std::vector<std::string> family_aliases() const override { return config_.family_aliases; }

    // A hint for another family answers no without touching the disk.
    bool can_load(const ModelLoadRequest& request) const override {
        if (request.family && !answers_to(*request.family)) return false;
        try {
            model_spec::load_resource_bundle_for_family(request.model_path, config_.family);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    ModelInspection inspect(const ModelLoadRequest& request) const override {
        const auto assets = config_.load_assets(request.model_path);
        const auto contract = require_model_contract(config_.family);
        const std::filesystem::path spec_path = model_spec::default_package_spec_path(config_.family);
        ModelInspection inspection;
        inspection.metadata = contract->metadata;
        inspection.capabilities = contract->capabilities;
        inspection.cli = contract->cli;
        inspection.model_root = assets->resources.model_root().string();
        inspection.configs =
            discover_named_assets_from_package_spec(request.model_path, spec_path, model_spec::ResourceKind::files);
        inspection.weights =
            discover_named_assets_from_package_spec(request.model_path, spec_path, model_spec::ResourceKind::tensors);
        return inspection;
    }

    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const override {
        auto assets = config_.load_assets(request.model_path);
        auto contract = require_model_contract(config_.family);
        return std::make_unique<SpecBackedLoadedVoiceModel<Assets>>(config_, std::move(contract), std::move(assets));
    }

    CapabilitySet advertised_capabilities() const override {
        return require_model_contract(config_.family)->capabilities;
    }

    ModelResourcePlan model_resources(const std::filesystem::path& model_path, const OptionMap& options) const override {
        return config_.model_resources ? config_.model_resources(model_path, options) : ModelResourcePlan{};
    }

    PackageLoadTarget resolve_package_load(const assets::ModelPackage& package) const override {
        return config_.resolve_package_load ? config_.resolve_package_load(package)
                                            : IVoiceModelLoader::resolve_package_load(package);
    }

private:
    bool answers_to(const std::string& name) const {
        if (name == config_.family) return true;
        for (const std::string& alias : config_.family_aliases) {
            if (alias == name) return true;
        }
        return false;
    }

    Config config_;
};

}  // namespace engine::runtime
