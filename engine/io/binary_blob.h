#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/io/file_block_digests.h"

namespace engine::io {

// A file opened once for reading. Blobs map or read it through its descriptor, never through
// its name again, so whatever the path leads to later (another file renamed over it, a folder
// on the way swapped for a link), what is read is the file that was opened. Until it is sealed,
// its identity at opening is kept: a file rewritten in place since then is not the one that was
// opened, and reading it is refused. Once sealed, it is judged by its bytes alone (see seal()).
// The descriptor closes with the last share.
class OpenFile {
public:
    // Read-only and without blocking, so a FIFO or device at the path cannot stall the caller
    // (reading one fails later). Throws "failed to open binary file: <path>".
    static std::shared_ptr<const OpenFile> open(const std::filesystem::path& path);
    // The same, with nothing when the path cannot be opened.
    static std::shared_ptr<const OpenFile> try_open(const std::filesystem::path& path);
    // Adopts an open descriptor, which it closes, and takes the file's state now as its state
    // at opening.
    OpenFile(std::filesystem::path path, int descriptor);

    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor() const noexcept { return descriptor_; }
    // As given when opened; only for messages.
    const std::filesystem::path& path() const noexcept { return path_; }
    bool regular() const noexcept { return regular_; }
    // At opening.
    std::size_t size() const noexcept { return identity_.size; }
    // The same file (device and inode) with the same size, modification time and change time as
    // at opening: the same bytes, short of a rewrite within one tick of the file system's clock.
    // A writer can set the modification time back, never the change time. Linking and unlinking
    // move the change time as well, so once the file's link count differs from its count at
    // opening (a file renamed over its name) the change time is no longer compared.
    bool unchanged() const noexcept;

    // Takes the digests of the file's bytes as they are now, up to its size at opening. From
    // then on only bytes count: every read of the file is checked against the digests, a change
    // of its metadata alone (times, links, mode, name) no longer refuses it, and a change of
    // bytes refuses exactly the reads that touch them (FileBytesChanged). Once only: a sealed
    // file stays as it was sealed. Safe from several threads. Throws "failed to read binary
    // file: <path>" when the file cannot be read whole.
    void seal() const;
    bool sealed() const noexcept { return sealed_.load(std::memory_order_acquire); }
    // [offset, offset + length) of a sealed file, every block it touches checked
    // (FileBlockDigests::read). Throws std::logic_error for a file not sealed.
    void read_sealed(std::size_t offset, void* destination, std::size_t length) const;

    // What fstat told at opening.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::size_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        std::uint64_t links = 0;
    };

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    bool regular_ = false;
    Identity identity_;
    mutable std::mutex seal_mutex_;
    // Set once, before sealed_.
    mutable std::shared_ptr<const FileBlockDigests> digests_;
    mutable std::atomic<bool> sealed_{false};
};

// A range of a blob's bytes: a view of the blob's own memory, or a private copy of them.
class BlobBytes {
public:
    const std::uint8_t* data() const noexcept {
        return reinterpret_cast<const std::uint8_t*>(owned_ ? owned_.get() : view_);
    }
    std::size_t size() const noexcept { return size_; }

private:
    friend class BinaryBlob;
    const std::byte* view_ = nullptr;
    std::size_t size_ = 0;
    // Not zeroed first: the read overwrites every byte.
    std::unique_ptr<std::byte[]> owned_;
};

