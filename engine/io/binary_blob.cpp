/*
 * Gives access to file contents as mapped, copied or digest-checked bytes. An OpenFile holds the
 * descriptor and the stat identity taken at opening, and reading a whole unsealed file starts by
 * comparing that identity with the present one. Once seal() has taken block digests, whole-file
 * reads go through them instead. A BinaryBlob keeps its bytes in one of three ways: a vector it
 * owns, a mapping with the file behind it, or a sealed file alone. read_binary_blob chooses
 * between them and falls back to copy_binary_blob when a file cannot be mapped.
 */
#include "engine/io/binary_blob.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine::io {

namespace fs = std::filesystem;

namespace {

// One integer makes file times comparable with ==; 2 s and 5 ns become 2000000005.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

// The link count is kept beside the times because unchanged() needs it to explain a moved change
// time.
OpenFile::Identity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::size_t>(status.st_size), nanoseconds(status.st_mtim), nanoseconds(status.st_ctim),
            static_cast<std::uint64_t>(status.st_nlink)};
}

// Reads exactly `size` bytes from `offset` on; false on an error or an early end.
bool read_exactly(int descriptor, void* destination, std::size_t size, std::size_t offset) noexcept {
    auto* out = static_cast<std::byte*>(destination);
    while (size > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so several
        // threads can read through one OpenFile. It may return fewer bytes than asked for, hence
        // the loop.
        const ssize_t got = ::pread(descriptor, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before size bytes were read, which counts as a failure just as
        // an error does.
        if (got <= 0) {
            return false;
        }
        out += got;
        offset += static_cast<std::size_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

[[noreturn]] void throw_read_failure(const fs::path& path) {
    throw std::runtime_error("failed to read binary file: " + path.native());
}

// A sealed file is judged by its bytes, which every read of it checks.
void require_unchanged(const OpenFile& file) {
    if (!file.sealed() && !file.unchanged()) {
        throw std::runtime_error("binary file changed since it was opened: " + file.path().native());
    }
}

// The opened file's size, once it is known to be the file that was opened; it must be a
// regular file to have bytes worth reading (a directory reports a meaningless size).
std::size_t checked_size(const OpenFile& file) {
    require_unchanged(file);
    if (!file.regular()) {
        throw_read_failure(file.path());
    }
    return file.size();
}

template <typename T>
std::vector<T> read_element_file(const fs::path& path) {
    const std::shared_ptr<const OpenFile> file = OpenFile::open(path);
    const std::size_t size = checked_size(*file);
    // A file of 10 bytes cannot hold whole 4-byte elements and is refused rather than cut short.
    // The bytes are taken as they are, in the machine's own byte order.
    if (size % sizeof(T) != 0) {
        throw std::runtime_error("binary file has invalid size for requested element type: " + path.native());
    }
    std::vector<T> values(size / sizeof(T));
    if (!read_exactly(file->descriptor(), values.data(), size, 0)) {
        throw_read_failure(path);
    }
    return values;
}

}  // namespace

std::shared_ptr<const OpenFile> OpenFile::open(const fs::path& path) {
    std::shared_ptr<const OpenFile> file = try_open(path);
    if (!file) {
        throw std::runtime_error("failed to open binary file: " + path.native());
    }
    return file;
}

std::shared_ptr<const OpenFile> OpenFile::try_open(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; reads of
    // regular files are not affected. O_CLOEXEC keeps the descriptor out of programs started
    // later.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return nullptr;
    }
    return std::make_shared<const OpenFile>(path, descriptor);
}

// Takes ownership of the descriptor, which the destructor closes. When fstat fails, regular_ and
// identity_ keep their initial values and nothing is thrown.
OpenFile::OpenFile(fs::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {
    struct stat status {};
    if (::fstat(descriptor_, &status) == 0 && status.st_size >= 0) {
        regular_ = S_ISREG(status.st_mode);
        identity_ = identity_of(status);
    }
}

OpenFile::~OpenFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// Asks the descriptor, not the path, so a new file put under the same name does not count as a
// change. A change time that moved while the link count stayed the same does count, as after a
// chmod.
bool OpenFile::unchanged() const noexcept {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0 || status.st_size < 0) return false;
    const Identity now = identity_of(status);
    // Linking or unlinking moves the change time too (another file renamed over this one's
    // name does), and leaves the bytes as they were.
    return now.device == identity_.device && now.inode == identity_.inode && now.size == identity_.size &&
           now.modified_ns == identity_.modified_ns &&
           (now.changed_ns == identity_.changed_ns || now.links != identity_.links);
}

// The mutex lets one thread take the digests while others wait and then find the file sealed. If
// taking them throws, the flag stays unset and a later call can try again.
void OpenFile::seal() const {
    const std::lock_guard<std::mutex> lock(seal_mutex_);
    if (sealed()) return;
    if (!regular_) throw_read_failure(path_);
    digests_ = std::make_shared<const FileBlockDigests>(FileBlockDigests::take(descriptor_, identity_.size, path_));
    // Stored after digests_ and with release order, so a thread whose acquiring load sees the flag
    // also sees the finished digests.
    sealed_.store(true, std::memory_order_release);
}

void OpenFile::read_sealed(std::size_t offset, void* destination, std::size_t length) const {
    if (!sealed()) throw std::logic_error("binary file is not sealed: " + path_.native());
    digests_->read(descriptor_, offset, destination, length, path_);
}

BinaryBlob::BinaryBlob(std::vector<std::byte> bytes) : owned_(std::move(bytes)) {}

BinaryBlob::BinaryBlob(std::shared_ptr<const OpenFile> sealed_file) : file_(std::move(sealed_file)) {
    if (!file_ || !file_->sealed()) throw std::logic_error("a blob without bytes needs a sealed file");
}

// The mapping is asked first because a mapped blob holds a file_ as well.
std::size_t BinaryBlob::size() const noexcept {
    if (mapped_ != nullptr) return mapped_size_;
    if (file_ != nullptr) return file_->size();
    return owned_.size();
}

BlobBytes BinaryBlob::bytes(std::size_t offset, std::size_t length) const {
    // Comparing with size() - offset avoids the overflow that offset + length could have. In a
    // blob of 10 bytes, offset 8 with length 3 fails because 3 > 2, while offset 10 with length 0
    // passes.
    if (offset > size() || length > size() - offset) {
        throw std::out_of_range("binary blob range is out of bounds");
    }
    BlobBytes range;
    range.size_ = length;
    // A checked blob has no bytes in memory to point at, so the range gets its own buffer.
    // Otherwise the range is a view into the blob's bytes and must not be used after they are
    // released.
    if (checked()) {
        range.owned_.reset(new std::byte[length]);
        file_->read_sealed(offset, range.owned_.get(), length);
        return range;
    }
    range.view_ = data() + offset;
    return range;
}

void BinaryBlob::copy_to(std::size_t offset, void* destination, std::size_t length) const {
    if (offset > size() || length > size() - offset) {
        throw std::out_of_range("binary blob range is out of bounds");
    }
    if (checked()) {
        file_->read_sealed(offset, destination, length);
        return;
    }
    // memcpy must not be given a null pointer even for zero bytes, and an empty blob may have no
    // data pointer.
    if (length > 0) std::memcpy(destination, data() + offset, length);
}

BinaryBlob::BinaryBlob(const std::byte* mapping, std::size_t size, std::shared_ptr<const OpenFile> file)
    : mapped_(mapping), mapped_size_(size), file_(std::move(file)) {}

BinaryBlob::~BinaryBlob() {
    reset();
}

BinaryBlob::BinaryBlob(BinaryBlob&& other) noexcept
    : owned_(std::move(other.owned_)),
      mapped_(other.mapped_),
      mapped_size_(other.mapped_size_),
      file_(std::move(other.file_)) {
    // A moved-from vector has unspecified contents, so it is cleared; the mapping pointer is
    // nulled so that only one of the two blobs unmaps it.
    other.owned_.clear();
    other.mapped_ = nullptr;
    other.mapped_size_ = 0;
}

BinaryBlob& BinaryBlob::operator=(BinaryBlob&& other) noexcept {
    if (this != &other) {
        // Releases the old mapping before its pointer is overwritten. On self-assignment this
        // would destroy the very bytes to be kept, hence the test above.
        reset();
        owned_ = std::move(other.owned_);
        other.owned_.clear();
        mapped_ = other.mapped_;
        mapped_size_ = other.mapped_size_;
        file_ = std::move(other.file_);
        other.mapped_ = nullptr;
        other.mapped_size_ = 0;
    }
    return *this;
}

// Leaves an empty blob that can be assigned to or destroyed. Clearing a vector keeps its capacity,
// so shrink_to_fit asks for the memory back as well.
void BinaryBlob::reset() noexcept {
    if (mapped_ != nullptr) {
        ::munmap(const_cast<std::byte*>(mapped_), mapped_size_);
        mapped_ = nullptr;
        mapped_size_ = 0;
    }
    file_.reset();
    owned_.clear();
    owned_.shrink_to_fit();
}

// Reads through the descriptor instead of touching mapped pages; blob and file offsets agree
// because the mapping starts at 0. False covers an unmapped blob, a bad range, a sealed file and a
// failed read, after which the destination may be partly written.
bool BinaryBlob::read_range(std::size_t offset, void* destination, std::size_t length) const noexcept {
    if (!file_ || mapped_ == nullptr || offset > mapped_size_ || length > mapped_size_ - offset || file_->sealed()) {
        return false;
    }
    return read_exactly(file_->descriptor(), destination, length, offset);
}

void BinaryBlob::discard_range(std::size_t offset, std::size_t length) const noexcept {
    if (length == 0 || mapped_ == nullptr || offset >= mapped_size_) {
        return;
    }
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        return;
    }
    const std::size_t page = static_cast<std::size_t>(page_size);
    // madvise needs a page-aligned start, so the range grows outwards to whole pages. With
    // 4096-byte pages and a mapping of 10000 bytes, offset 5000 and length 2000 give 4096 to 8192.
    const std::size_t start = offset / page * page;
    // Clamps a length that runs past the mapping without computing a sum that could overflow.
    const std::size_t requested_end = length > mapped_size_ - offset ? mapped_size_ : offset + length;
    const std::size_t end = std::min(mapped_size_, (requested_end + page - 1) / page * page);
    if (start < end) {
        // posix_madvise's DONTNEED is only a hint that glibc drops; madvise really
        // releases the pages of this private read-only mapping, and a later read maps
        // them again from the file.
        ::madvise(const_cast<std::byte*>(mapped_) + start, end - start, MADV_DONTNEED);
    }
}

