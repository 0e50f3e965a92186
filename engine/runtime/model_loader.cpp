/*
 * Supplies the default answers a loader gives about itself, derived mainly from the capabilities
 * it advertises. Tasks are sorted into speech, transcription and the rest, and the instructions
 * policy and endpoints follow from which of these classes occur. Because the defaults call virtual
 * methods, a family that overrides only its capabilities gets a matching policy and endpoints.
 */
#include "engine/runtime/model_loader.h"

#include <algorithm>

#include "engine/assets/tensor_storage_type.h"

namespace engine::runtime {
namespace {

enum class TaskClass { speech, transcription, other };

TaskClass classify(VoiceTaskKind task) {
    switch (task) {
        case VoiceTaskKind::tts:
        case VoiceTaskKind::clon:
        case VoiceTaskKind::vdes:
            return TaskClass::speech;
        case VoiceTaskKind::asr:
            return TaskClass::transcription;
        // A task kind not listed above lands here, so it is served by the general task endpoint
        // and does not count as speech.
        default:
            return TaskClass::other;
    }
}

bool has_class(const CapabilitySet& capabilities, TaskClass wanted) {
    return std::any_of(capabilities.tasks.begin(), capabilities.tasks.end(),
                       [wanted](const TaskCapability& t) { return classify(t.task) == wanted; });
}

const std::string tasks_endpoint = "/v1/tasks/run";
const std::string speech_endpoint = "/v1/audio/speech";
const std::string transcription_endpoint = "/v1/audio/transcriptions";

}  // namespace

std::vector<std::string> default_api_endpoints_for_capabilities(const CapabilitySet& capabilities) {
    const bool speech = has_class(capabilities, TaskClass::speech);
    const bool transcription = has_class(capabilities, TaskClass::transcription);
    const bool other = has_class(capabilities, TaskClass::other);
    // The order of these tests matters: each relies on the ones before it having returned.
    if (transcription && !speech && !other) return {transcription_endpoint};
    if (speech && !other) return {speech_endpoint};
    if (speech && other) return {tasks_endpoint, speech_endpoint};
    // Reached with no tasks, or with other tasks and no speech. For example, asr together with a
    // task of the other class yields the tasks endpoint alone.
    return {tasks_endpoint};
}

std::string IVoiceModelLoader::advertised_instructions_policy() const {
    return has_class(advertised_capabilities(), TaskClass::speech) ? "openai_instruct" : "none";
}

std::vector<std::string> IVoiceModelLoader::advertised_api_endpoints() const {
    return default_api_endpoints_for_capabilities(advertised_capabilities());
}

ModelResourcePlan IVoiceModelLoader::model_resources(const std::filesystem::path&, const OptionMap&) const {
    return {};
}

PackageLoadTarget IVoiceModelLoader::resolve_package_load(const assets::ModelPackage& package) const {
    // The root directory is the starting value and remains the result when the package is not gguf
    // or lists no matching file.
    PackageLoadTarget target{family(), package.root_directory, {}, {}};
    if (package.format != "gguf") return target;
    for (const std::string& file : package.files) {
        const std::filesystem::path path(file);
        // Only the extension is lowered, for the comparison; the path keeps its own case. With
        // root "/m", the file "a/B.GGUF" gives "/m/a/B.GGUF".
        if (assets::lower_ascii(path.extension().string()) != ".gguf") continue;
        target.model_path = path.is_absolute() ? path.string() : (std::filesystem::path(package.root_directory) / path).string();
        break;
    }
    return target;
}

LoaderAdvertisement IVoiceModelLoader::advertise() const {
    LoaderAdvertisement advertisement;
    advertisement.family = family();
    advertisement.capabilities = advertised_capabilities();
    advertisement.instructions_policy = advertised_instructions_policy();
    advertisement.api_endpoints = advertised_api_endpoints();
    return advertisement;
}

}  // namespace engine::runtime
