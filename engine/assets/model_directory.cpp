/*
 * Resolves a model path to a directory plus an optional GGUF file. prepare_model_directory first
 * settles on one candidate file, falling back on find_directory_gguf when a directory lacks the
 * default one, and only then asks whether that candidate is a GGUF and whether it carries embedded
 * files. The lease travels out in the result, since nothing here keeps a share of it.
 */
#include "engine/assets/model_directory.h"

#include <algorithm>
#include <stdexcept>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/assets/gguf_sidecar_cache.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/io/files.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

bool has_gguf_extension(const fs::path& path) {
    return lower_ascii(path.extension().native()) == ".gguf";
}

// The file's own directory, "." for a bare file name.
fs::path parent_directory(const fs::path& file) {
    // parent_path() of a bare "model.gguf" is empty, which names no directory.
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::vector<fs::path> directory_gguf_files(const fs::path& directory) {
    std::vector<fs::path> files;
    if (!io::is_existing_directory(directory)) {
        return files;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (io::is_existing_file(entry.path()) && has_gguf_extension(entry.path())) {
            files.push_back(entry.path());
        }
    }
    // directory_iterator yields entries in an unspecified order; sorting makes the result
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<fs::path> find_directory_gguf(const fs::path& directory) {
    fs::path default_file = directory / "model.gguf";
    if (io::is_existing_file(default_file)) {
        return default_file;
    }
    std::vector<fs::path> files = directory_gguf_files(directory);
    // Two files are ambiguous, so a.gguf beside b.gguf gives nothing, while a lone Model-Q8.GGUF
    // is picked.
    if (files.size() == 1) {
        return std::move(files.front());
    }
    return std::nullopt;
}

PreparedModelDirectory prepare_model_directory(const fs::path& model_path, std::string_view default_file_name) {
    const bool is_directory = io::is_existing_directory(model_path);
    fs::path candidate;
    if (is_directory) {
        candidate = model_path / default_file_name;
        if (!io::is_existing_file(candidate)) {
            if (std::optional<fs::path> found = find_directory_gguf(model_path)) {
                candidate = std::move(*found);
            }
        }
    } else {
        if (!io::is_existing_file(model_path)) {
            throw std::runtime_error("model path does not exist: " + model_path.native());
        }
        candidate = model_path;
    }

    const fs::path plain_directory = fs::weakly_canonical(is_directory ? model_path : parent_directory(model_path));
    // When a directory has neither the default file nor a pick, candidate still names the missing
    // default file, so this existence test is what leads to the result without a GGUF.
    if (io::is_existing_file(candidate) && has_gguf_extension(candidate)) {
        fs::path gguf_file = fs::weakly_canonical(candidate);
        if (gguf_has_embedded_sidecars(candidate)) {
            // gguf_file stays the candidate itself; only the directory switches to the unpacked
            // folder.
            LeasedSidecarFolder unpacked = lease_gguf_sidecars(candidate);
            return PreparedModelDirectory{std::move(unpacked.folder), std::move(gguf_file), std::move(unpacked.lease)};
        }
        return PreparedModelDirectory{plain_directory, std::move(gguf_file), nullptr};
    }
    return PreparedModelDirectory{plain_directory, std::nullopt, nullptr};
}

}  // namespace engine::assets