void populate_pages(const void* data, std::size_t length) noexcept {
#ifdef MADV_POPULATE_READ
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (length == 0 || data == nullptr || page_size <= 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    // The start moves down to its page and the length grows by the same amount: address 10000 with
    // length 100 becomes 8192 with length 1908. The result of madvise is ignored, since pages left
    // out are loaded on first use anyway.
    const std::uintptr_t start = first / page * page;
    ::madvise(reinterpret_cast<void*>(start), first + length - start, MADV_POPULATE_READ);
#else
    (void)data;
    (void)length;
#endif
}

BinaryBlob read_binary_blob(const fs::path& path, bool require_mapping) {
    // The two branches differ in the error for a file that cannot be opened: a caller that needs a
    // mapping gets the mapping message.
    if (!require_mapping) {
        return read_binary_blob(OpenFile::open(path), false);
    }
    const std::shared_ptr<const OpenFile> file = OpenFile::try_open(path);
    if (!file) {
        throw std::runtime_error("failed to memory-map binary file: " + path.native());
    }
    return read_binary_blob(file, true);
}

BinaryBlob read_binary_blob(const std::shared_ptr<const OpenFile>& file, bool require_mapping) {
    // A mapping would show the file as it is now; the sealed file's reads check its bytes.
    if (file->sealed()) return BinaryBlob(file);
    require_unchanged(*file);
    if (file->regular()) {
        // mmap rejects a length of zero, so an empty file becomes an empty blob, even when a
        // mapping is required.
        if (file->size() == 0) {
            return BinaryBlob();
        }
        void* mapping = ::mmap(nullptr, file->size(), PROT_READ, MAP_PRIVATE, file->descriptor(), 0);
        if (mapping != MAP_FAILED) {
            // The blob shares ownership of the file, which keeps the descriptor open for
            // read_range.
            return BinaryBlob(static_cast<const std::byte*>(mapping), file->size(), file);
        }
    }
    if (require_mapping) {
        throw std::runtime_error("failed to memory-map binary file: " + file->path().native());
    }
    // Reached when mmap failed or the file is not regular; in the second case checked_size throws.
    return copy_binary_blob(*file);
}

BinaryBlob copy_binary_blob(const OpenFile& file) {
    // No identity test is made here, because read_sealed checks the bytes themselves.
    if (file.sealed()) {
        std::vector<std::byte> bytes(file.size());
        file.read_sealed(0, bytes.data(), bytes.size());
        return BinaryBlob(std::move(bytes));
    }
    std::vector<std::byte> bytes(checked_size(file));
    if (!read_exactly(file.descriptor(), bytes.data(), bytes.size(), 0)) {
        throw_read_failure(file.path());
    }
    return BinaryBlob(std::move(bytes));
}

std::vector<std::byte> read_binary_file(const fs::path& path) {
    BinaryBlob blob = read_binary_blob(path, false);
    // data() can be used directly because the file was opened just now and nothing on this path
    // seals it. The copy lets the mapping go when the blob ends.
    return std::vector<std::byte>(blob.data(), blob.data() + blob.size());
}

std::vector<float> read_f32_file(const fs::path& path) {
    return read_element_file<float>(path);
}

std::vector<std::int32_t> read_i32_file(const fs::path& path) {
    return read_element_file<std::int32_t>(path);
}

}  // namespace engine::io
