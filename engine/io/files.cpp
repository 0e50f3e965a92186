/*
 * Answers whether paths exist, resolves them to weakly canonical form and reads whole files. The
 * two noexcept checks turn a filesystem error into false, and the require and search functions
 * build on them, so a path whose status cannot be read counts as missing. Paths are resolved only
 * after a check has succeeded, and that step can itself throw.
 */
#include "engine/io/files.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace engine::io {

namespace fs = std::filesystem;

bool is_existing_directory(const fs::path& path) noexcept {
    // With the error_code overload a failure, such as a denied parent directory, comes back as
    // false; the throwing overload would end the program inside a noexcept function.
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_existing_file(const fs::path& path) noexcept {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

fs::path require_directory(const fs::path& path, std::string_view what) {
    if (!is_existing_directory(path)) {
        throw std::runtime_error("missing " + std::string(what) + " directory: " + path.native());
    }
    return fs::weakly_canonical(path);
}

fs::path require_file(const fs::path& path, std::string_view what) {
    if (!is_existing_file(path)) {
        throw std::runtime_error("missing " + std::string(what) + " file: " + path.native());
    }
    return fs::weakly_canonical(path);
}

namespace {

bool is_existing_entry(const fs::path& path) noexcept {
    return is_existing_file(path) || is_existing_directory(path);
}

}  // namespace

std::optional<fs::path> find_first_existing(const fs::path& root, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        fs::path candidate = root / name;
        if (is_existing_entry(candidate)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

std::vector<fs::path> collect_existing(const fs::path& root, const std::vector<std::string>& names) {
    std::vector<fs::path> found;
    for (const std::string& name : names) {
        fs::path candidate = root / name;
        // Names that resolve to the same file each add an entry; duplicates are not removed.
        if (is_existing_entry(candidate)) {
            found.push_back(fs::weakly_canonical(candidate));
        }
    }
    return found;
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to open text file: " + path.native());
    }
    std::string text;
    char chunk[1 << 16];
    // A last chunk that comes up short sets the fail state, so gcount is what saves its bytes:
    // 70000 bytes arrive as 65536 and then 4464.
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // A directory opens fine on Linux and then fails to read: that must not look
    // like an empty file.
    if (in.bad()) {
        throw std::runtime_error("failed to read text file: " + path.native());
    }
    return text;
}

}  // namespace engine::io
