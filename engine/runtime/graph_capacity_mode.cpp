/*
 * Converts between the capacity mode and its option text, and picks the mode for a session. One
 * table serves both directions, so a mode added there can be parsed and printed without further
 * changes. Resolving goes from option lookup to parsing, and reaches the fallback only when no
 * name yields a value.
 */
#include "engine/runtime/graph_capacity_mode.h"

#include <stdexcept>

#include "engine/options/option_lookup.h"

namespace engine::runtime {

namespace {

struct ModeName {
    GraphCapacityMode mode;
    const char* text;
};

constexpr ModeName mode_names[] = {
    {GraphCapacityMode::fixed, "fixed"},   {GraphCapacityMode::tiered, "tiered"},
    {GraphCapacityMode::grow, "grow"},     {GraphCapacityMode::double_, "double"},
    {GraphCapacityMode::unsupported, "unsupported"},
};

}  // namespace

// A linear scan with exact comparison, so "Grow" or " grow" throws. The text "unsupported" parses
// normally, as a mode of its own.
GraphCapacityMode parse_graph_capacity_mode(const std::string& text) {
    for (const ModeName& row : mode_names) {
        if (text == row.text) {
            return row.mode;
        }
    }
    throw std::runtime_error("unsupported graph capacity mode: " + text);
}

const char* to_string(GraphCapacityMode mode) {
    for (const ModeName& row : mode_names) {
        if (row.mode == mode) {
            return row.text;
        }
    }
    return "unknown";
}

GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions& options, GraphCapacityMode fallback,
                                              std::initializer_list<const char*> names) {
    // Each name is looked up on its own: the first one set wins, and a later name holding
    // another value is not a conflict here.
    for (const char* name : names) {
        // A value that is found ends the search even if it is bad: parsing throws instead of
        // trying the next name.
        if (const auto value = find_option(options.options, {name})) {
            return parse_graph_capacity_mode(*value);
        }
    }
    return fallback;
}

GraphCapacityMode resolve_graph_capacity_mode(const SessionOptions& options, GraphCapacityMode fallback) {
    return resolve_graph_capacity_mode(options, fallback, {"graph_capacity_mode"});
}

}  // namespace engine::runtime
