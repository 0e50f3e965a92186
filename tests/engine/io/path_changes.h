#pragma once

// Ways the name of an opened file comes to lead to other bytes, for tests that what was opened
// is what is read afterwards: each puts a file holding `bytes` where `path` was. The folder of
// `path` must be one of the test's own, used for nothing else.

#include <filesystem>
#include <fstream>
#include <string>

namespace io_test {

struct PathChange {
    const char* name;
    void (*apply)(const std::filesystem::path& path, const std::string& bytes);
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline void rename_over(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path other = path.parent_path() / ("new-" + path.filename().native());
    write_bytes(other, bytes);
    std::filesystem::rename(other, path);
}

inline void swap_folder_for_link(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path folder = path.parent_path();
    const std::filesystem::path elsewhere = folder.native() + "-elsewhere";
    std::filesystem::create_directories(elsewhere);
    write_bytes(elsewhere / path.filename(), bytes);
    std::filesystem::rename(folder, folder.native() + "-moved");
    std::filesystem::create_directory_symlink(elsewhere, folder);
}

inline constexpr PathChange k_path_changes[] = {
    {"another file renamed over it", rename_over},
    {"its folder swapped for a link", swap_folder_for_link},
};

}  // namespace io_test
