#include "tts-server/src/http/json_body.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace qmtts {
namespace {

struct NulScan {
    // For each string value (member names excluded), in document order, whether it holds a NUL.
    std::vector<bool> values;
    // Whether some member name holds one.
    bool in_a_name = false;
};

// Looks for a NUL, raw or as the escape \u0000, in the strings of the text. Only called on
// text cJSON accepted.
NulScan strings_holding_nul(std::string_view text) {
    NulScan found;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '"') {
            ++at;
            continue;
        }
        bool nul = false;
        ++at;
        while (at < text.size() && text[at] != '"') {
            if (text[at] == '\0') nul = true;
            if (text[at] == '\\' && at + 1 < text.size()) {
                if (text.substr(at + 1, 5) == "u0000") nul = true;
                ++at;
            }
            ++at;
        }
        ++at;
        std::size_t next = at;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) {
            ++next;
        }
        const bool member_name = next < text.size() && text[next] == ':';
        if (member_name) {
            found.in_a_name = found.in_a_name || nul;
        } else {
            found.values.push_back(nul);
        }
    }
    return found;
}

// Visits the string items in document order, as cJSON keeps children in that order.
void mark_strings(const cJSON* item, const std::vector<bool>& nul, std::size_t& index,
                  std::unordered_set<const cJSON*>& shortened) {
    for (; item != nullptr; item = item->next) {
        if (cJSON_IsString(item)) {
            if (index < nul.size() && nul[index]) shortened.insert(item);
            ++index;
        }
        mark_strings(item->child, nul, index, shortened);
    }
}

}  // namespace

JsonDocument::JsonDocument(std::string_view body)
    : root_(cJSON_ParseWithLength(body.data(), body.size()), &cJSON_Delete) {
    if (!root_) return;
    const NulScan nul = strings_holding_nul(body);
    // A name cut short could pass for another member: no member of such a body can be trusted.
    if (nul.in_a_name) {
        root_.reset();
        return;
    }
    std::size_t index = 0;
    mark_strings(root_.get(), nul.values, index, shortened_);
}

bool JsonDocument::holds_nul(const cJSON* object, const char* name) const {
    const cJSON* member = string_member(object, name);
    return member != nullptr && shortened(member);
}

const cJSON* string_member(const cJSON* object, const char* name) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(member) && member->valuestring != nullptr ? member : nullptr;
}

std::optional<std::string> str(const cJSON* object, const char* name) {
    const cJSON* member = string_member(object, name);
    if (member == nullptr) return std::nullopt;
    return std::string(member->valuestring);
}

std::optional<std::string> option_text(const cJSON* value) {
    if (cJSON_IsString(value) && value->valuestring != nullptr) return std::string(value->valuestring);
    if (cJSON_IsTrue(value)) return "true";
    if (cJSON_IsFalse(value)) return "false";
    if (!cJSON_IsNumber(value) || !std::isfinite(value->valuedouble)) return std::nullopt;
    const double number = value->valuedouble;
    char text[64];
    if (number == std::trunc(number) && std::fabs(number) < 1e15) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
    } else {
        std::snprintf(text, sizeof text, "%.15g", number);
    }
    return std::string(text);
}

}  // namespace qmtts
