/*
 * Converts between JSON text and the Value tree, with cJSON doing the low-level parsing and
 * printing. Parsing builds a cJSON tree, checks what follows the value, copies the tree into
 * Values and frees it; stringify runs the same way in reverse. The lenient entry points first
 * rewrite the text and then join the strict path. cJSON trees are held by owning pointers, so an
 * exception on the way frees a partial tree. One process-wide flag decides whether parses share a
 * mutex.
 */
#include "engine/io/json.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <cjson/cJSON.h>

#include "engine/io/ascii_whitespace.h"
#include "engine/io/files.h"

namespace engine::io::json {

namespace {

[[noreturn]] void fail(const char* message) {
    throw std::runtime_error(message);
}

// Sets the load factor and the bucket count before inserting, so the copy does not rehash while it
// fills. The order of iteration, which stringify exposes, can depend on the bucket count, and a
// plain map copy leaves that count to the library.
std::unique_ptr<Value::Object> copy_object(const Value::Object& source) {
    auto copy = std::make_unique<Value::Object>();
    copy->max_load_factor(source.max_load_factor());
    copy->rehash(source.bucket_count());
    copy->insert(source.begin(), source.end());
    return copy;
}

}  // namespace

Value::~Value() = default;

Value::Value(const Value& other)
    : kind_(other.kind_),
      bool_value_(other.bool_value_),
      number_value_(other.number_value_),
      string_value_(other.string_value_),
      array_value_(other.array_value_ ? std::make_unique<Array>(*other.array_value_) : nullptr),
      object_value_(other.object_value_ ? copy_object(*other.object_value_) : nullptr) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copying first means that a throwing allocation leaves this value untouched. It also
        // covers a source that lives inside this value's own array or object, which the move below
        // destroys.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_value_(other.bool_value_),
      number_value_(other.number_value_),
      string_value_(std::move(other.string_value_)),
      array_value_(std::move(other.array_value_)),
      object_value_(std::move(other.object_value_)) {
    // The standard leaves the content of a moved-from string unspecified; clearing it is what
    // makes the source read as empty text.
    other.string_value_.clear();
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        kind_ = other.kind_;
        bool_value_ = other.bool_value_;
        number_value_ = other.number_value_;
        string_value_ = std::move(other.string_value_);
        other.string_value_.clear();
        array_value_ = std::move(other.array_value_);
        object_value_ = std::move(other.object_value_);
    }
    return *this;
}

Value Value::make_null() {
    return Value();
}

Value Value::make_bool(bool value) {
    Value result;
    result.kind_ = Kind::boolean;
    result.bool_value_ = value;
    return result;
}

Value Value::make_number(double value) {
    Value result;
    result.kind_ = Kind::number;
    result.number_value_ = value;
    return result;
}

Value Value::make_string(std::string value) {
    Value result;
    result.kind_ = Kind::string;
    result.string_value_ = std::move(value);
    return result;
}

Value Value::make_array(Array values) {
    Value result;
    result.kind_ = Kind::array;
    // A vector is allocated even for no elements, so a null pointer with this kind marks a value
    // that was moved from, or a copy of one.
    result.array_value_ = std::make_unique<Array>(std::move(values));
    return result;
}

Value Value::make_object(Object members) {
    Value result;
    result.kind_ = Kind::object;
    result.object_value_ = std::make_unique<Object>(std::move(members));
    return result;
}

bool Value::as_bool() const {
    if (!is_bool()) {
        fail("json value is not a bool");
    }
    return bool_value_;
}

double Value::as_number() const {
    if (!is_number()) {
        fail("json value is not a number");
    }
    return number_value_;
}

