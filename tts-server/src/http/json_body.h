#pragma once

// A request body parsed with cJSON. cJSON ends its strings at the first NUL, so a string
// carrying an escaped or raw NUL would reach the server shortened; the document remembers
// which strings lost their tail, and the handlers refuse every one they use. A body with a
// NUL in a member name counts as unparsable.

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qmtts {

class JsonDocument {
public:
    // An unparsable body gives a document without a root (an object without members).
    explicit JsonDocument(std::string_view body);

    const cJSON* root() const { return root_.get(); }
    // Whether this string item held a NUL that cJSON cut it at.
    bool shortened(const cJSON* item) const { return shortened_.contains(item); }
    // Whether the object's string member of that name did.
    bool holds_nul(const cJSON* object, const char* name) const;

private:
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root_;
    std::unordered_set<const cJSON*> shortened_;
};

// The member of that exact name when it is a JSON string; nothing otherwise, also when the
// object itself is absent.
const cJSON* string_member(const cJSON* object, const char* name);
std::optional<std::string> str(const cJSON* object, const char* name);

// An option value as the engine takes it: a string unchanged, true and false as words, an
// integral number below 1e15 in magnitude as a decimal integer, another finite number with
// 15 significant digits. Nothing for null, arrays, objects and non-finite numbers.
std::optional<std::string> option_text(const cJSON* value);

}  // namespace qmtts
