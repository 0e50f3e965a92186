#pragma once

#include <filesystem>
#include <vector>

#include "engine/assets/gguf_container_format.h"

namespace engine::assets {

// A file the caller asks to embed: read from `source`, stored under `destination`, a
// relative path inside the container.
struct GgufEmbeddedFileInput {
    std::filesystem::path source;
    std::filesystem::path destination;
};

// The side files a container embeds, with their bytes: first the files found below the
// (canonical) model root in ascending path order, then the listed files in the caller's
// order. Discovery leaves out weight files (".gguf", ".safetensors", ".bin", ".pt",
// ".pth"), the output and its temporary file, files above 64 MiB, listed destinations,
// and every dot-file and dot-directory (".git", ".cache", and anything else hidden that
// may hold credentials); links to directories are not followed. Each embedded file is
// logged. Throws when nothing is found, with the hint on --root, --sidecar and
// --no-sidecars.
std::vector<GgufEmbeddedFile> collect_gguf_sidecars(const std::filesystem::path& root,
                                                    const std::filesystem::path& output,
                                                    const std::vector<GgufEmbeddedFileInput>& listed);

}  // namespace engine::assets