std::int64_t Value::as_i64() const {
    const double number = as_number();
    // 2^63 is exact as a double; anything at or above it (or below -2^63) has no
    // 64-bit form, and converting it would be undefined.
    constexpr double limit = 9223372036854775808.0;
    // Whole numbers pass however they were written, so 3.0 and 1e3 are accepted and 2.5 is not.
    // Doubles are not exact above 2^53: the text 9007199254740993 arrives as 9007199254740992, and
    // 9223372036854775807 rounds up to 2^63 and is refused, while -2^63 itself passes.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit) {
        fail("json number is not an integer");
    }
    return static_cast<std::int64_t>(number);
}

float Value::as_f32() const {
    return static_cast<float>(as_number());
}

const std::string& Value::as_string() const {
    if (!is_string()) {
        fail("json value is not a string");
    }
    return string_value_;
}

// A moved-from array or object keeps its kind but owns nothing; it reads as empty
// rather than dereferencing a null pointer.
const Value::Array& Value::as_array() const {
    if (!is_array()) {
        fail("json value is not an array");
    }
    static const Array empty;
    return array_value_ ? *array_value_ : empty;
}

const Value::Object& Value::as_object() const {
    if (!is_object()) {
        fail("json value is not an object");
    }
    static const Object empty;
    return object_value_ ? *object_value_ : empty;
}

const Value& Value::require(const std::string& key) const {
    const Value* member = find(key);
    if (member == nullptr) {
        throw std::runtime_error("missing required json key: " + key);
    }
    return *member;
}

const Value* Value::find(const std::string& key) const {
    // The second test covers a moved-from object, which still has its kind but no map.
    if (!is_object() || !object_value_) {
        return nullptr;
    }
    auto it = object_value_->find(key);
    // The pointer leads into this value's own map, so it must not be used after the value is
    // assigned to or destroyed.
    return it == object_value_->end() ? nullptr : &it->second;
}

