// Both YAML readers on the same text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/io/yaml.h"

// Each reader has its own try block, so text that the first one refuses still reaches the second;
// what they return is not compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        engine::io::yaml::parse_scalar_mapping(text);
    } catch (const std::exception&) {
    }
    try {
        engine::io::yaml::parse_flattened_document(text);
    } catch (const std::exception&) {
    }
    return 0;
}
