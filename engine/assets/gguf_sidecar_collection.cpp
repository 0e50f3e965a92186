#include "engine/assets/gguf_sidecar_collection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "engine/assets/tensor_storage_type.h"
#include "engine/debug/logging.h"
#include "engine/io/files.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t k_max_sidecar_bytes = std::uintmax_t{64} << 20;
constexpr std::array<std::string_view, 5> k_weight_extensions{".gguf", ".safetensors", ".bin", ".pt", ".pth"};

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(std::move(message));
}

bool is_hidden(const fs::path& path) {
    return path.filename().native().starts_with('.');
}

bool is_weight_file(const fs::path& path) {
    const std::string extension = lower_ascii(path.extension().native());
    return std::find(k_weight_extensions.begin(), k_weight_extensions.end(), extension) != k_weight_extensions.end();
}

// The normal form of each listed destination, in order, after every check.
std::vector<std::string> checked_destinations(const std::vector<GgufEmbeddedFileInput>& listed) {
    std::vector<std::string> destinations;
    std::unordered_set<std::string> seen;
    for (const GgufEmbeddedFileInput& file : listed) {
        const fs::path normal = file.destination.lexically_normal();
        // "." (also "a/..") names the unpacking folder itself, not a file in it.
        if (normal.empty() || normal.has_root_directory() || *normal.begin() == ".." || normal == ".") {
            fail("invalid embedded sidecar destination: " + file.destination.string());
        }
        if (!io::is_existing_file(file.source)) {
            fail("embedded sidecar source does not exist: " + file.source.string());
        }
        std::string name = normal.generic_string();
        if (!seen.insert(name).second) {
            fail("duplicate embedded sidecar destination: " + name);
        }
        destinations.push_back(std::move(name));
    }
    return destinations;
}

std::vector<fs::path> discover(const fs::path& root, const fs::path& output,
                               const std::unordered_set<std::string>& destinations) {
    std::error_code canonical_error;
    const fs::path canonical_output = fs::weakly_canonical(output, canonical_error);
    const std::array<fs::path, 4> excluded{output, fs::path(output.native() + ".tmp"), canonical_output,
                                           fs::path(canonical_output.native() + ".tmp")};
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // An entry that cannot be classified (a dangling link) is simply not taken.
        std::error_code entry_error;
        if (is_hidden(entry.path())) {
            if (entry.is_directory(entry_error)) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!entry.is_regular_file(entry_error) || is_weight_file(entry.path()) ||
            std::find(excluded.begin(), excluded.end(), entry.path()) != excluded.end()) {
            continue;
        }
        const std::uintmax_t size = entry.file_size(entry_error);
        if (entry_error || size > k_max_sidecar_bytes ||
            destinations.contains(entry.path().lexically_relative(root).generic_string())) {
            continue;
        }
        found.push_back(entry.path());
    }
    if (ec) {
        fail("failed to enumerate model sidecars: " + ec.message());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::vector<GgufEmbeddedFile> collect_gguf_sidecars(const fs::path& root, const fs::path& output,
                                                    const std::vector<GgufEmbeddedFileInput>& listed) {
    const std::vector<std::string> destinations = checked_destinations(listed);
    const std::vector<fs::path> discovered =
        discover(root, output, std::unordered_set<std::string>(destinations.begin(), destinations.end()));

    std::vector<GgufEmbeddedFile> files;
    for (const fs::path& path : discovered) {
        files.push_back({path.lexically_relative(root).generic_string(), io::read_text_file(path)});
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        files.push_back({destinations[i], io::read_text_file(listed[i].source)});
    }
    if (files.empty()) {
        fail("no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars to "
             "explicitly create a tensor-only container");
    }
    // Whatever is embedded travels with the container: say what it is.
    for (const GgufEmbeddedFile& file : files) {
        debug::log_message(debug::LogLevel::info, "gguf",
                           "embedding side file " + file.name + " (" + std::to_string(file.contents.size()) + " bytes)");
    }
    return files;
}

}  // namespace engine::assets
