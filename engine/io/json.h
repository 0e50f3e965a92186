#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::io::json {

// The engine's one JSON value: model specifications, resource files, adapter and model
// configurations, option values and the device list all go through it. Numbers are
// always doubles. Typed accessors throw std::runtime_error on the wrong kind.
class Value {
public:
    enum class Kind : std::int32_t { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };
    using Array = std::vector<Value>;
    using Object = std::unordered_map<std::string, Value>;

    Value() = default;
    ~Value();
    // Deep copy; a copied object keeps the source's maximum load factor and bucket count.
    Value(const Value& other);
    Value& operator=(const Value& other);
    // The source keeps its kind but holds no text, elements or members afterwards.
    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;

    static Value make_null();
    static Value make_bool(bool value);
    static Value make_number(double value);
    static Value make_string(std::string value);
    static Value make_array(Array values);
    static Value make_object(Object members);

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::null; }
    bool is_bool() const noexcept { return kind_ == Kind::boolean; }
    bool is_number() const noexcept { return kind_ == Kind::number; }
    bool is_string() const noexcept { return kind_ == Kind::string; }
    bool is_array() const noexcept { return kind_ == Kind::array; }
    bool is_object() const noexcept { return kind_ == Kind::object; }

    bool as_bool() const;
    double as_number() const;
    // Throws "json number is not an integer" for a non-finite or fractional number, and
    // for one outside the signed 64-bit range.
    std::int64_t as_i64() const;
    float as_f32() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    const Object& as_object() const;

    // The member under the key; throws "missing required json key: <key>" when it is
    // missing or this value is not an object.
    const Value& require(const std::string& key) const;
    // The member under the key, or null when it is missing or this value is not an object.
    const Value* find(const std::string& key) const;

private:
    Kind kind_ = Kind::null;
    bool bool_value_ = false;
    double number_value_ = 0.0;
    std::string string_value_;
    std::unique_ptr<Array> array_value_;
    std::unique_ptr<Object> object_value_;
};

// Strict parse of one JSON value: duplicate object keys and anything but white space
// after the value are errors.
Value parse(std::string_view text);
// Drops // line comments and trailing commas before closing braces and brackets, then parses.
Value parse_jsonc(std::string_view text);
Value parse_file(const std::filesystem::path& path);
Value parse_jsonc_file(const std::filesystem::path& path);

// Compact JSON text, no white space between tokens. Object members come in the map's order.
std::string stringify(const Value& value);
std::string stringify_number(double value);
std::string stringify_string(std::string_view text);

// From this call on, every parse of the process runs under one mutex. Never cleared;
// call it before several threads start parsing.
void enable_serialized_json_parsing();

// An array of numbers as integers, each element through as_i64. Instantiated for long long.
template <typename T>
std::vector<T> number_array_as(const Value& value);
extern template std::vector<long long> number_array_as<long long>(const Value& value);

// Empty when the key is missing, the value is not an object or the member is not an
// array; otherwise each element as a string.
std::vector<std::string> optional_string_array(const Value& object, const std::string& key);
// The member under the key as an array of strings, with require/as_array/as_string errors.
std::vector<std::string> require_string_array(const Value& object, const std::string& key);

}  // namespace engine::io::json
