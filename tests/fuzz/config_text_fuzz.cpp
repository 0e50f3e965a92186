// Flat configuration files: key=value and key: value lines, and flat JSON objects.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/io/config_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Malformed lines are skipped, never refused, so nothing here may throw.
    engine::io::parse_key_value_text(text, '=');
    engine::io::parse_key_value_text(text, ':');
    try {
        engine::io::parse_flat_json_object(text);
    } catch (const std::exception&) {
    }
    return 0;
}