namespace {

struct CjsonDeleter {
    // cJSON_Delete frees the children and the following siblings along with the node. A node that
    // a parent has taken over must therefore be released from its pointer, or it would be freed
    // twice.
    void operator()(cJSON* node) const noexcept { cJSON_Delete(node); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

struct CjsonTextDeleter {
    // Printed text comes from cJSON's own allocator, which can be replaced through its hooks, so
    // it has to go back through cJSON_free rather than delete.
    void operator()(char* text) const noexcept { cJSON_free(text); }
};

std::atomic<bool> serialized_parsing{false};

// Being local to the function, the mutex is built on first use, so a parse that runs during static
// initialisation finds it ready.
std::mutex& parse_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Recurses once per nesting level and copies text and numbers out, so the result holds no pointer
// into the cJSON tree. The parser's own nesting limit bounds the depth reached here.
Value from_cjson(const cJSON& node) {
    if (cJSON_IsNull(&node)) {
        return Value::make_null();
    }
    if (cJSON_IsBool(&node)) {
        return Value::make_bool(cJSON_IsTrue(&node) != 0);
    }
    if (cJSON_IsNumber(&node)) {
        return Value::make_number(node.valuedouble);
    }
    if (cJSON_IsString(&node)) {
        return Value::make_string(node.valuestring != nullptr ? std::string(node.valuestring) : std::string());
    }
    if (cJSON_IsArray(&node)) {
        Value::Array elements;
        elements.reserve(static_cast<std::size_t>(cJSON_GetArraySize(&node)));
        for (const cJSON* child = node.child; child != nullptr; child = child->next) {
            elements.push_back(from_cjson(*child));
        }
        return Value::make_array(std::move(elements));
    }
    if (cJSON_IsObject(&node)) {
        Value::Object members;
        // The load factor must be set before reserve, which works out the number of buckets from
        // it.
        members.max_load_factor(1.0f);
        members.reserve(static_cast<std::size_t>(cJSON_GetArraySize(&node)));
        for (const cJSON* child = node.child; child != nullptr; child = child->next) {
            if (child->string == nullptr) {
                fail("json object key is missing");
            }
            // Claims the slot before converting the child, so a repeated key is refused without
            // first converting its value. cJSON keeps duplicates as separate siblings and does not
            // report them, which makes this the check that catches them.
            auto [it, inserted] = members.try_emplace(child->string);
            if (!inserted) {
                throw std::runtime_error(std::string("duplicate json object key: ") + child->string);
            }
            it->second = from_cjson(*child);
        }
        return Value::make_object(std::move(members));
    }
    fail("unsupported json node type");
}

// Returns null only when the node itself could not be allocated; failures further down
// throw with the message of the step that failed.
cJSON* to_cjson(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::null:
        return cJSON_CreateNull();
    case Value::Kind::boolean:
        return cJSON_CreateBool(value.as_bool() ? 1 : 0);
    case Value::Kind::number:
        // cJSON prints a non-finite number as null, so NaN or an infinity does not come back as a
        // number when the text is parsed again.
        return cJSON_CreateNumber(value.as_number());
    case Value::Kind::string:
        return cJSON_CreateString(value.as_string().c_str());
    case Value::Kind::array: {
        CjsonPtr array(cJSON_CreateArray());
        if (!array) {
            fail("failed to create json array");
        }
        for (const Value& element : value.as_array()) {
            CjsonPtr child(to_cjson(element));
            // The array owns the node only once the add has succeeded. Until the release below,
            // child still frees it on failure, and nothing between the add and the release can
            // throw.
            if (!child || !cJSON_AddItemToArray(array.get(), child.get())) {
                fail("failed to create json array element");
            }
            child.release();
        }
        return array.release();
    }
    case Value::Kind::object: {
        CjsonPtr object(cJSON_CreateObject());
        if (!object) {
            fail("failed to create json object");
        }
        for (const auto& [key, member] : value.as_object()) {
            CjsonPtr child(to_cjson(member));
            if (!child) {
                fail("failed to create json object field");
            }
            // cJSON makes its own copy of the key, so the text behind c_str need not outlive the
            // call.
            if (!cJSON_AddItemToObject(object.get(), key.c_str(), child.get())) {
                fail("failed to add json object field");
            }
            child.release();
        }
        return object.release();
    }
    }
    // Reached only when the kind holds a number outside the enumerators; each case above returns
    // or throws.
    fail("unsupported json value kind");
}

Value parse_unlocked(std::string_view text) {
    // cJSON refuses a null buffer without reporting a position; an empty text must
    // fail at byte 0 like any other.
    const char* begin = text.empty() ? "" : text.data();
    const char* parse_end = nullptr;
    // The final 0 turns off the demand for a terminating null character, which a string_view need
    // not have. cJSON then stops after the first value and leaves its end in parse_end, or the
    // place of the error when it fails.
    CjsonPtr root(cJSON_ParseWithLengthOpts(begin, text.size(), &parse_end, 0));
    if (!root) {
        const long long offset = parse_end != nullptr ? static_cast<long long>(parse_end - begin) : -1;
        throw std::runtime_error("failed to parse json at byte " + std::to_string(offset));
    }
    // For the text {} x, parse_end is at byte 2: the space there passes and the x at byte 3 fails.
    for (const char* p = parse_end; p < begin + text.size(); ++p) {
        if (!is_ascii_whitespace(*p)) {
            fail("unexpected trailing json content");
        }
    }
    return from_cjson(*root);
}

bool is_closing_bracket(char c) {
    return c == '}' || c == ']';
}

// Walks the text keeping track of JSON strings; `outside` sees each byte that is not
// part of a string and returns how many bytes it consumed (0 keeps the byte as is).
template <typename Outside>
std::string copy_outside_strings(std::string_view text, Outside outside) {
    std::string out;
    // Bytes are either copied or dropped, never added, so this one reservation is enough.
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            // An escaped byte is copied without being examined, so the quote in \" does not end
            // the string. After two backslashes the flag is clear again, and a quote that follows
            // does end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t consumed = outside(text, i);
        if (consumed == 0) {
            out.push_back(c);
            ++i;
        } else {
            i += consumed;
        }
    }
    return out;
}

std::string strip_line_comments(std::string_view text) {
    return copy_outside_strings(text, [](std::string_view t, std::size_t i) -> std::size_t {
        if (t[i] != '/' || i + 1 >= t.size() || t[i + 1] != '/') {
            return 0;
        }
        const std::size_t line_end = t.find('\n', i);
        // The line break itself is not consumed, so it still separates the tokens on either side.
        // A comment on the last line, with no break after it, runs to the end of the text.
        return (line_end == std::string_view::npos ? t.size() : line_end) - i;
    });
}

std::string strip_trailing_commas(std::string_view text) {
    return copy_outside_strings(text, [](std::string_view t, std::size_t i) -> std::size_t {
        if (t[i] != ',') {
            return 0;
        }
        std::size_t next = i + 1;
        while (next < t.size() && is_ascii_whitespace(t[next])) {
            ++next;
        }
        // Only the comma goes; white space after it stays. The look ahead uses the unchanged
        // input, so of two commas before a bracket only the second is dropped: [1,,] becomes [1,],
        // which the strict parse then refuses.
        return next < t.size() && is_closing_bracket(t[next]) ? 1 : 0;
    });
}

}  // namespace

