#pragma once

// Typed readers of option maps with uniform messages. Each looks its names up with
// find_option_match, so an empty value counts as absent, and every message begins with the
// name that was actually set (an alias, when only the alias was given).
//
// Conversions are base 10 through the standard library (leading white space and one sign
// accepted; floats also take exponents, hexadecimal forms, "inf" and "nan") and must use up
// the whole text: "42 " and "0x10" are not integers. Bad values throw InvalidRequestError:
//   <name> must be an integer | a float | an unsigned integer   (nothing or not all converted)
//   <name> is out of range                                      (beyond the conversion's type)
// plus the further checks listed per parser.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/options/invalid_request_error.h"
#include "engine/options/option_lookup.h"

namespace engine::runtime {

using OptionNames = std::initializer_list<std::string_view>;

// "true", "1", "yes", "on" / "false", "0", "no", "off", exactly; otherwise
// "<name> must be true/false, yes/no, on/off, or 1/0".
bool parse_bool_option(const std::string& value, std::string_view name);

// Outside the 32-bit range: "<name> is outside int range".
std::optional<std::int32_t> parse_int_option(const OptionMap& options, OptionNames names);
// Infinities and NaN pass.
std::optional<float> parse_float_option(const OptionMap& options, OptionNames names);
// "<name> must be a finite float" for infinities and NaN.
std::optional<float> parse_finite_float_option(const OptionMap& options, OptionNames names);
// As the finite parser, then "<name> must be positive" for 0 and -0 and below.
std::optional<float> parse_positive_finite_float_option(const OptionMap& options, OptionNames names);
// A '-' anywhere is refused before conversion ("-0" too); above 2^32-1: "<name> is outside
// uint32 range".
std::optional<std::uint32_t> parse_u32_option(const OptionMap& options, OptionNames names);
std::optional<std::uint64_t> parse_u64_option(const OptionMap& options, OptionNames names);
std::optional<std::int64_t> parse_i64_option(const OptionMap& options, OptionNames names);
// The default (unchecked) when absent; "<name> must be positive" for 0 or less.
std::int64_t parse_positive_i64_option(const OptionMap& options, OptionNames names, std::int64_t fallback);
// The steps of a flow-matching decoder: positive and at most kMaxFlowSteps. A step count is work
// and host memory per step, so a caller's count past any real use is an invalid request.
inline constexpr std::int64_t kMaxFlowSteps = 1000;
std::int64_t parse_flow_steps_option(const OptionMap& options, OptionNames names, std::int64_t fallback);
// A count of MiB returned in bytes; the default bytes as given when absent. "<name> must be
// positive" for 0 or less, "<name> is too large" from 2^44 MiB on (the bytes would overflow).
std::uint64_t parse_size_mb_option(const OptionMap& options, OptionNames names, std::uint64_t default_bytes);

// A storage type from the allowed list; the default, unchecked, when absent. Plain
// std::runtime_error for an empty list ("tensor storage option allowlist must not be empty",
// even when absent), InvalidRequestError for a type outside it ("<name> supports only f32, f16,
// and bf16"); an unknown type name as parse_requested_storage_type refuses it.
assets::TensorStorageType parse_tensor_storage_option(const OptionMap& options, std::string_view name,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType>& allowed);
// A storage type a caller named in an option: an unknown name is the caller's mistake, refused
// as InvalidRequestError with the library's message ("unsupported tensor storage type: <text>").
assets::TensorStorageType parse_requested_storage_type(std::string_view text);
// Reads name when it is set, else fallback_name; the two are never compared.
assets::TensorStorageType parse_tensor_storage_option(const OptionMap& options, std::string_view name,
                                                      std::string_view fallback_name,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType>& allowed);

// Two 32-bit draws from "/dev/urandom" (high word first), XORed with the steady clock's tick
// count. The device's own failure passes through.
std::uint64_t random_u64_seed();
// The low 32 bits of random_u64_seed.
std::uint32_t random_u32_seed();

}  // namespace engine::runtime
