#pragma once

// How a component picks the capacity (frames, tokens, samples) of the prepared graph that
// serves a request. Chosen per session by a text option.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/runtime/session_options.h"

namespace engine::runtime {

enum class GraphCapacityMode : std::int32_t {
    fixed = 0,        // always the adapter's single fixed capacity
    tiered = 1,       // the smallest prepared capacity that fits, else one built for the request
    grow = 2,         // the largest prepared capacity if it fits, else one built for the request
    double_ = 3,      // as grow, but built for twice the request ("double"; the name is a keyword)
    unsupported = 4,  // capacity selection is refused
};

// Exact and case-sensitive: "fixed", "tiered", "grow", "double", "unsupported"; anything else
// throws std::runtime_error "unsupported graph capacity mode: <text>".
GraphCapacityMode parse_graph_capacity_mode(const std::string& text);
// The option text; "unknown" for values outside the table.
const char* to_string(GraphCapacityMode mode);

// The first of the names set to a non-empty value in the session options, parsed (a bad value
// throws); the fallback when none is set.
GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions& options, GraphCapacityMode fallback,
                                              std::initializer_list<const char*> names);
// Reads "graph_capacity_mode".
GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions& options, GraphCapacityMode fallback);

}  // namespace engine::runtime
