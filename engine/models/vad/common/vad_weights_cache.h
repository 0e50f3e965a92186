#pragma once

// The detectors' process-wide sharing of loaded weights: one record per weights file while any
// holder (loaded model, session, runtime) keeps it, by weak reference so a released file is
// read again on the next load. Entries are never removed; a later load of the same key
// replaces an expired one.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace engine::models::vad {

// The weakly canonical path, or its lexically normal form when canonicalisation fails.
std::string weights_cache_key(const std::filesystem::path& path);

template <typename Weights>
class WeakWeightsCache {
public:
    // The live record of the path's key, else load() run without holding the lock (two threads
    // missing together both load; the later store wins and each keeps its own). Nothing is
    // stored when load() throws.
    template <typename Load>
    std::shared_ptr<const Weights> get_or_load(const std::filesystem::path& path, Load&& load) {
        const std::string key = weights_cache_key(path);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = entries_.find(key);
            if (found != entries_.end()) {
                if (auto live = found->second.lock()) return live;
            }
        }
        std::shared_ptr<const Weights> loaded = std::forward<Load>(load)();
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[key] = loaded;
        return loaded;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const Weights>> entries_;
};

}  // namespace engine::models::vad
