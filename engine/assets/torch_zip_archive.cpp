/*
 * Locates the zip end record at the tail of the buffer, follows it to the central directory and
 * turns each entry there into the byte range of its data. An entry is visited twice, once in the
 * directory for its name and sizes and once at its local header, because only the latter tells
 * where the data begins. The integer helpers index without a range test, so each caller first
 * shows that the record fits. Offsets in the result count from the start of the span passed in.
 */
#include "engine/assets/torch_zip_archive.h"

#include <algorithm>
#include <stdexcept>

namespace engine::assets {

namespace {

constexpr std::uint32_t k_end_of_directory_signature = 0x06054b50;
constexpr std::uint32_t k_directory_entry_signature = 0x02014b50;
constexpr std::uint32_t k_local_header_signature = 0x04034b50;
constexpr std::size_t k_end_of_directory_size = 22;
constexpr std::size_t k_directory_entry_size = 46;
constexpr std::size_t k_local_header_size = 30;
// The end record plus the longest comment it can carry.
constexpr std::size_t k_end_record_search = k_end_of_directory_size + 0xFFFF;
constexpr std::uint32_t k_zip64_marker = 0xFFFFFFFF;

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Each byte is widened before its shift; a plain byte would be promoted to int, and shifting one
// of 0x80 or more by 24 would reach the sign bit.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Needs at least k_end_of_directory_size bytes, or the first subtraction wraps. The scan runs
// downwards, so the record nearest the end wins. For 100000 bytes it covers positions 99978 down
// to 34443.
std::size_t find_end_of_directory(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    const std::size_t lowest = size > k_end_record_search ? size - k_end_record_search : 0;
    for (std::size_t at = size - k_end_of_directory_size;; --at) {
        if (u32_at(bytes, at) == k_end_of_directory_signature) {
            return at;
        }
        // Tested before the decrement, since at is unsigned and would wrap below 0 when lowest is
        // 0.
        if (at == lowest) {
            break;
        }
    }
    throw std::runtime_error("torch .bin end-of-central-directory record not found");
}

}  // namespace

std::map<std::string, ZipEntry> read_stored_zip_directory(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    if (size < k_end_of_directory_size) {
        throw std::runtime_error("torch .bin is too small to be a zip archive");
    }
    const std::size_t end_record = find_end_of_directory(bytes);
    const std::uint16_t entry_count = u16_at(bytes, end_record + 10);
    const std::uint32_t directory_offset = u32_at(bytes, end_record + 16);
    if (directory_offset == k_zip64_marker) {
        throw std::runtime_error("torch .bin uses zip64, which is not supported");
    }

    std::map<std::string, ZipEntry> entries;
    std::size_t at = directory_offset;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        // The order matters: at > size keeps the subtraction from wrapping, and the subtraction
        // keeps u32_at inside the buffer.
        if (at > size || size - at < k_directory_entry_size || u32_at(bytes, at) != k_directory_entry_signature) {
            throw std::runtime_error("torch .bin central directory is malformed");
        }
        const std::size_t name_length = u16_at(bytes, at + 28);
        if (size - at - k_directory_entry_size < name_length) {
            throw std::runtime_error("torch .bin central directory entry is truncated");
        }
        std::string name(reinterpret_cast<const char*>(bytes.data() + at + k_directory_entry_size), name_length);
        const std::uint16_t method = u16_at(bytes, at + 10);
        const std::uint32_t compressed_size = u32_at(bytes, at + 20);
        const std::uint32_t uncompressed_size = u32_at(bytes, at + 24);
        const std::size_t extra_length = u16_at(bytes, at + 30);
        const std::size_t comment_length = u16_at(bytes, at + 32);
        const std::uint32_t local_offset = u32_at(bytes, at + 42);
        if (local_offset == k_zip64_marker || compressed_size != uncompressed_size) {
            throw std::runtime_error("torch .bin entry is compressed or zip64, which is not supported: " + name);
        }
        if (method != 0) {
            throw std::runtime_error("torch .bin entry is not stored uncompressed: " + name);
        }
        if (local_offset > size || size - local_offset < k_local_header_size ||
            u32_at(bytes, local_offset) != k_local_header_signature) {
            throw std::runtime_error("torch .bin local header is malformed: " + name);
        }
        // The name and extra lengths are taken from the local header because its extra field may
        // differ from the directory's. A header at 0 with a 10-byte name and 24 extra bytes puts
        // the data at 64. The sum is 64-bit so that an offset near 4 GiB cannot wrap.
        const std::uint64_t data_offset = std::uint64_t{local_offset} + k_local_header_size +
                                          u16_at(bytes, local_offset + 26) + u16_at(bytes, local_offset + 28);
        if (data_offset > size || size - data_offset < compressed_size) {
            throw std::runtime_error("torch .bin entry data is out of bounds: " + name);
        }
        entries.emplace(std::move(name), ZipEntry{data_offset, compressed_size});
        // These lengths may carry at past the end; the test that opens the next round catches
        // that.
        at += k_directory_entry_size + name_length + extra_length + comment_length;
    }
    return entries;
}

}  // namespace engine::assets
