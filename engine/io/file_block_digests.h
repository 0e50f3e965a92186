#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "engine/io/sha256.h"

namespace engine::io {

// Bytes read from a file no longer match the digests taken of them: the file was written since.
// Its own type, so the C interface can tell it from any other failure.
class FileBytesChanged : public std::runtime_error {
public:
    explicit FileBytesChanged(const std::filesystem::path& path);
};

// The SHA-256 of each fixed-size block of a file's first `size` bytes, taken once. A later read
// checks every block it touches, in private memory, before handing any byte on, so what it
// gives is what was hashed, whatever happened to the file meanwhile (its times restored, links
// added or removed, renamed). Blocks are small so that reading a small tensor checks little
// more than itself; the digests cost 32 bytes per block.
class FileBlockDigests {
public:
    static constexpr std::size_t k_block_bytes = 64 * 1024;

    // Reads the file with plain reads, its blocks spread over several threads. Throws "failed to
    // read binary file: <path>" when a read fails or the file ends before `size`.
    static FileBlockDigests take(int descriptor, std::size_t size, const std::filesystem::path& path);

    std::size_t size() const noexcept { return size_; }
    std::size_t block_count() const noexcept { return digests_.size(); }

    // Reads [offset, offset + length) into `destination`, every block it touches checked. Throws
    // FileBytesChanged when a block differs or the file now ends early, "failed to read binary
    // file: <path>" when a read fails, std::out_of_range for a range outside the hashed bytes.
    void read(int descriptor, std::size_t offset, void* destination, std::size_t length,
              const std::filesystem::path& path) const;

private:
    std::size_t size_ = 0;
    std::vector<Sha256::Digest> digests_;
};

}  // namespace engine::io
