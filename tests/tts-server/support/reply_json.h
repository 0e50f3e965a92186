#pragma once

// Reading the JSON bodies of the speech server's replies in tests.

#include <cjson/cJSON.h>

#include <string>
#include <vector>

namespace tts_server_testing {

// The string items of an array member of a JSON object; empty when there is none.
inline std::vector<std::string> string_array(const std::string& json, const char* member) {
    std::vector<std::string> items;
    cJSON* parsed = cJSON_Parse(json.c_str());
    const cJSON* array = cJSON_GetObjectItemCaseSensitive(parsed, member);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        if (cJSON_IsString(item)) items.emplace_back(item->valuestring);
    }
    cJSON_Delete(parsed);
    return items;
}

}  // namespace tts_server_testing
