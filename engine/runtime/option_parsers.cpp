/*
 * Turns option text into typed values. Most parsers go through parse_matched, which looks the
 * option up and hands its text and the name that was set to a conversion; the numeric ones then
 * run convert_whole, which maps standard library failures to InvalidRequestError. Narrower
 * integers are converted at 64 bits and range-checked before the cast. An absent option gives
 * nullopt or the caller's fallback, while a present but bad value throws and is not replaced by
 * the fallback. The seed functions at the end stand apart from options.
 */
#include "engine/runtime/option_parsers.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace engine::runtime {
namespace {

// Runs one standard conversion over the whole text; the conversion reports how much it used.
template <typename T, typename Convert>
T convert_whole(const std::string& value, const std::string& name, std::string_view kind, Convert convert) {
    const std::string not_kind = name + " must be " + std::string(kind);
    std::size_t used = 0;
    T result{};
    try {
        result = convert(value, &used);
    } catch (const std::invalid_argument&) {
        throw InvalidRequestError(not_kind);
    } catch (const std::out_of_range&) {
        // "1e50" read as a float ends here, whereas "inf" converts normally and is left to
        // require_finite.
        throw InvalidRequestError(name + " is out of range");
    }
    // The standard conversions stop quietly at the first character they cannot use: "12abc" yields
    // 12 with used at 2, and only this comparison with the size of 5 refuses it.
    if (used != value.size()) throw InvalidRequestError(not_kind);
    return result;
}

std::int64_t parse_i64_value(const std::string& value, const std::string& name) {
    return convert_whole<std::int64_t>(value, name, "an integer",
                                       [](const std::string& s, std::size_t* used) { return std::stoll(s, used, 10); });
}

// Without the check for '-', "-1" would come back as 18446744073709551615 and be accepted as a
// valid 64-bit value.
std::uint64_t parse_u64_value(const std::string& value, const std::string& name) {
    // The standard conversion wraps a negative text around instead of refusing it.
    if (value.find('-') != std::string::npos) throw InvalidRequestError(name + " must be an unsigned integer");
    return convert_whole<std::uint64_t>(
        value, name, "an unsigned integer", [](const std::string& s, std::size_t* used) { return std::stoull(s, used, 10); });
}

float parse_float_value(const std::string& value, const std::string& name) {
    return convert_whole<float>(value, name, "a float",
                                [](const std::string& s, std::size_t* used) { return std::stof(s, used); });
}

float require_finite(float value, const std::string& name) {
    if (!std::isfinite(value)) throw InvalidRequestError(name + " must be a finite float");
    return value;
}

std::int64_t require_positive(std::int64_t value, const std::string& name) {
    if (value <= 0) throw InvalidRequestError(name + " must be positive");
    return value;
}

// The option's match converted by parse(value, name), or nothing when absent.
template <typename Parse>
auto parse_matched(const OptionMap& options, OptionNames names, Parse parse)
    -> std::optional<decltype(parse(std::string(), std::string()))> {
    const auto match = find_option_match(options, names);
    if (!match) return std::nullopt;
    // The match holds the name first and the text second, while parse takes the text first. Both
    // are strings, so a mix-up would still compile. What parse returns also fixes the optional's
    // type, so a lambda returning std::int32_t yields std::optional<std::int32_t>.
    return parse(match->second, match->first);
}

// "a", "a, and b", "a, b, and c": every name followed by ", ", the last one by ", and ".
std::string join_storage_names(const std::vector<assets::TensorStorageType>& types) {
    std::string text;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Only the last name gets "and", and the comma stays even with two names: f32 and f16 give
        // "f32, and f16".
        if (i > 0) text += i + 1 == types.size() ? ", and " : ", ";
        text += assets::tensor_storage_type_name(types[i]);
    }
    return text;
}

constexpr std::int64_t bytes_per_mib = 1048576;
// 2^44 MiB is 2^64 bytes: the first count whose bytes no longer fit.
constexpr std::int64_t too_many_mib = std::int64_t{1} << 44;

}  // namespace

bool parse_bool_option(const std::string& value, std::string_view name) {
    static constexpr std::pair<std::string_view, bool> table[] = {
        {"true", true}, {"1", true}, {"yes", true}, {"on", true},
        {"false", false}, {"0", false}, {"no", false}, {"off", false},
    };
    // Letter case and blanks are not normalized, so "True" and " yes" both reach the throw.
    for (const auto& [text, result] : table) {
        if (value == text) return result;
    }
    throw InvalidRequestError(std::string(name) + " must be true/false, yes/no, on/off, or 1/0");
}

std::optional<std::int32_t> parse_int_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, [](const std::string& value, const std::string& name) {
        // Going through 64 bits separates two messages: "3000000000" is reported as outside int
        // range, while a text too large for 64 bits is already refused by convert_whole as out of
        // range.
        const std::int64_t parsed = parse_i64_value(value, name);
        if (parsed < std::numeric_limits<std::int32_t>::min() || parsed > std::numeric_limits<std::int32_t>::max()) {
            throw InvalidRequestError(name + " is outside int range");
        }
        return static_cast<std::int32_t>(parsed);
    });
}

