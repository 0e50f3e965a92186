/*
 * Chooses one loader from a list and returns the voice-activity model that it loads. The list is
 * first narrowed to loaders that advertise offline detection, and the later steps search only that
 * narrowed list, in its original order. A family hint settles the choice alone, with no fallback.
 * Without a hint, an existing file goes through weight match, Silero and then the remaining
 * detectors, while any other path goes to the first detector that accepts it and then to Silero.
 * Standard exceptions thrown while the helpers probe a loader count as a "no", and a failed Silero
 * attempt is kept as text for the final error.
 */
#include "engine/runtime/vad_model_loading.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "engine/io/files.h"
#include "engine/model_spec/spec_lookup.h"

namespace engine::runtime {
namespace {

constexpr const char* silero_family = "silero_vad";

bool offers_offline_vad(const IVoiceModelLoader& loader) {
    try {
        for (const TaskCapability& capability : loader.advertised_capabilities().tasks) {
            if (capability.task == VoiceTaskKind::vad &&
                std::find(capability.modes.begin(), capability.modes.end(), RunMode::offline) != capability.modes.end()) {
                return true;
            }
        }
    } catch (const std::exception&) {
        // A loader that cannot say what it offers is no candidate.
    }
    return false;
}

// Resolves links and dot segments so that two spellings of one file compare equal. The path's tail
// need not exist, and a file system error gives an empty result instead of an exception.
std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// Whether the loader recognises the file and lists that very file among its weights; a loader
// that fails to tell is passed over.
bool claims_file_as_weight(const IVoiceModelLoader& loader, const ModelLoadRequest& request,
                           const std::filesystem::path& model_file) {
    try {
        if (!loader.can_load(request)) return false;
        const ModelInspection inspection = loader.inspect(request);
        return std::any_of(inspection.weights.begin(), inspection.weights.end(), [&](const NamedAsset& weight) {
            // A weight path that cannot be resolved yields an empty optional, which never equals a
            // path, so it simply does not match.
            return canonical_or_nothing(weight.path) == model_file;
        });
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::unique_ptr<ILoadedVoiceModel> load_vad_model(const ModelLoadRequest& request, const LoaderList& loaders) {
    // Named so that it lives until the function returns; a temporary would end with this
    // statement, before any loader is asked.
    const model_spec::ScopedSpecOverride spec_scope(request.spec_override, request.model_path);

    std::vector<const IVoiceModelLoader*> detectors;
    std::string built;
    const IVoiceModelLoader* silero = nullptr;
    for (const auto& loader : loaders) {
        if (!loader || !offers_offline_vad(*loader)) continue;
        detectors.push_back(loader.get());
        built += (built.empty() ? "" : ", ") + loader->family();
        // Stays null when a Silero loader is listed but does not advertise offline detection.
        if (!silero && loader->family() == silero_family) silero = loader.get();
    }

    if (request.family) {
        const std::string& hint = *request.family;
        // Family names are tried across all detectors before any alias. If detector a has the
        // alias "b" and a later detector is named "b", the hint "b" picks the later one.
        auto chosen = std::find_if(detectors.begin(), detectors.end(), [&](auto* d) { return d->family() == hint; });
        if (chosen == detectors.end()) {
            chosen = std::find_if(detectors.begin(), detectors.end(), [&](auto* d) {
                const std::vector<std::string> aliases = d->family_aliases();
                return std::find(aliases.begin(), aliases.end(), hint) != aliases.end();
            });
        }
        if (chosen == detectors.end()) {
            throw std::runtime_error("VAD family '" + hint + "' is not built into this binary (built VAD families: " +
                                     built + ")");
        }
        return (*chosen)->load(request);
    }

    const bool is_file = io::is_existing_file(request.model_path);
    if (!is_file) {
        for (const IVoiceModelLoader* detector : detectors) {
            if (detector->can_load(request)) return detector->load(request);
        }
    } else if (const auto model_file = canonical_or_nothing(request.model_path)) {
        // An exact match of the file against a detector's own weights beats registration order.
        for (const IVoiceModelLoader* detector : detectors) {
            if (claims_file_as_weight(*detector, request, *model_file)) return detector->load(request);
        }
    }

    // This text reaches the final error only when there is no Silero detector; a failed load
    // replaces it.
    std::string silero_failure = "silero_vad is not built into this binary";
    if (silero) {
        try {
            return silero->load(request);
        } catch (const std::exception& error) {
            silero_failure = error.what();
        }
    }
    if (is_file) {
        for (const IVoiceModelLoader* detector : detectors) {
            // Silero is skipped because its load has just failed.
            if (detector != silero && detector->can_load(request)) return detector->load(request);
        }
    }
    throw std::runtime_error("no VAD model built into this binary can load " + request.model_path.string() +
                             " (built VAD families: " + built + "; loading it as Silero VAD failed: " +
                             silero_failure + ")");
}

}  // namespace engine::runtime
