#pragma once
// The JSON values that requests carry in and replies carry out. Objects keep their keys
// in byte order, which is the order the wire form uses.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qmaudio {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

class JsonValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray, JsonObject>;

  JsonValue() : storage_(nullptr) {}
  JsonValue(std::nullptr_t) : storage_(nullptr) {}
  JsonValue(bool value) : storage_(value) {}
  JsonValue(int value) : storage_(static_cast<std::int64_t>(value)) {}
  JsonValue(long value) : storage_(static_cast<std::int64_t>(value)) {}
  JsonValue(long long value) : storage_(static_cast<std::int64_t>(value)) {}
  JsonValue(unsigned value) : storage_(static_cast<std::int64_t>(value)) {}
  JsonValue(unsigned long value) : storage_(static_cast<std::uint64_t>(value)) {}
  JsonValue(unsigned long long value) : storage_(static_cast<std::uint64_t>(value)) {}
  JsonValue(double value) : storage_(value) {}
  JsonValue(const char* value) : storage_(std::string(value)) {}
  JsonValue(std::string value) : storage_(std::move(value)) {}
  JsonValue(JsonArray value) : storage_(std::move(value)) {}
  JsonValue(JsonObject value) : storage_(std::move(value)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
  bool is_bool() const { return std::holds_alternative<bool>(storage_); }
  bool is_number() const;
  bool is_string() const { return std::holds_alternative<std::string>(storage_); }
  bool is_array() const { return std::holds_alternative<JsonArray>(storage_); }
  bool is_object() const { return std::holds_alternative<JsonObject>(storage_); }

  // Each accessor gives nothing when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&storage_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&storage_); }
  // Any number (booleans are not numbers).
  std::optional<double> as_double() const;
  // A number with an integral value that fits a signed 64-bit integer (60.0 counts).
  std::optional<std::int64_t> as_integer() const;

  const Storage& storage() const { return storage_; }
  bool operator==(const JsonValue& other) const = default;

 private:
  Storage storage_;
};

// The member of an object, or nothing when absent.
const JsonValue* find_member(const JsonObject& object, const std::string& key);

}  // namespace qmaudio
