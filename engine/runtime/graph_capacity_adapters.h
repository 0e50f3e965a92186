#pragma once

// Two ready-made adapters: one over plain functions, and one over a fixed list of capacities
// that a component can build.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/runtime/graph_capacity_controller.h"

namespace engine::runtime {

using PreparedCapacitiesFn = std::function<std::vector<std::int64_t>()>;
using PrepareCapacityFn = std::function<void(std::int64_t)>;

// Returns base and fixed as given and calls the functions for the rest; an empty function
// throws std::bad_function_call when its operation is used.
class MappedGraphCapacityAdapter : public IGraphCapacityAdapter {
public:
    MappedGraphCapacityAdapter(std::int64_t base, std::int64_t fixed,
                               std::function<std::int64_t(std::int64_t)> canonical, PreparedCapacitiesFn prepared,
                               PrepareCapacityFn prepare);

    std::int64_t base_capacity() const override { return base_; }
    std::int64_t fixed_capacity() const override { return fixed_; }
    std::int64_t canonical_capacity_for_request(std::int64_t size) const override { return canonical_(size); }
    std::vector<std::int64_t> prepared_capacities() const override { return prepared_(); }
    void prepare_capacity(std::int64_t capacity) override { prepare_(capacity); }

private:
    std::int64_t base_;
    std::int64_t fixed_;
    std::function<std::int64_t(std::int64_t)> canonical_;
    PreparedCapacitiesFn prepared_;
    PrepareCapacityFn prepare_;
};

// Only the listed capacities exist: a request gets the smallest one that fits, and the
// smallest is both the base and the fixed capacity. Failures are std::runtime_error.
class DiscreteGraphCapacityAdapter : public IGraphCapacityAdapter {
public:
    // Sorted and deduplicated; "discrete graph capacity list must not be empty" and "discrete
    // graph capacities must be positive" refuse the list.
    DiscreteGraphCapacityAdapter(std::vector<std::int64_t> capacities, PreparedCapacitiesFn prepared,
                                 PrepareCapacityFn prepare);

    std::int64_t base_capacity() const override { return smallest(); }
    std::int64_t fixed_capacity() const override { return smallest(); }
    // "request exceeds configured graph capacity" beyond the largest.
    std::int64_t canonical_capacity_for_request(std::int64_t size) const override;
    std::vector<std::int64_t> prepared_capacities() const override { return prepared_(); }
    // "selected graph capacity is not configured" for a capacity outside the list.
    void prepare_capacity(std::int64_t capacity) override;

    const std::vector<std::int64_t>& capacities() const { return capacities_; }

private:
    std::int64_t smallest() const;

    std::vector<std::int64_t> capacities_;
    PreparedCapacitiesFn prepared_;
    PrepareCapacityFn prepare_;
};

}  // namespace engine::runtime
