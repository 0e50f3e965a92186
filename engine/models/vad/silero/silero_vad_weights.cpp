/*
 * Resolves a model path to a weights file and loads that file through a process-wide cache. The
 * loader does no directory lookup: it takes its path as the file itself and the parent as the
 * bundle root, so a directory has to go through the resolver first. The resolver's canonical
 * result gives one file one spelling, however it was named.
 */
#include "engine/models/vad/silero/silero_vad_weights.h"

#include <stdexcept>

#include "engine/assets/resource_bundle.h"
#include "engine/io/files.h"
#include "engine/models/vad/common/vad_weights_cache.h"

namespace engine::models::silero_vad {
SileroAssetPaths resolve_silero_assets(const std::filesystem::path& path) {
    if (io::is_existing_file(path)) {
        // Made canonical before the parent is taken: a bare relative file name has an empty
        // parent_path(), while its absolute form yields the real directory for the root.
        const std::filesystem::path weights = std::filesystem::weakly_canonical(path);
        return {weights.parent_path().string(), weights.string()};
    }
    if (!io::is_existing_directory(path)) {
        throw std::runtime_error("Silero VAD model path does not exist: " + path.string());
    }
    const std::filesystem::path joined = path / kSileroWeightsFileName;
    if (!io::is_existing_file(joined)) {
        throw std::runtime_error("Silero VAD weights not found: " + joined.string());
    }
    return {std::filesystem::weakly_canonical(path).string(), std::filesystem::weakly_canonical(joined).string()};
}

std::shared_ptr<const SileroWeights> load_silero_weights_cached(const std::filesystem::path& path) {
    static vad::WeakWeightsCache<SileroWeights> cache;
    return cache.get_or_load(path, [&] {
        assets::ResourceBundle bundle(path.parent_path());
        bundle.add_file("weights", path);
        assets::TensorSourcePtr source =
            bundle.open_tensor_source("weights", assets::TensorSourceOptions{.thread_safe = true});
        if (!source->has_tensor("stft_conv.weight")) {
            throw std::runtime_error("the file has no Silero VAD tensors: " + path.string());
        }
        return std::make_shared<const SileroWeights>(SileroWeights{std::move(source)});
    });
}

}  // namespace engine::models::silero_vad
