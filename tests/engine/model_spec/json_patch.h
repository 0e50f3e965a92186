/*
 * Edits JSON documents by copy, so that a test can start from one valid document and change a
 * single place in it. The pointer text is split into tokens, and a recursive walk rebuilds the
 * containers on the way to the target while the input stays as it was. A null replacement pointer
 * selects removal and is handed down through the walk.
 */
#pragma once

#include "engine/io/json.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace model_spec_test {

using engine::io::json::Value;

// The reference tokens of a JSON pointer ("" is the whole document; "~1" stands for "/"
// and "~0" for "~" inside a token).
inline std::vector<std::string> pointer_tokens(std::string_view pointer) {
    std::vector<std::string> tokens;
    if (pointer.empty()) {
        return tokens;
    }
    if (pointer.front() != '/') {
        throw std::invalid_argument("json pointer must start with '/': " + std::string(pointer));
    }
    std::string token;
    // Runs one step past the end so that the last token is pushed by the same branch as the
    // others: "/a/" gives "a" and an empty token, "/" gives one empty token.
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            tokens.push_back(token);
            token.clear();
        } else if (pointer[i] == '~' && i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
            // The increment consumes the digit as well, so "~01" becomes "~1" and is not decoded a
            // second time into "/".
            token.push_back(pointer[++i] == '0' ? '~' : '/');
        } else {
            token.push_back(pointer[i]);
        }
    }
    return tokens;
}

// A copy of the document with the value at tokens[depth..] set (replacement != nullptr)
// or removed. Setting adds or replaces an object member, replaces an array element, or
// appends for "-"; the parents must exist.
inline Value patched(const Value& node, const std::vector<std::string>& tokens, std::size_t depth,
                     const Value* replacement) {
    // Reached with a replacement only: a removal ends one level higher, at its last token, and
    // without_value refuses the empty pointer.
    if (depth == tokens.size()) {
        return *replacement;
    }
    const std::string& token = tokens[depth];
    const bool last = depth + 1 == tokens.size();
    if (node.is_object()) {
        Value::Object members = node.as_object();
        if (last && replacement == nullptr) {
            if (members.erase(token) == 0) {
                throw std::invalid_argument("json patch removes a missing member: " + token);
            }
        } else if (last) {
            members[token] = *replacement;
        } else {
            members[token] = patched(node.require(token), tokens, depth + 1, replacement);
        }
        return Value::make_object(std::move(members));
    }
    if (node.is_array()) {
        Value::Array elements = node.as_array();
        if (token == "-" && last && replacement != nullptr) {
            elements.push_back(*replacement);
            return Value::make_array(std::move(elements));
        }
        // A "-" that did not append above ends here, where std::stoul throws
        // std::invalid_argument.
        const std::size_t index = std::stoul(token);
        if (index >= elements.size()) {
            throw std::invalid_argument("json patch index out of range: " + token);
        }
        if (last && replacement == nullptr) {
            elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            // For the last token the recursion returns the replacement at once, so setting an
            // element needs no branch of its own.
            elements[index] = patched(elements[index], tokens, depth + 1, replacement);
        }
        return Value::make_array(std::move(elements));
    }
    throw std::invalid_argument("json patch goes through a scalar at: " + token);
}

inline Value with_value(const Value& document, std::string_view pointer, const Value& value) {
    return patched(document, pointer_tokens(pointer), 0, &value);
}

inline Value without_value(const Value& document, std::string_view pointer) {
    if (pointer.empty()) {
        throw std::invalid_argument("json patch cannot remove the whole document");
    }
    return patched(document, pointer_tokens(pointer), 0, nullptr);
}

}  // namespace model_spec_test
