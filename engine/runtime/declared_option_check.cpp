/*
 * Validates the options a request sets against their declarations, keeping none of the parsed
 * values. For each declared option, check_declared_options finds the name that was set, passes the
 * text to the typed reader for its type, and has check_bounds compare numbers with the declared
 * limits. Map entries that match no declaration or alias are not looked at.
 */
#include "engine/runtime/declared_option_check.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "engine/options/invalid_request_error.h"
#include "engine/options/option_lookup.h"
#include "engine/runtime/option_parsers.h"

namespace engine::runtime {
namespace {

struct Bound {
    long double value;
    // Refers to the string inside the optional given to bound_of, so a Bound must not outlive the
    // option declaration it came from.
    const std::string& text;
};

// A float option's bound is rounded to float as its values are, so a value written as the bound
// itself (0.7, say) meets it.
std::optional<Bound> bound_of(const std::optional<std::string>& text, const std::string& option, bool as_float) {
    if (!text) return std::nullopt;
    std::size_t used = 0;
    long double value = 0;
    try {
        value = std::stold(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stold stops at the first character it cannot use, so the length is compared too: "10ms"
    // converts to 10 with used = 2 of 4 and is refused.
    if (used == 0 || used != text->size()) {
        throw std::logic_error("declared bound of option " + option + " is not a number: " + *text);
    }
    // As a float, 0.7 is about 0.69999999, which is below the long double 0.7; left unrounded, a
    // minimum of 0.7 would refuse the value 0.7.
    if (as_float) value = static_cast<float>(value);
    return Bound{value, *text};
}

void check_bounds(long double value, const CliOptionInfo& option, const std::string& set_name, bool as_float) {
    if (const auto min = bound_of(option.min_value, option.name, as_float); min && value < min->value) {
        throw InvalidRequestError(set_name + " must be at least " + min->text);
    }
    if (const auto max = bound_of(option.max_value, option.name, as_float); max && value > max->value) {
        throw InvalidRequestError(set_name + " must be at most " + max->text);
    }
}

}  // namespace

void check_declared_options(const OptionMap& options, const std::vector<CliOptionInfo>& declared,
                            std::span<const DeclaredOptionAlias> aliases) {
    for (const CliOptionInfo& option : declared) {
        std::string_view alias;
        for (const DeclaredOptionAlias& entry : aliases) {
            // The loop does not stop at a match, so the last entry for an option decides its
            // alias.
            if (entry.name == option.name) alias = entry.alias;
        }
        const std::optional<OptionMatch> match = alias.empty() ? find_option_match(options, {option.name})
                                                               : find_option_match(options, {option.name, alias});
        if (!match) continue;
        // Read again through the typed readers, under the one name that was set, so their messages
        // name it as the caller wrote it.
        const OptionMap one{{match->first, match->second}};
        if (option.type == "int") {
            check_bounds(static_cast<long double>(*parse_i64_option(one, {match->first})), option, match->first, false);
        } else if (option.type == "float") {
            check_bounds(static_cast<long double>(*parse_finite_float_option(one, {match->first})), option,
                         match->first, true);
        } else if (option.type == "bool") {
            // Called for its exception alone; the parsed value is dropped.
            parse_bool_option(match->second, match->first);
        }
    }
}

}  // namespace engine::runtime
