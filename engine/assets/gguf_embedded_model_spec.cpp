#include "engine/assets/gguf_embedded_model_spec.h"

#include <stdexcept>

#include "engine/assets/gguf_container_format.h"
#include "engine/assets/gguf_metadata.h"

namespace engine::assets {

std::optional<GgufEmbeddedModelSpec> read_gguf_embedded_model_spec(const std::filesystem::path& path) {
    const GgufMetadata metadata = GgufMetadata::read(path, false);
    if (metadata.gguf() == nullptr) {
        throw std::runtime_error("failed to read GGUF metadata: " + path.native());
    }
    if (!metadata.has(gguf_key::model_spec_version) && !metadata.has(gguf_key::model_spec_family) &&
        !metadata.has(gguf_key::model_spec_json)) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> version = metadata.u32(gguf_key::model_spec_version);
    std::optional<std::string> family = metadata.string(gguf_key::model_spec_family);
    std::optional<std::string> json = metadata.string(gguf_key::model_spec_json);
    if (!version || !family || !json) {
        throw std::runtime_error("GGUF embedded model spec metadata is invalid");
    }
    if (*version != k_gguf_model_spec_version) {
        throw std::runtime_error("unsupported GGUF embedded model spec version: " + std::to_string(*version));
    }
    if (family->empty() || json->empty()) {
        throw std::runtime_error("GGUF embedded model spec is empty");
    }
    return GgufEmbeddedModelSpec{std::move(*family), std::move(*json)};
}

}  // namespace engine::assets
