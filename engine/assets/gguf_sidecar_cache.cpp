#include "engine/assets/gguf_sidecar_cache.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/io/files.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_cache_folder = "vocalith-gguf";

// FNV-1a: stable across runs and builds, unlike std::hash.
std::uint64_t string_hash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string lower_hex(std::uint64_t value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, 16);
    return std::string(buffer, result.ptr);
}

// Path, size and modification time: the folder changes whenever the file is replaced or
// touched, and stays the same between runs otherwise.
std::string version_key(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot stat GGUF file: " + path.native());
    }
    const std::int64_t modified_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return path.native() + ":" + std::to_string(info.st_size) + ":" + std::to_string(modified_ns);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool close() {
        const bool ok = fd_ < 0 || ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

bool has_contents(const fs::path& target, const std::string& contents) {
    std::error_code error;
    // Not following links: a link is replaced, never written through.
    if (!fs::is_regular_file(fs::symlink_status(target, error)) || error) {
        return false;
    }
    const std::uintmax_t size = fs::file_size(target, error);
    if (error || size != contents.size()) {
        return false;
    }
    try {
        return io::read_text_file(target) == contents;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// A fresh file next to the target, never an existing one and never through a link.
std::pair<FileDescriptor, fs::path> create_temporary_file(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temporary = target.parent_path() / ("." + target.filename().native() + ".tmp-" +
                                                     std::to_string(::getpid()) + "-" + std::to_string(counter++));
        FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() >= 0) {
            return {std::move(fd), std::move(temporary)};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    throw std::runtime_error("failed to materialize GGUF sidecar: " + target.native());
}

bool write_all(int fd, const std::string& contents) {
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void write_target(const fs::path& target, const std::string& contents) {
    fs::create_directories(target.parent_path());
    auto [fd, temporary] = create_temporary_file(target);
    if (!write_all(fd.get(), contents) || !fd.close()) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("failed to write GGUF sidecar: " + target.native());
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("failed to materialize GGUF sidecar: " + target.native());
    }
}

}  // namespace

fs::path private_sidecar_cache_root() {
    const uid_t user = ::geteuid();
    fs::path root = fs::temp_directory_path() / ("vocalith-" + std::to_string(user));
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create GGUF sidecar cache directory: " + root.native());
    }
    // The shared temporary directory lets anyone create this name first; accept only a
    // real directory of ours that nobody else can enter.
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user ||
        (info.st_mode & 077) != 0) {
        throw std::runtime_error("GGUF sidecar cache directory is not private: " + root.native());
    }
    return root;
}

fs::path materialize_gguf_sidecars(const fs::path& path) {
    const fs::path gguf = fs::weakly_canonical(path);
    const std::vector<GgufEmbeddedFile> files = read_gguf_embedded_sidecars(gguf, true);
    if (files.empty()) {
        throw std::runtime_error("GGUF does not contain embedded model sidecars: " + gguf.native());
    }
    const fs::path folder = private_sidecar_cache_root() / k_cache_folder / lower_hex(string_hash(version_key(gguf)));
    fs::create_directories(folder);
    for (const GgufEmbeddedFile& file : files) {
        // Names were checked when read: none leaves the folder.
        const fs::path target = folder / file.name;
        if (!has_contents(target, file.contents)) {
            write_target(target, file.contents);
        }
    }
    return folder;
}

}  // namespace engine::assets
