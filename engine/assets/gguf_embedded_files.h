#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/gguf_container_format.h"

namespace engine::assets {

// The files embedded in a GGUF container, in stored order, with their names in normal
// form. The byte-array keys (names, offsets, data) are used when offsets and data are both
// present, else the older text form (names, contents) when either of those is; otherwise
// the file has none. Contents are copied only when asked for, but every check (types,
// counts, byte ranges, safe names) runs either way.
std::vector<GgufEmbeddedFile> read_gguf_embedded_sidecars(const std::filesystem::path& path, bool with_contents);

bool gguf_has_embedded_sidecars(const std::filesystem::path& path);
std::vector<std::string> gguf_embedded_sidecar_names(const std::filesystem::path& path);

}  // namespace engine::assets
