#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace engine::assets {

// A model specification carried inside a GGUF container.
struct GgufEmbeddedModelSpec {
    std::string family;
    std::string json;
};

// Empty when the file carries none of the three specification keys. Any one present
// requires all three: version 1 (UINT32), and a non-empty family and JSON text.
std::optional<GgufEmbeddedModelSpec> read_gguf_embedded_model_spec(const std::filesystem::path& path);

}  // namespace engine::assets
