#pragma once

// Named values of any type that a session derives once and reuses across requests.

#include <any>
#include <string>
#include <unordered_map>
#include <utility>

namespace engine::runtime {

class RuntimeCache {
public:
    // Stores a value under the name, replacing any earlier one, and returns it.
    template <typename T, typename... Args>
    T& emplace(const std::string& name, Args&&... args) {
        return values_[name].template emplace<T>(std::forward<Args>(args)...);
    }

    // The value under the name when it holds a T; null when absent or of another type.
    template <typename T>
    T* find(const std::string& name) {
        const auto found = values_.find(name);
        return found == values_.end() ? nullptr : std::any_cast<T>(&found->second);
    }
    template <typename T>
    const T* find(const std::string& name) const {
        const auto found = values_.find(name);
        return found == values_.end() ? nullptr : std::any_cast<T>(&found->second);
    }

    bool contains(const std::string& name) const { return values_.contains(name); }
    void erase(const std::string& name) { values_.erase(name); }
    void clear() { values_.clear(); }
    std::size_t size() const { return values_.size(); }

private:
    std::unordered_map<std::string, std::any> values_;
};

}  // namespace engine::runtime
