#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::io {

// One tensor of a safetensors header; offsets are relative to the data section.
struct SafeTensorInfo {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t data_begin = 0;
    std::uint64_t data_end = 0;
};

struct SafeTensorIndex {
    std::filesystem::path path;
    std::unordered_map<std::string, std::string> metadata;
    std::unordered_map<std::string, SafeTensorInfo> tensors;
    // File offset of the data section: 8 + the header length.
    std::uint64_t data_start = 0;
};

struct SafeTensorWriteEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
};

// Reads the length and the header of a file, never the tensor data.
SafeTensorIndex load_safetensors_index(const std::filesystem::path& path);
// The metadata and tensors of a header text; path and data_start stay empty.
SafeTensorIndex scan_safetensors_header(std::string_view header);

// A whole file image: header length, header (blank-padded to a multiple of 8), data.
std::vector<std::uint8_t> encode_safetensors(const std::vector<SafeTensorWriteEntry>& tensors,
                                             const std::vector<std::pair<std::string, std::string>>& metadata);
// Writes a file without metadata, creating its parent directories.
void write_safetensors_file(const std::filesystem::path& path, const std::vector<SafeTensorWriteEntry>& tensors);

}  // namespace engine::io