// The bytes of one whole file, memory-mapped read-only or read into memory. Model files
// are mapped so that opening them copies nothing, and discard_range lets the system drop
// pages whose tensors have been uploaded. A blob of a sealed file is checked: its bytes are
// read through bytes(), never through data(), as a mapping shows whatever the file holds now.
class BinaryBlob {
public:
    BinaryBlob() = default;
    explicit BinaryBlob(std::vector<std::byte> bytes);
    // Adopts a read-only mapping of `size` bytes, which the blob unmaps, and a share of the
    // file it maps (or none), kept for read_range.
    BinaryBlob(const std::byte* mapping, std::size_t size, std::shared_ptr<const OpenFile> file = nullptr);
    // A blob of a sealed file that holds nothing itself: its bytes come from bytes() alone,
    // and data() is null.
    explicit BinaryBlob(std::shared_ptr<const OpenFile> sealed_file);
    ~BinaryBlob();
    BinaryBlob(BinaryBlob&& other) noexcept;
    BinaryBlob& operator=(BinaryBlob&& other) noexcept;
    BinaryBlob(const BinaryBlob&) = delete;
    BinaryBlob& operator=(const BinaryBlob&) = delete;

    void reset() noexcept;

    const std::byte* data() const noexcept { return mapped_ != nullptr ? mapped_ : owned_.data(); }
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // Its file is sealed: read it only through bytes().
    bool checked() const noexcept { return file_ != nullptr && file_->sealed(); }
    // [offset, offset + length): a view of the blob's memory, or for a checked blob a private
    // copy read from the file with every block it touches checked (throws FileBytesChanged).
    // Throws std::out_of_range for a range outside the blob.
    BlobBytes bytes(std::size_t offset, std::size_t length) const;
    // The same range copied into `destination`: for a checked blob read there straight from
    // the file, each block checked (throws FileBytesChanged, with `destination` then in an
    // unspecified state).
    void copy_to(std::size_t offset, void* destination, std::size_t length) const;

    // Tells the system that [offset, offset + length) of a mapped blob will not be read
    // again. Whole pages around the range are released; they stay readable and come back
    // from the file if touched. Does nothing for a blob read into memory; never fails.
    void discard_range(std::size_t offset, std::size_t length) const noexcept;

    // Copies [offset, offset + length) of the file behind a mapped blob into `destination` with
    // plain reads, which map no pages: copying a large range out of the mapping maps every page
    // of it first, and several threads doing that at once serialise on the mapping. False, with
    // `destination` in an unspecified state, when the blob has no file, the range lies outside
    // it or a read fails; the caller then copies from data(). Also false for a checked blob,
    // whose bytes only bytes() gives. Safe from several threads.
    bool read_range(std::size_t offset, void* destination, std::size_t length) const noexcept;

private:
    std::vector<std::byte> owned_;
    const std::byte* mapped_ = nullptr;
    std::size_t mapped_size_ = 0;
    std::shared_ptr<const OpenFile> file_;
};

// Maps in the pages of [data, data + length), any readable memory, with one system call.
// A reader about to copy a large range of a fresh file mapping calls it first: faulting
// the pages in one at a time costs far more, and the faults of several threads on one
// mapping serialise. Only a hint; does nothing where the system lacks it; never fails.
void populate_pages(const void* data, std::size_t length) noexcept;

// Maps the file, or reads it into memory where mapping fails (unless a mapping is required).
BinaryBlob read_binary_blob(const std::filesystem::path& path, bool require_mapping);
// The same for a file opened before, read through its descriptor. A file no longer as it was
// when opened fails with "binary file changed since it was opened: <path>". A sealed file gives
// a checked blob that holds nothing (BinaryBlob(sealed_file)), whatever its metadata says.
BinaryBlob read_binary_blob(const std::shared_ptr<const OpenFile>& file, bool require_mapping);
// An opened file's bytes read into memory, never mapped; the same refusal of a changed file.
// A sealed file's bytes are read with every block checked (FileBytesChanged).
BinaryBlob copy_binary_blob(const OpenFile& file);
std::vector<std::byte> read_binary_file(const std::filesystem::path& path);
// Raw host-order 32-bit values; a size that is not a multiple of 4 is an error.
std::vector<float> read_f32_file(const std::filesystem::path& path);
std::vector<std::int32_t> read_i32_file(const std::filesystem::path& path);

}  // namespace engine::io
