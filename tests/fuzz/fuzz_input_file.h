#pragma once
// Readers that take a path see the fuzz input as a file: one file per process (and per name),
// rewritten for every input, removed with its directory at exit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fuzz {

class InputDirectory {
public:
    InputDirectory()
        : root_(std::filesystem::temp_directory_path() / ("quillmarsh-fuzz-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root_);
    }
    ~InputDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    InputDirectory(const InputDirectory&) = delete;
    InputDirectory& operator=(const InputDirectory&) = delete;

    // Writes the bytes as `name` in the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
        const std::filesystem::path path = root_ / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return path;
    }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        return write(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // Where `name` lies in the directory, for a target that writes there itself.
    std::filesystem::path path(const std::string& name) const { return root_ / name; }

private:
    std::filesystem::path root_;
};

// The one directory of this process.
inline const InputDirectory& input_directory() {
    static const InputDirectory directory;
    return directory;
}

}  // namespace fuzz
