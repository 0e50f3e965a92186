#include "engine/io/binary_blob.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/io/files.h"

namespace engine::io {

namespace fs = std::filesystem;

BinaryBlob::BinaryBlob(std::vector<std::byte> bytes) : owned_(std::move(bytes)) {}

BinaryBlob::BinaryBlob(const std::byte* mapping, std::size_t size, int file)
    : mapped_(mapping), mapped_size_(size), file_(file) {}

BinaryBlob::~BinaryBlob() {
    reset();
}

BinaryBlob::BinaryBlob(BinaryBlob&& other) noexcept
    : owned_(std::move(other.owned_)), mapped_(other.mapped_), mapped_size_(other.mapped_size_), file_(other.file_) {
    other.owned_.clear();
    other.mapped_ = nullptr;
    other.mapped_size_ = 0;
    other.file_ = -1;
}

BinaryBlob& BinaryBlob::operator=(BinaryBlob&& other) noexcept {
    if (this != &other) {
        reset();
        owned_ = std::move(other.owned_);
        other.owned_.clear();
        mapped_ = other.mapped_;
        mapped_size_ = other.mapped_size_;
        file_ = other.file_;
        other.mapped_ = nullptr;
        other.mapped_size_ = 0;
        other.file_ = -1;
    }
    return *this;
}

void BinaryBlob::reset() noexcept {
    if (mapped_ != nullptr) {
        ::munmap(const_cast<std::byte*>(mapped_), mapped_size_);
        mapped_ = nullptr;
        mapped_size_ = 0;
    }
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
    owned_.clear();
    owned_.shrink_to_fit();
}

bool BinaryBlob::read_range(std::size_t offset, void* destination, std::size_t length) const noexcept {
    if (file_ < 0 || mapped_ == nullptr || offset > mapped_size_ || length > mapped_size_ - offset) {
        return false;
    }
    auto* out = static_cast<std::byte*>(destination);
    while (length > 0) {
        const ssize_t got = ::pread(file_, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        offset += static_cast<std::size_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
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
    const std::size_t start = offset / page * page;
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
    const std::uintptr_t start = first / page * page;
    ::madvise(reinterpret_cast<void*>(start), first + length - start, MADV_POPULATE_READ);
#else
    (void)data;
    (void)length;
#endif
}

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Empty blob when the file is empty, a mapped blob on success, nothing when any step fails.
std::optional<BinaryBlob> map_file(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_size < 0) {
        return std::nullopt;
    }
    if (info.st_size == 0) {
        return BinaryBlob();
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        return std::nullopt;
    }
    return BinaryBlob(static_cast<const std::byte*>(mapping), size, fd.release());
}

std::ifstream open_binary_stream(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to open binary file: " + path.native());
    }
    return in;
}

std::streamoff stream_size(std::ifstream& in, const fs::path& path) {
    // A directory opens as a stream and reports a huge end position; only a regular
    // file has a size worth allocating.
    if (!is_existing_file(path)) {
        throw std::runtime_error("failed to read binary file: " + path.native());
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        throw std::runtime_error("failed to read binary file: " + path.native());
    }
    return size;
}

void read_exactly(std::ifstream& in, void* destination, std::size_t size, const fs::path& path) {
    if (size == 0) {
        return;
    }
    in.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in.gcount()) != size) {
        throw std::runtime_error("failed to read binary file: " + path.native());
    }
}

template <typename T>
std::vector<T> read_element_file(const fs::path& path) {
    std::ifstream in = open_binary_stream(path);
    const auto size = static_cast<std::size_t>(stream_size(in, path));
    if (size % sizeof(T) != 0) {
        throw std::runtime_error("binary file has invalid size for requested element type: " + path.native());
    }
    std::vector<T> values(size / sizeof(T));
    read_exactly(in, values.data(), size, path);
    return values;
}

}  // namespace

BinaryBlob read_binary_blob(const fs::path& path, bool require_mapping) {
    if (std::optional<BinaryBlob> mapped = map_file(path)) {
        return std::move(*mapped);
    }
    if (require_mapping) {
        throw std::runtime_error("failed to memory-map binary file: " + path.native());
    }
    std::ifstream in = open_binary_stream(path);
    const auto size = static_cast<std::size_t>(stream_size(in, path));
    std::vector<std::byte> bytes(size);
    read_exactly(in, bytes.data(), size, path);
    return BinaryBlob(std::move(bytes));
}

std::vector<std::byte> read_binary_file(const fs::path& path) {
    BinaryBlob blob = read_binary_blob(path, false);
    return std::vector<std::byte>(blob.data(), blob.data() + blob.size());
}

std::vector<float> read_f32_file(const fs::path& path) {
    return read_element_file<float>(path);
}

std::vector<std::int32_t> read_i32_file(const fs::path& path) {
    return read_element_file<std::int32_t>(path);
}

}  // namespace engine::io
