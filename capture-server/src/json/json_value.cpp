#include "capture-server/src/json/json_value.h"

#include <cmath>

namespace qmaudio {

bool JsonValue::is_number() const {
  return std::holds_alternative<std::int64_t>(storage_) || std::holds_alternative<std::uint64_t>(storage_) ||
         std::holds_alternative<double>(storage_);
}

std::optional<double> JsonValue::as_double() const {
  if (auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&storage_)) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_integer() const {
  if (auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* d = std::get_if<double>(&storage_)) {
    // 2^63 itself does not fit, so the bound is exclusive.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

const JsonValue* find_member(const JsonObject& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

}  // namespace qmaudio
