// JSON with line comments and trailing commas, as configuration files are written.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/io/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        engine::io::json::parse_jsonc(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
