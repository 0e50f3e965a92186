#include "engine/models/vad/silero/silero_vad_weights.h"

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "engine/assets/resource_bundle.h"
#include "engine/io/files.h"

namespace engine::models::silero_vad {
namespace {

struct WeightsCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<const SileroWeights>> entries;

    WeightsCache() { entries.max_load_factor(1.0f); }
};

WeightsCache& weights_cache() {
    static WeightsCache cache;
    return cache;
}

std::string cache_key(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal().string() : canonical.string();
}

}  // namespace

SileroAssetPaths resolve_silero_assets(const std::filesystem::path& path) {
    if (io::is_existing_file(path)) {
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
    const std::string key = cache_key(path);
    WeightsCache& cache = weights_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto found = cache.entries.find(key);
        if (found != cache.entries.end()) {
            if (auto live = found->second.lock()) return live;
        }
    }

    // Opened outside the lock: two threads may both open the file, and the later insertion wins.
    assets::ResourceBundle bundle(path.parent_path());
    bundle.add_file("weights", path);
    assets::TensorSourcePtr source = bundle.open_tensor_source("weights", assets::TensorSourceOptions{.thread_safe = true});
    if (!source->has_tensor("stft_conv.weight")) {
        throw std::runtime_error("the file has no Silero VAD tensors: " + path.string());
    }
    auto weights = std::make_shared<const SileroWeights>(SileroWeights{std::move(source)});

    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries[key] = weights;
    return weights;
}

}  // namespace engine::models::silero_vad
