#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/assets/gguf_sidecar_cache.h"

namespace engine::assets {

// Where a model's files are found and which GGUF file to load, if any. When the directory is
// the unpacked folder of a GGUF's embedded files, the lease keeps it from being pruned; whoever
// reads the files keeps the lease as long as it may still read them.
struct PreparedModelDirectory {
    std::filesystem::path model_directory;
    std::optional<std::filesystem::path> gguf_file;
    std::shared_ptr<const SidecarFolderLease> folder_lease;
};

// The regular files of the directory (not recursing) whose extension is ".gguf" in any
// letter case, sorted by path; empty when it is not a directory.
std::vector<std::filesystem::path> directory_gguf_files(const std::filesystem::path& directory);
// directory/model.gguf when it exists, else the directory's only GGUF file, else nothing.
std::optional<std::filesystem::path> find_directory_gguf(const std::filesystem::path& directory);

// Turns a user's model path (a directory or a file) into the directory to read model files
// from and the GGUF file to load. A directory uses default_file_name, or the GGUF that
// find_directory_gguf picks. A GGUF with embedded files yields its unpacked cache folder as
// the model directory; otherwise the directory is the path itself or the file's parent.
// Throws "model path does not exist: <path>".
PreparedModelDirectory prepare_model_directory(const std::filesystem::path& model_path,
                                               std::string_view default_file_name);

}  // namespace engine::assets
