#include "engine/assets/gguf_sidecar_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/io/files.h"

namespace engine::assets {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

class SidecarFolderLease {
public:
    explicit SidecarFolderLease(FileDescriptor lock) : lock_(std::move(lock)) {}

private:
    FileDescriptor lock_;
};

namespace {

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

fs::path lock_path(const fs::path& folder) {
    return fs::path(folder.native() + ".lock");
}

int flock_retrying(int fd, int operation) {
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether the descriptor's file is still the one at the name: a pruner removes the name of
// the lock file it holds, and a lock on a removed file guards nothing.
bool still_named(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

FileDescriptor open_lock_file(const fs::path& lock) {
    return FileDescriptor(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// A shared lock on the folder's lock file, taken before the folder is made or read; it also
// marks the folder's last use.
std::shared_ptr<const SidecarFolderLease> take_lease(const fs::path& folder) {
    const fs::path lock = lock_path(folder);
    // Each retry means a pruner removed the entry meanwhile; it does not take long to lose.
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileDescriptor fd = open_lock_file(lock);
        if (fd.get() < 0 || flock_retrying(fd.get(), LOCK_SH) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot lock GGUF sidecar folder: " + lock.native());
        }
        if (still_named(fd.get(), lock)) {
            ::futimens(fd.get(), nullptr);
            return std::make_shared<const SidecarFolderLease>(std::move(fd));
        }
    }
    throw std::runtime_error("cannot lock GGUF sidecar folder: " + lock.native());
}

// Names the cache itself gives its folders: the hash in lower-case hexadecimal.
bool is_entry_name(std::string_view name) {
    return !name.empty() && name.size() <= 16 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t modified_ns(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Removes the entry when no lease holds it. The name of its lock file goes last: a lease
// taken meanwhile waited on this lock and then finds the name gone, so it takes a fresh one.
void remove_unused_entry(const fs::path& folder) {
    const fs::path lock = lock_path(folder);
    const FileDescriptor fd = open_lock_file(lock);
    if (fd.get() < 0 || flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(fd.get(), lock)) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ::unlink(lock.c_str());
}

}  // namespace

void prune_sidecar_cache(const fs::path& cache_folder, std::size_t kept, std::chrono::seconds max_age) {
    // Last use per entry: its lock file is touched by every lease, its folder by every write.
    std::map<std::string, std::int64_t> last_use;
    std::error_code error;
    for (fs::directory_iterator it(cache_folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().native();
        if (name.ends_with(".lock")) name.resize(name.size() - 5);
        if (!is_entry_name(name)) continue;
        std::int64_t& used = last_use[name];
        used = std::max(used, modified_ns(it->path()));
    }
    std::vector<std::pair<std::int64_t, std::string>> newest_first;
    for (const auto& [name, used] : last_use) newest_first.emplace_back(used, name);
    std::sort(newest_first.begin(), newest_first.end(), std::greater<>());
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t oldest_kept_ns = now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count();
    std::size_t fresh = 0;
    for (const auto& [used, name] : newest_first) {
        if (used >= oldest_kept_ns && fresh < kept) {
            ++fresh;
            continue;
        }
        remove_unused_entry(cache_folder / name);
    }
}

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

LeasedSidecarFolder lease_gguf_sidecars(const fs::path& path) {
    const fs::path gguf = fs::weakly_canonical(path);
    const std::vector<GgufEmbeddedFile> files = read_gguf_embedded_sidecars(gguf, true);
    if (files.empty()) {
        throw std::runtime_error("GGUF does not contain embedded model sidecars: " + gguf.native());
    }
    const fs::path cache = private_sidecar_cache_root() / k_cache_folder;
    fs::create_directories(cache);
    const fs::path folder = cache / lower_hex(string_hash(version_key(gguf)));
    // Leased before the folder is made, so no pruner removes it while it is filled.
    LeasedSidecarFolder leased{folder, take_lease(folder)};
    fs::create_directories(folder);
    for (const GgufEmbeddedFile& file : files) {
        // Names were checked when read: none leaves the folder.
        const fs::path target = folder / file.name;
        if (!has_contents(target, file.contents)) {
            write_target(target, file.contents);
        }
    }
    prune_sidecar_cache(cache, k_kept_sidecar_folders, k_kept_sidecar_folder_age);
    return leased;
}

fs::path materialize_gguf_sidecars(const fs::path& path) {
    return lease_gguf_sidecars(path).folder;
}

}  // namespace engine::assets
