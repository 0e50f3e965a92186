/*
 * Resolves a setting that may be written under several names to a single value, or to an error
 * when two names disagree. find_option_match does the scan, and find_option drops the name from
 * its result.
 */
#include "engine/options/option_lookup.h"

#include "engine/options/invalid_request_error.h"

namespace engine::runtime {

std::optional<OptionMatch> find_option_match(const OptionMap& options,
                                             std::initializer_list<std::string_view> names) {
    std::optional<OptionMatch> match;
    for (const std::string_view name : names) {
        const auto it = options.find(std::string(name));
        // Skipping empties before the comparison keeps them out of conflicts: with a="" and b="5",
        // the names {a, b} give b and "5".
        if (it == options.end() || it->second.empty()) continue;
        if (!match) {
            match.emplace(it->first, it->second);
        } else if (it->second != match->second) {
            throw InvalidRequestError("conflicting option values for " + match->first + " and " + it->first);
        }
    }
    return match;
}

std::optional<std::string> find_option(const OptionMap& options,
                                       std::initializer_list<std::string_view> names) {
    auto match = find_option_match(options, names);
    if (!match) return std::nullopt;
    return std::move(match->second);
}

}  // namespace engine::runtime
