#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace engine::assets {

// Where one member's bytes lie in the archive.
struct ZipEntry {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The members of a checkpoint archive by name. Only what PyTorch's save format needs is
// read: every member must be stored uncompressed and without zip64 extensions, and every
// member is checked, used or not. The first member of a name wins.
std::map<std::string, ZipEntry> read_stored_zip_directory(std::span<const std::uint8_t> bytes);

}  // namespace engine::assets
