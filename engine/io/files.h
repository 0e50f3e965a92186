#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::io {

// True when the path, after following symbolic links, is a directory; never throws.
bool is_existing_directory(const std::filesystem::path& path) noexcept;
// True when the path, after following symbolic links, is a regular file; never throws.
bool is_existing_file(const std::filesystem::path& path) noexcept;

// The weakly canonical path of an existing directory (or file); throws
// "missing <what> directory: <path>" (or "... file: <path>") otherwise.
std::filesystem::path require_directory(const std::filesystem::path& path, std::string_view what);
std::filesystem::path require_file(const std::filesystem::path& path, std::string_view what);

// The first root/name, in the order given, that is a regular file or a directory.
std::optional<std::filesystem::path> find_first_existing(const std::filesystem::path& root,
                                                         const std::vector<std::string>& names);
// Every root/name that is a regular file or a directory, in the order given.
std::vector<std::filesystem::path> collect_existing(const std::filesystem::path& root,
                                                    const std::vector<std::string>& names);

// The whole file, byte for byte.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace engine::io
