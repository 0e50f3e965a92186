/*
 * Builds artifacts from their parts: the text form turns its characters into bytes and hands them
 * to the general form, which moves them into the result.
 */
#include "engine/runtime/voice_artifact.h"

#include <utility>

namespace engine::runtime {

std::vector<std::byte> bytes_from_string(std::string_view text) {
    std::vector<std::byte> bytes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Keeps the bit pattern even where char is signed: -1 becomes 0xFF.
        bytes[i] = static_cast<std::byte>(text[i]);
    }
    return bytes;
}

VoiceArtifact make_voice_artifact(ArtifactKind kind, std::string name, std::vector<std::byte> bytes,
                                  OptionMap metadata) {
    return VoiceArtifact{kind, std::move(name), std::move(bytes), std::move(metadata)};
}

VoiceArtifact make_text_artifact(ArtifactKind kind, std::string name, std::string_view text, OptionMap metadata) {
    return make_voice_artifact(kind, std::move(name), bytes_from_string(text), std::move(metadata));
}

}  // namespace engine::runtime