Value parse(std::string_view text) {
    // A parse that has already read false runs without the lock and can overlap with later locked
    // ones, which is why the flag has to be set before threads start.
    if (serialized_parsing.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(parse_mutex());
        return parse_unlocked(text);
    }
    return parse_unlocked(text);
}

Value parse_jsonc(std::string_view text) {
    // Comments have to go first, since one may stand between a comma and its closing bracket,
    // where it would hide that the comma is trailing. Byte positions in parse errors count from
    // the start of the stripped text, not of the original.
    return parse(strip_trailing_commas(strip_line_comments(text)));
}

Value parse_file(const std::filesystem::path& path) {
    return parse(read_text_file(path));
}

Value parse_jsonc_file(const std::filesystem::path& path) {
    return parse_jsonc(read_text_file(path));
}

std::string stringify(const Value& value) {
    CjsonPtr root(to_cjson(value));
    if (!root) {
        fail("failed to convert value to json");
    }
    std::unique_ptr<char, CjsonTextDeleter> text(cJSON_PrintUnformatted(root.get()));
    if (!text) {
        fail("failed to serialize json");
    }
    return std::string(text.get());
}

std::string stringify_number(double value) {
    return stringify(Value::make_number(value));
}

std::string stringify_string(std::string_view text) {
    // The result includes the surrounding quotes and the escapes, ready to be placed in a larger
    // JSON text.
    return stringify(Value::make_string(std::string(text)));
}

void enable_serialized_json_parsing() {
    serialized_parsing.store(true, std::memory_order_release);
}

template <typename T>
std::vector<T> number_array_as(const Value& value) {
    const Value::Array& elements = value.as_array();
    std::vector<T> result;
    result.reserve(elements.size());
    for (const Value& element : elements) {
        result.push_back(static_cast<T>(element.as_i64()));
    }
    return result;
}

// The template's body is visible only in this file, so another element type needs its own
// instantiation here and a matching extern declaration in the header.
template std::vector<long long> number_array_as<long long>(const Value& value);

namespace {

std::vector<std::string> strings_of(const Value::Array& elements) {
    std::vector<std::string> result;
    result.reserve(elements.size());
    for (const Value& element : elements) {
        result.push_back(element.as_string());
    }
    return result;
}

}  // namespace

std::vector<std::string> optional_string_array(const Value& object, const std::string& key) {
    const Value* member = object.find(key);
    // Leniency ends at the member itself: once it is an array, an element that is not a string
    // still throws through as_string.
    if (member == nullptr || !member->is_array()) {
        return {};
    }
    return strings_of(member->as_array());
}

std::vector<std::string> require_string_array(const Value& object, const std::string& key) {
    return strings_of(object.require(key).as_array());
}

}  // namespace engine::io::json