std::optional<float> parse_float_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, parse_float_value);
}

std::optional<float> parse_finite_float_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, [](const std::string& value, const std::string& name) {
        return require_finite(parse_float_value(value, name), name);
    });
}

std::optional<float> parse_positive_finite_float_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, [](const std::string& value, const std::string& name) {
        // Finiteness is tested first because positive infinity would pass the comparison below.
        const float parsed = require_finite(parse_float_value(value, name), name);
        if (!(parsed > 0.0f)) throw InvalidRequestError(name + " must be positive");
        return parsed;
    });
}

std::optional<std::uint32_t> parse_u32_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, [](const std::string& value, const std::string& name) {
        const std::uint64_t parsed = parse_u64_value(value, name);
        // 4294967295 is the largest value let through, so the cast below loses no bits.
        if (parsed > std::numeric_limits<std::uint32_t>::max()) throw InvalidRequestError(name + " is outside uint32 range");
        return static_cast<std::uint32_t>(parsed);
    });
}

std::optional<std::uint64_t> parse_u64_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, parse_u64_value);
}

std::optional<std::int64_t> parse_i64_option(const OptionMap& options, OptionNames names) {
    return parse_matched(options, names, parse_i64_value);
}

std::int64_t parse_positive_i64_option(const OptionMap& options, OptionNames names, std::int64_t fallback) {
    const auto parsed = parse_matched(options, names, [](const std::string& value, const std::string& name) {
        return require_positive(parse_i64_value(value, name), name);
    });
    // A bad value has already thrown by now, so the fallback stands in only for an absent option.
    return parsed.value_or(fallback);
}

std::int64_t parse_flow_steps_option(const OptionMap& options, OptionNames names, std::int64_t fallback) {
    const auto parsed = parse_matched(options, names, [](const std::string& value, const std::string& name) {
        const std::int64_t steps = require_positive(parse_i64_value(value, name), name);
        // 1000 passes and 1001 is refused; 0 has already been reported as not positive.
        if (steps > kMaxFlowSteps) throw InvalidRequestError(name + " must be at most " + std::to_string(kMaxFlowSteps));
        return steps;
    });
    // The fallback passes neither check, so a default above kMaxFlowSteps would be returned as
    // given.
    return parsed.value_or(fallback);
}

std::uint64_t parse_size_mb_option(const OptionMap& options, OptionNames names, std::uint64_t default_bytes) {
    const auto mib = parse_matched(options, names, [](const std::string& value, const std::string& name) {
        const std::int64_t parsed = require_positive(parse_i64_value(value, name), name);
        // The largest accepted count, 2^44 - 1, becomes 2^64 - 2^20 bytes, which still fits the
        // result.
        if (parsed >= too_many_mib) throw InvalidRequestError(name + " is too large");
        return parsed;
    });
    if (!mib) return default_bytes;
    // "512" becomes 536870912. Both factors are made unsigned before multiplying, because from
    // 2^43 MiB on the product no longer fits a signed 64-bit integer.
    return static_cast<std::uint64_t>(*mib) * static_cast<std::uint64_t>(bytes_per_mib);
}

assets::TensorStorageType parse_requested_storage_type(std::string_view text) {
    try {
        return assets::parse_tensor_storage_type(text);
    } catch (const std::runtime_error& error) {
        // Only std::runtime_error and types derived from it are translated; other exceptions pass
        // through unchanged.
        throw InvalidRequestError(error.what());
    }
}

assets::TensorStorageType parse_tensor_storage_option(const OptionMap& options, std::string_view name,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType>& allowed) {
    // Tested before the lookup so that a wrong call shows up on its first use, not only once a
    // user sets the option. It is a mistake in the calling code, hence not an InvalidRequestError.
    if (allowed.empty()) throw std::runtime_error("tensor storage option allowlist must not be empty");
    const auto match = find_option_match(options, {name});
    if (!match) return fallback;
    const assets::TensorStorageType parsed = parse_requested_storage_type(match->second);
    for (const assets::TensorStorageType type : allowed) {
        if (type == parsed) return parsed;
    }
    throw InvalidRequestError(match->first + " supports only " + join_storage_names(allowed));
}

assets::TensorStorageType parse_tensor_storage_option(const OptionMap& options, std::string_view name,
                                                      std::string_view fallback_name,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType>& allowed) {
    // An empty value under name counts as not set and leads to fallback_name. A bad value under
    // name does count as set, so it throws even when fallback_name holds a good one. With neither
    // set, the call below finds nothing and returns the fallback type.
    const bool first_set = find_option_match(options, {name}).has_value();
    return parse_tensor_storage_option(options, first_set ? name : fallback_name, fallback, allowed);
}

std::uint64_t random_u64_seed() {
    std::random_device device("/dev/urandom");
    // Each draw is an unsigned int, so it is widened here before the shift by 32, which would be
    // undefined on a 32-bit value. Draws of 1 and 2 combine to 4294967298 before the XOR.
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return ((high << 32) | low) ^ ticks;
}

// Both draws are still made, although the high one does not reach the result.
std::uint32_t random_u32_seed() { return static_cast<std::uint32_t>(random_u64_seed()); }

}  // namespace engine::runtime
