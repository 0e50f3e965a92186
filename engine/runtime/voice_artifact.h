#pragma once

#include "engine/options/option_map.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::runtime {

// The kind of an opaque payload. The engine passes the numbers through without reading them;
// only the range 0 to 8 is accepted from callers.
enum class ArtifactKind : std::int32_t {
    kind0 = 0,
    kind1 = 1,
    kind2 = 2,
    kind3 = 3,
    kind4 = 4,
    kind5 = 5,
    kind6 = 6,
    kind7 = 7,
    kind8 = 8,
};

inline constexpr std::int32_t k_artifact_kind_count = 9;

// A named payload travelling with a request or a result.
struct VoiceArtifact {
    ArtifactKind kind = ArtifactKind::kind0;
    std::string name;
    std::vector<std::byte> bytes;
    OptionMap metadata;
};

// The text's bytes, unchanged.
std::vector<std::byte> bytes_from_string(std::string_view text);
VoiceArtifact make_voice_artifact(ArtifactKind kind, std::string name, std::vector<std::byte> bytes,
                                  OptionMap metadata);
VoiceArtifact make_text_artifact(ArtifactKind kind, std::string name, std::string_view text, OptionMap metadata);

}  // namespace engine::runtime
