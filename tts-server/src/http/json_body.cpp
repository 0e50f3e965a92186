#include "tts-server/src/http/json_body.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace qmtts {
namespace {

// For each string value of the text (member names excluded), in document order, whether it
// holds a NUL, raw or as the escape \u0000. Only called on text cJSON accepted.
std::vector<bool> strings_holding_nul(std::string_view text) {
    std::vector<bool> found;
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
        if (!member_name) found.push_back(nul);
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
    const std::vector<bool> nul = strings_holding_nul(body);
    std::size_t index = 0;
    mark_strings(root_.get(), nul, index, shortened_);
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
