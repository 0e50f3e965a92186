// The engine's strict JSON reader; what it accepts is written out again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/io/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto value = engine::io::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        engine::io::json::stringify(value);
    } catch (const std::exception&) {
    }
    return 0;
}
