#pragma once

// Scriptable loaders for the registry and detector tests: a family with aliases, a scripted
// answer to can_load, a scripted inspection, and a load that either returns a model
// describing itself or throws. Every call is counted, so a test can tell which loader was
// asked what.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/model_loader.h"

namespace runtime_test {

using namespace engine::runtime;

class FakeLoadedModel final : public ILoadedVoiceModel {
public:
    FakeLoadedModel(ModelMetadata metadata, CapabilitySet capabilities)
        : metadata_(std::move(metadata)), capabilities_(std::move(capabilities)) {}
    const ModelMetadata& metadata() const override { return metadata_; }
    const CapabilitySet& capabilities() const override { return capabilities_; }
    std::unique_ptr<IVoiceTaskSession> create_task_session(const TaskSpec&, const SessionOptions&) const override {
        return nullptr;
    }

private:
    ModelMetadata metadata_;
    CapabilitySet capabilities_;
};

struct FakeLoaderScript {
    std::string family;
    std::vector<std::string> aliases;
    // Answers can_load; throws its message instead when can_load_error is set.
    std::function<bool(const ModelLoadRequest&)> can_load = [](const ModelLoadRequest&) { return false; };
    std::string can_load_error;
    ModelInspection inspection;
    std::string inspect_error;
    // Thrown by load when set; otherwise load returns a model of this variant.
    std::string load_error;
    std::string variant = "fake";
    CapabilitySet capabilities;
    std::string capabilities_error;
    // Called inside load before it returns or throws, to act as a family would.
    std::function<void()> during_load;
};

class FakeLoader final : public IVoiceModelLoader {
public:
    explicit FakeLoader(FakeLoaderScript script) : script_(std::move(script)) {}

    std::string family() const override { return script_.family; }
    std::vector<std::string> family_aliases() const override { return script_.aliases; }
    bool can_load(const ModelLoadRequest& request) const override {
        ++can_load_calls;
        if (!script_.can_load_error.empty()) throw std::runtime_error(script_.can_load_error);
        return script_.can_load(request);
    }
    ModelInspection inspect(const ModelLoadRequest&) const override {
        ++inspect_calls;
        if (!script_.inspect_error.empty()) throw std::runtime_error(script_.inspect_error);
        return script_.inspection;
    }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest&) const override {
        ++load_calls;
        if (script_.during_load) script_.during_load();
        if (!script_.load_error.empty()) throw std::runtime_error(script_.load_error);
        return std::make_unique<FakeLoadedModel>(ModelMetadata{script_.family, script_.variant, "", {}, {}},
                                                 script_.capabilities);
    }
    CapabilitySet advertised_capabilities() const override {
        if (!script_.capabilities_error.empty()) throw std::runtime_error(script_.capabilities_error);
        return script_.capabilities;
    }

    mutable int can_load_calls = 0;
    mutable int inspect_calls = 0;
    mutable int load_calls = 0;

private:
    FakeLoaderScript script_;
};

inline std::shared_ptr<FakeLoader> make_fake_loader(FakeLoaderScript script) {
    return std::make_shared<FakeLoader>(std::move(script));
}

inline std::shared_ptr<FakeLoader> make_fake_loader(std::string family, std::vector<std::string> aliases = {},
                                                    bool can_load = false) {
    FakeLoaderScript script;
    script.family = std::move(family);
    script.aliases = std::move(aliases);
    script.can_load = [can_load](const ModelLoadRequest&) { return can_load; };
    return make_fake_loader(std::move(script));
}

// A capability set of the given tasks, each in the given modes.
inline CapabilitySet tasks_of(std::initializer_list<VoiceTaskKind> tasks,
                              std::vector<RunMode> modes = {RunMode::offline}) {
    CapabilitySet capabilities;
    for (const VoiceTaskKind task : tasks) capabilities.tasks.push_back({task, modes});
    return capabilities;
}

}  // namespace runtime_test
