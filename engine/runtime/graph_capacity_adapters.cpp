/*
 * Supplies capacities either by forwarding to functions or by choosing from a fixed list. In both
 * adapters the building itself, and the report of what is already built, stay with the functions
 * given at construction. The list adapter keeps its capacities sorted, unique and positive from
 * the constructor on, and its searches depend on that order.
 */
#include "engine/runtime/graph_capacity_adapters.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace engine::runtime {

MappedGraphCapacityAdapter::MappedGraphCapacityAdapter(std::int64_t base, std::int64_t fixed,
                                                       std::function<std::int64_t(std::int64_t)> canonical,
                                                       PreparedCapacitiesFn prepared, PrepareCapacityFn prepare)
    : base_(base),
      fixed_(fixed),
      canonical_(std::move(canonical)),
      prepared_(std::move(prepared)),
      prepare_(std::move(prepare)) {}

DiscreteGraphCapacityAdapter::DiscreteGraphCapacityAdapter(std::vector<std::int64_t> capacities,
                                                           PreparedCapacitiesFn prepared, PrepareCapacityFn prepare)
    : capacities_(std::move(capacities)), prepared_(std::move(prepared)), prepare_(std::move(prepare)) {
    std::sort(capacities_.begin(), capacities_.end());
    // unique removes only neighbouring duplicates, so the sort has to come first: {512, 128, 512}
    // becomes {128, 512}. After it the front is the minimum, and the one test below covers the
    // whole list.
    capacities_.erase(std::unique(capacities_.begin(), capacities_.end()), capacities_.end());
    if (capacities_.empty()) {
        throw std::runtime_error("discrete graph capacity list must not be empty");
    }
    if (capacities_.front() <= 0) {
        throw std::runtime_error("discrete graph capacities must be positive");
    }
}

std::int64_t DiscreteGraphCapacityAdapter::smallest() const {
    if (capacities_.empty()) {
        throw std::runtime_error("graph capacity list must not be empty");
    }
    return capacities_.front();
}

std::int64_t DiscreteGraphCapacityAdapter::canonical_capacity_for_request(std::int64_t size) const {
    if (size <= 0) {
        throw std::runtime_error("graph capacity request size must be positive");
    }
    if (capacities_.empty()) {
        throw std::runtime_error("graph capacity list must not be empty");
    }
    // Finds the first capacity not below the size. With {128, 512}, 128 gives 128, 129 gives 512,
    // and 513 finds nothing and throws.
    const auto fitting = std::lower_bound(capacities_.begin(), capacities_.end(), size);
    if (fitting == capacities_.end()) {
        throw std::runtime_error("request exceeds configured graph capacity");
    }
    return *fitting;
}

void DiscreteGraphCapacityAdapter::prepare_capacity(std::int64_t capacity) {
    // Tested before the function is called, so prepare_ is not reached with a capacity outside the
    // list.
    if (!std::binary_search(capacities_.begin(), capacities_.end(), capacity)) {
        throw std::runtime_error("selected graph capacity is not configured");
    }
    prepare_(capacity);
}

}  // namespace engine::runtime
