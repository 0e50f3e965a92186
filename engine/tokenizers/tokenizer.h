#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine::tokenizers {

// A text and the token ids it encodes to.
struct TokenizedText {
    std::string text;
    std::vector<int32_t> ids;
};

// The engine's text tokenizer as model families hold it.
class ITokenizer {
public:
    virtual ~ITokenizer() = default;
    virtual std::string family() const = 0;
    virtual TokenizedText tokenize(const std::string& text) const = 0;
};

}  // namespace engine::tokenizers
