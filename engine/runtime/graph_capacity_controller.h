#pragma once

// The policy half of graph capacity control: which capacity serves a request and when a new
// graph must be prepared. The component supplies the mechanism through an adapter: what
// capacities exist and how one is prepared. All failures are std::runtime_error.

#include <cstdint>
#include <vector>

#include "engine/runtime/graph_capacity_mode.h"

namespace engine::runtime {

class IGraphCapacityAdapter {
public:
    virtual ~IGraphCapacityAdapter() = default;

    // The capacity to prepare when nothing is known about requests.
    virtual std::int64_t base_capacity() const = 0;
    // The capacity of fixed mode.
    virtual std::int64_t fixed_capacity() const = 0;
    // The capacity the component would build for a request of that size.
    virtual std::int64_t canonical_capacity_for_request(std::int64_t size) const = 0;
    // Already prepared, in any order, duplicates allowed.
    virtual std::vector<std::int64_t> prepared_capacities() const = 0;
    virtual void prepare_capacity(std::int64_t capacity) = 0;
};

// Stateless beyond its mode: prepared graphs live behind the adapter, which is asked afresh on
// every call.
class GraphCapacityController {
public:
    explicit GraphCapacityController(GraphCapacityMode mode) : mode_(mode) {}

    GraphCapacityMode mode() const { return mode_; }

    // The capacity to run a request of size n (at least 1) with; prepares nothing.
    std::int64_t select_capacity_for_run(const IGraphCapacityAdapter& adapter, std::int64_t request_size) const;
    // Chooses a capacity (n of 0 or less: no request size known yet), prepares it unless it
    // is prepared already, and returns it.
    std::int64_t ensure_prepared(IGraphCapacityAdapter& adapter, std::int64_t request_size) const;

private:
    GraphCapacityMode mode_;
};

}  // namespace engine::runtime
