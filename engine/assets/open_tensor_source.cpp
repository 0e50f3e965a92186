/*
 * Chooses a tensor reader from the file name alone and hands the path on to it. The overloads
 * funnel into the one taking a path and options, which tests for a shard index first and then
 * looks the last extension up in a table of open functions; the prefix overloads wrap what it
 * returns. find_tensor_file is the companion step that turns a base name without extension into a
 * path this lookup accepts.
 */
#include "engine/assets/open_tensor_source.h"

#include <array>
#include <stdexcept>
#include <string>

#include "engine/assets/gguf_tensor_source.h"
#include "engine/assets/indexed_tensor_source.h"
#include "engine/assets/prefixed_tensor_source.h"
#include "engine/assets/safetensor_source.h"
#include "engine/assets/torch_bin_tensor_source.h"
#include "engine/io/files.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_index_suffix = ".safetensors.index.json";

TensorSourcePtr open_safetensors(const fs::path& path, const TensorSourceOptions& options) {
    return open_safetensor_source(path, options);
}

TensorSourcePtr open_gguf(const fs::path& path, const TensorSourceOptions& options) {
    return open_gguf_tensor_source(path, options);
}

// Checkpoints are read whole into memory at open, so the thread-safe option has nothing to lock.
TensorSourcePtr open_checkpoint(const fs::path& path, const TensorSourceOptions&) {
    return open_torch_bin_tensor_source(path);
}

// One extension, lower case with its dot, and the function that opens it. The open functions share
// one signature so that the table can hold plain pointers to them.
struct FormatRow {
    std::string_view extension;
    TensorSourcePtr (*open)(const fs::path&, const TensorSourceOptions&);
};

constexpr std::array<FormatRow, 6> k_formats{{
    {".pt", open_checkpoint},
    {".pth", open_checkpoint},
    {".bin", open_checkpoint},
    {".ckpt", open_checkpoint},
    {".gguf", open_gguf},
    {".safetensors", open_safetensors},
}};

// Order is preference here: find_tensor_file stops at the first hit, so model.safetensors wins
// over model.gguf. Each entry also needs a row in k_formats, or a file found this way could not be
// opened.
constexpr std::array<std::string_view, 6> k_tensor_file_extensions{".safetensors", ".pt", ".pth",
                                                                  ".bin",         ".ckpt", ".gguf"};

}  // namespace

bool is_indexed_tensor_source_name(const fs::path& path) {
    return lower_ascii(path.filename().native()).ends_with(k_index_suffix);
}

TensorSourcePtr open_tensor_source(const fs::path& path) {
    return open_tensor_source(path, TensorSourceOptions{});
}

TensorSourcePtr open_tensor_source(const fs::path& path, const TensorSourceOptions& options) {
    // This has to come before the extension lookup: the last extension of
    // "model.safetensors.index.json" is ".json", which has no row in k_formats.
    if (is_indexed_tensor_source_name(path)) {
        return open_indexed_tensor_source(path, path.parent_path(), options);
    }
    const std::string file_name = lower_ascii(path.filename().native());
    // The last dot counts, so "model.v2.safetensors" gives ".safetensors". The extension below is
    // a view into file_name, which must outlive the loop.
    const std::size_t dot = file_name.rfind('.');
    if (dot != std::string::npos) {
        const std::string_view extension = std::string_view(file_name).substr(dot);
        for (const FormatRow& format : k_formats) {
            if (format.extension == extension) {
                return format.open(path, options);
            }
        }
    }
    throw std::runtime_error("unsupported tensor source format: " + path.native());
}

TensorSourcePtr open_tensor_source(const fs::path& path, std::string_view prefix) {
    return open_tensor_source(path, prefix, TensorSourceOptions{});
}

TensorSourcePtr open_tensor_source(const fs::path& path, std::string_view prefix, const TensorSourceOptions& options) {
    return make_prefixed_tensor_source(open_tensor_source(path, options), prefix);
}

std::optional<fs::path> find_tensor_file(const fs::path& directory, std::string_view base_name) {
    for (const std::string_view extension : k_tensor_file_extensions) {
        // The extension is appended, not replaced: base name "model.v2" becomes
        // "model.v2.safetensors", where replace_extension would drop ".v2".
        fs::path candidate = directory / (std::string(base_name) + std::string(extension));
        if (io::is_existing_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace engine::assets
