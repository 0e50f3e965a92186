#pragma once

// A small least-recently-used cache for values a session derives from request inputs (voice
// prompts, speaker embeddings). Sessions keep a handful of slots, so a linear scan is enough.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine::runtime {

template <typename Key, typename Value, typename KeyEqual>
class CacheSlots {
public:
    struct Slot {
        Key key;
        Value value;
        std::uint64_t stamp = 0;
    };

    explicit CacheSlots(std::size_t capacity = 0) : capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }
    // Does not trim: the next put does.
    void set_capacity(std::size_t capacity) { capacity_ = capacity; }
    std::size_t size() const { return slots_.size(); }
    const std::vector<Slot>& slots() const { return slots_; }

    void clear() {
        slots_.clear();
        counter_ = 0;
    }

    // The first slot whose key is equal, stamped as the most recent use; null on a miss.
    Value* find(const Key& key) {
        for (Slot& slot : slots_) {
            if (KeyEqual{}(slot.key, key)) {
                slot.stamp = ++counter_;
                return &slot.value;
            }
        }
        return nullptr;
    }

    // A capacity of 0 keeps nothing. An equal key is replaced in place; otherwise a full cache
    // first drops its least recently used slot (the first of equal stamps).
    void put(Key key, Value value) {
        if (capacity_ == 0) {
            slots_.clear();
            return;
        }
        for (Slot& slot : slots_) {
            if (KeyEqual{}(slot.key, key)) {
                slot.key = std::move(key);
                slot.value = std::move(value);
                slot.stamp = ++counter_;
                return;
            }
        }
        if (slots_.size() >= capacity_) {
            auto oldest = slots_.begin();
            for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                if (it->stamp < oldest->stamp) oldest = it;
            }
            slots_.erase(oldest);
        }
        slots_.push_back(Slot{std::move(key), std::move(value), ++counter_});
    }

private:
    std::size_t capacity_ = 0;
    std::vector<Slot> slots_;
    std::uint64_t counter_ = 0;
};

}  // namespace engine::runtime
