/*
 * Chooses the graph capacity for a run according to the controller's mode, preferring one the
 * adapter already has. select_capacity_for_run only answers the question, while ensure_prepared
 * also has the adapter build the chosen capacity if it is absent. Both check the mode first and
 * share the same selection helpers, and the adapter holds the record of what is prepared.
 */
#include "engine/runtime/graph_capacity_controller.h"

#include <algorithm>
#include <stdexcept>

namespace engine::runtime {

namespace {

// Twice this value is 2^63 - 2, which still fits a signed 64-bit integer; a request one larger
// would double to 2^63 and overflow.
constexpr std::int64_t largest_doubling_request = (std::int64_t{1} << 62) - 1;

// Adapters may report capacities in any order. The binary searches, and the use of back() as the
// largest, rely on the sorting done here.
std::vector<std::int64_t> sorted_prepared(const IGraphCapacityAdapter& adapter) {
    std::vector<std::int64_t> prepared = adapter.prepared_capacities();
    std::sort(prepared.begin(), prepared.end());
    prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());
    return prepared;
}

std::int64_t checked_fixed_capacity(const IGraphCapacityAdapter& adapter, std::int64_t request_size) {
    const std::int64_t capacity = adapter.fixed_capacity();
    if (capacity < 1) {
        throw std::runtime_error("fixed graph capacity must be positive");
    }
    // ensure_prepared may pass a size of 0 or less when none is known; that passes here, since the
    // capacity is at least 1.
    if (capacity < request_size) {
        throw std::runtime_error("request exceeds fixed graph capacity");
    }
    return capacity;
}

// Unsupported and unknown modes fail before the adapter is asked anything.
void require_selecting_mode(GraphCapacityMode mode) {
    switch (mode) {
    case GraphCapacityMode::fixed:
    case GraphCapacityMode::tiered:
    case GraphCapacityMode::grow:
    case GraphCapacityMode::double_:
        return;
    case GraphCapacityMode::unsupported:
        throw std::runtime_error("graph capacity mode is unsupported");
    }
    throw std::runtime_error("unknown graph capacity mode");
}

// Selection for a known request size (n >= 1) among the modes that may fall back to building.
std::int64_t select_for_request(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter,
                                const std::vector<std::int64_t>& prepared, std::int64_t n) {
    switch (mode) {
    case GraphCapacityMode::tiered: {
        // Takes the smallest prepared capacity that fits: with {256, 1024}, a request of 300 gets
        // 1024 and one of 200 gets 256.
        const auto fitting = std::lower_bound(prepared.begin(), prepared.end(), n);
        return fitting != prepared.end() ? *fitting : adapter.canonical_capacity_for_request(n);
    }
    case GraphCapacityMode::grow:
        // Only the largest prepared capacity counts: with {256, 1024}, a request of 200 gets 1024,
        // and one of 1500 goes to the adapter as 1500.
        return !prepared.empty() && prepared.back() >= n ? prepared.back() : adapter.canonical_capacity_for_request(n);
    default:  // double_: the only mode left
        if (!prepared.empty() && prepared.back() >= n) {
            return prepared.back();
        }
        // Comes after the reuse test, so a very large request that a prepared capacity already
        // covers is still served.
        if (n > largest_doubling_request) {
            throw std::runtime_error("graph capacity request size is too large to double");
        }
        // The adapter is asked for twice the need, so a request of 1500 is put to it as 3000 and
        // later growth up to the result needs no new build.
        return adapter.canonical_capacity_for_request(2 * n);
    }
}

}  // namespace

std::int64_t GraphCapacityController::select_capacity_for_run(const IGraphCapacityAdapter& adapter,
                                                              std::int64_t request_size) const {
    if (request_size < 1) {
        throw std::runtime_error("graph capacity request size must be positive");
    }
    require_selecting_mode(mode_);
    if (mode_ == GraphCapacityMode::fixed) {
        return checked_fixed_capacity(adapter, request_size);
    }
    return select_for_request(mode_, adapter, sorted_prepared(adapter), request_size);
}

std::int64_t GraphCapacityController::ensure_prepared(IGraphCapacityAdapter& adapter,
                                                      std::int64_t request_size) const {
    require_selecting_mode(mode_);
    std::int64_t capacity = 0;
    std::vector<std::int64_t> prepared;
    if (mode_ == GraphCapacityMode::fixed) {
        capacity = checked_fixed_capacity(adapter, request_size);
        prepared = sorted_prepared(adapter);
    } else {
        prepared = sorted_prepared(adapter);
        // Without a known size there is nothing to fit: tiered takes the base capacity, and the
        // other two modes reuse the largest prepared one or, with none, the base.
        if (request_size > 0) {
            capacity = select_for_request(mode_, adapter, prepared, request_size);
        } else if (mode_ == GraphCapacityMode::tiered || prepared.empty()) {
            capacity = adapter.base_capacity();
        } else {
            capacity = prepared.back();
        }
        if (capacity <= 0) {
            throw std::runtime_error("graph capacity selection must be positive");
        }
    }
    // A capacity already in the list is not prepared again. If preparing throws, the exception
    // leaves this method and no capacity is returned.
    if (!std::binary_search(prepared.begin(), prepared.end(), capacity)) {
        adapter.prepare_capacity(capacity);
    }
    return capacity;
}

}  // namespace engine::runtime
