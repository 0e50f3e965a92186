/*
 * Turns YAML configuration text into maps of strings with libyaml and reads typed values out of
 * them. Each parse goes over the text twice: once as events, to reject further documents, and once
 * to build the node tree. Values stay text until a getter converts them, so a malformed number
 * surfaces when it is read, not when the text is parsed. Failures are exceptions:
 * std::runtime_error from here, std::invalid_argument or std::out_of_range from the standard
 * number conversions.
 */
#include "engine/io/yaml.h"

#include <algorithm>
#include <stdexcept>

#include <yaml.h>

namespace engine::io::yaml {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string parse_error_message(const yaml_parser_t& parser) {
    std::string message = "yaml parse error";
    if (parser.problem != nullptr) {
        message += ": ";
        message += parser.problem;
    }
    const yaml_mark_t& mark = parser.problem_mark;
    if (mark.index != 0 || mark.line != 0 || mark.column != 0) {
        message += " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    }
    return message;
}

// A libyaml parser over the text, released on every path.
class Parser {
public:
    explicit Parser(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0) {
            fail("failed to initialize yaml parser");
        }
        // libyaml asserts on a null input even when its length is 0.
        const char* data = text.empty() ? "" : text.data();
        // libyaml keeps a pointer to the text instead of copying it, so the text must outlive the
        // parser.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    yaml_parser_t* get() { return &parser_; }
    [[noreturn]] void fail_parse() const { fail(parse_error_message(parser_)); }

private:
    yaml_parser_t parser_{};
};

// Owns the loaded node tree; node pointers from it are valid only while it lives. The parser is
// needed just for loading.
class Document {
public:
    explicit Document(std::string_view text) {
        Parser parser(text);
        if (yaml_parser_load(parser.get(), &document_) == 0) {
            parser.fail_parse();
        }
    }
    ~Document() { yaml_document_delete(&document_); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    yaml_document_t* get() { return &document_; }

private:
    yaml_document_t document_{};
};

// Declared inside the parsing loop, so each event is freed before the next one is parsed, also
// when an exception leaves the loop.
class Event {
public:
    Event() = default;
    ~Event() { yaml_event_delete(&event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    yaml_event_t* get() { return &event_; }

private:
    yaml_event_t event_{};
};

// The loader would silently take the first of several documents; configuration with
// more than one is refused instead.
void require_single_document(std::string_view text) {
    // Runs to the end of the stream, so a syntax error is reported here, before the tree is
    // loaded. Text with no document at all passes.
    Parser parser(text);
    int documents = 0;
    for (;;) {
        Event event;
        if (yaml_parser_parse(parser.get(), event.get()) == 0) {
            parser.fail_parse();
        }
        const yaml_event_type_t type = event.get()->type;
        if (type == YAML_DOCUMENT_START_EVENT && ++documents > 1) {
            fail("yaml config must contain exactly one document");
        }
        if (type == YAML_STREAM_END_EVENT) {
            return;
        }
    }
}

[[noreturn]] void fail_not_scalar(const std::string& description) {
    fail("yaml " + description + " must be a scalar");
}

std::string scalar_text(const yaml_node_t& node) {
    if (node.data.scalar.value == nullptr) {
        fail("yaml document is missing node data");
    }
    return std::string(reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length);
}

std::string require_scalar(yaml_document_t* document, int id, const std::string& description) {
    const yaml_node_t* node = yaml_document_get_node(document, id);
    if (node == nullptr || node->type != YAML_SCALAR_NODE) {
        fail_not_scalar(description);
    }
    return scalar_text(*node);
}

// Null means the text holds no document; callers then return an empty result. A scalar or sequence
// at the root is an error.
const yaml_node_t* root_mapping(Document& document) {
    const yaml_node_t* root = yaml_document_get_root_node(document.get());
    if (root != nullptr && root->type != YAML_MAPPING_NODE) {
        fail("yaml config root must be a mapping");
    }
    return root;
}

// Walks one value depth first, with prefix as its dotted path. For model: {size: 3, dims: [1, 2]}
// it stores scalars["model.size"] = "3" and lists["model.dims"] = {"1", "2"}. A mapping adds no
// entry of its own, so an empty one leaves no trace.
void flatten(yaml_document_t* document, int id, const std::string& prefix, FlattenedDocument& out) {
    const yaml_node_t* node = yaml_document_get_node(document, id);
    if (node == nullptr) {
        fail("yaml document is missing node for " + prefix);
    }
    switch (node->type) {
    case YAML_SCALAR_NODE:
        if (prefix.empty()) {
            fail("yaml document root must be a mapping");
        }
        // Assignment lets the last of several scalars with the same path win.
        out.scalars[prefix] = scalar_text(*node);
        return;
    case YAML_SEQUENCE_NODE: {
        if (prefix.empty()) {
            fail("yaml document root sequence is not supported");
        }
        // The entry is created before the loop, so an empty sequence still appears in lists;
        // require_list_strings later treats it as missing.
        std::vector<std::string>& list = out.lists[prefix];
        for (const yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top;
             ++item) {
            list.push_back(require_scalar(document, *item, "sequence item for key '" + prefix + "'"));
        }
        return;
    }
    case YAML_MAPPING_NODE:
        for (const yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
             ++pair) {
            const std::string key = require_scalar(document, pair->key, "mapping key");
            if (!key.empty()) {
                flatten(document, pair->value, prefix.empty() ? key : prefix + "." + key, out);
            }
        }
        return;
    default:
        fail("yaml alias nodes are not supported");
    }
}

}  // namespace

std::unordered_map<std::string, std::string> parse_scalar_mapping(std::string_view text) {
    require_single_document(text);
    Document document(text);
    std::unordered_map<std::string, std::string> result;
    // Set before reserve(), which uses it to size the table; the pair count is an upper bound, as
    // repeated and empty keys add nothing.
    result.max_load_factor(1.0f);
    const yaml_node_t* root = root_mapping(document);
    if (root == nullptr) {
        return result;
    }
    const auto& pairs = root->data.mapping.pairs;
    result.reserve(static_cast<std::size_t>(pairs.top - pairs.start));
    for (const yaml_node_pair_t* pair = pairs.start; pair < pairs.top; ++pair) {
        std::string key = require_scalar(document.get(), pair->key, "mapping key");
        // The value is checked before the key is tested for emptiness, so a nested value under an
        // empty key fails here, whereas parse_flattened_document skips it.
        std::string value = require_scalar(document.get(), pair->value, "mapping value for key '" + key + "'");
        if (!key.empty()) {
            result[std::move(key)] = std::move(value);
        }
    }
    return result;
}

FlattenedDocument parse_flattened_document(std::string_view text) {
    require_single_document(text);
    Document document(text);
    FlattenedDocument result;
    const yaml_node_t* root = root_mapping(document);
    if (root == nullptr) {
        return result;
    }
    const auto& pairs = root->data.mapping.pairs;
    for (const yaml_node_pair_t* pair = pairs.start; pair < pairs.top; ++pair) {
        const std::string key = require_scalar(document.get(), pair->key, "mapping key");
        if (!key.empty()) {
            flatten(document.get(), pair->value, key, result);
        }
    }
    return result;
}

namespace {

// The pointer leads into doc and lasts as long as that entry. A key that holds only a list or a
// mapping counts as absent.
const std::string* find_scalar(const FlattenedDocument& doc, const std::string& key) {
    auto it = doc.scalars.find(key);
    return it == doc.scalars.end() ? nullptr : &it->second;
}

// Only these exact lowercase spellings count; "True", "yes" or "1" throw.
bool bool_of(const std::string& text, const std::string& key) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    fail("yaml boolean key has invalid value: " + key);
}

bool is_one_of(const std::string& text, std::initializer_list<std::string_view> spellings) {
    return std::find(spellings.begin(), spellings.end(), text) != spellings.end();
}

}  // namespace

// Returns a reference into doc, so doc must outlive its use. A key written without a value is
// present with empty text and does not fail.
const std::string& require_string(const FlattenedDocument& doc, const std::string& key) {
    const std::string* text = find_scalar(doc, key);
    if (text == nullptr) {
        fail("Missing yaml scalar key: " + key);
    }
    return *text;
}

std::string optional_string(const FlattenedDocument& doc, const std::string& key, std::string fallback) {
    const std::string* text = find_scalar(doc, key);
    return text != nullptr ? *text : std::move(fallback);
}

// std::stoi stops at the first character that does not fit, so "12 px" gives 12 and "3.7" gives 3;
// it throws when the text does not start with a number or the number is out of range.
int require_int(const FlattenedDocument& doc, const std::string& key) {
    return std::stoi(require_string(doc, key));
}

// Holds values past the range of a 32-bit int, such as 3000000000. Base 10 is fixed, so "010" is
// 10.
std::int64_t require_i64(const FlattenedDocument& doc, const std::string& key) {
    return std::stoll(require_string(doc, key), nullptr, 10);
}

float require_float(const FlattenedDocument& doc, const std::string& key) {
    return std::stof(require_string(doc, key));
}

bool require_bool(const FlattenedDocument& doc, const std::string& key) {
    return bool_of(require_string(doc, key), key);
}

bool optional_bool(const FlattenedDocument& doc, const std::string& key, bool fallback) {
    const std::string* text = find_scalar(doc, key);
    return text != nullptr ? bool_of(*text, key) : fallback;
}

// Empty only when the key is absent: "null" reaches std::stoi and throws, unlike in
// optional_nullable_int.
std::optional<int> optional_int(const FlattenedDocument& doc, const std::string& key) {
    const std::string* text = find_scalar(doc, key);
    return text != nullptr ? std::optional<int>(std::stoi(*text)) : std::nullopt;
}

std::optional<float> optional_float(const FlattenedDocument& doc, const std::string& key) {
    const std::string* text = find_scalar(doc, key);
    return text != nullptr ? std::optional<float>(std::stof(*text)) : std::nullopt;
}

float optional_f32(const FlattenedDocument& doc, const std::string& key, float fallback) {
    const std::string* text = find_scalar(doc, key);
    return text != nullptr ? std::stof(*text) : fallback;
}

// An absent key and an explicit "None" or "null" give the same empty result, so callers cannot
// tell them apart.
std::optional<float> optional_nullable_f32(const FlattenedDocument& doc, const std::string& key) {
    const std::string* text = find_scalar(doc, key);
    if (text == nullptr || is_one_of(*text, {"None", "null"})) {
        return std::nullopt;
    }
    return std::stof(*text);
}

std::optional<int> optional_nullable_int(const FlattenedDocument& doc, const std::string& key) {
    const std::string* text = find_scalar(doc, key);
    if (text == nullptr || is_one_of(*text, {"None", "null", "Null", "NULL", "~"})) {
        return std::nullopt;
    }
    return std::stoi(*text);
}

// An empty list fails like an absent one, so a returned list has at least one item.
std::vector<std::string> require_list_strings(const FlattenedDocument& doc, const std::string& key) {
    auto it = doc.lists.find(key);
    if (it == doc.lists.end() || it->second.empty()) {
        fail("Missing yaml list key: " + key);
    }
    return it->second;
}

// One item that does not start with a number throws, and no partial list is returned.
std::vector<int> require_list_int(const FlattenedDocument& doc, const std::string& key) {
    std::vector<int> values;
    for (const std::string& text : require_list_strings(doc, key)) {
        values.push_back(std::stoi(text));
    }
    return values;
}

std::vector<std::int64_t> require_list_i64(const FlattenedDocument& doc, const std::string& key) {
    std::vector<std::int64_t> values;
    for (const std::string& text : require_list_strings(doc, key)) {
        values.push_back(std::stoll(text, nullptr, 10));
    }
    return values;
}

}  // namespace engine::io::yaml
