#include "tts-server/src/paths/held_root.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "tts-server/src/paths/path_containment.h"

namespace qmtts {
namespace {

// A folder is only walked through, created in and renamed in: it needs no read permission
// where the system can open it for that alone.
#if defined(O_PATH)
constexpr int k_folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The folder at the relative path below the root (the root itself for an empty path), each
// component opened without following a link. The identities of the folders passed through
// below the root go to walked, in order, when asked for.
FileDescriptor open_folder(int root, std::string_view relative, std::vector<FileIdentity>* walked = nullptr) {
    FileDescriptor folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    while (folder.valid() && !relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string name(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), k_folder_flags));
        if (walked == nullptr || !folder.valid()) continue;
        const std::optional<FileIdentity> identity = identity_of(folder.get());
        if (!identity) return FileDescriptor(-1);
        walked->push_back(*identity);
    }
    return folder;
}

// Splits "a/b/c" into "a/b" and "c"; a bare name has the empty folder path.
std::pair<std::string_view, std::string> split_last(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), std::string(relative)};
    return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

// The part of a canonical path below the root: empty for the root itself.
std::string_view below(const std::string& root, const std::string& canonical) {
    return canonical.size() > root.size() ? std::string_view(canonical).substr(root.size() + 1) : std::string_view();
}

}  // namespace

bool HeldFile::unchanged() const {
    const std::optional<HeldFile> now = as_now();
    return now && now->identity_ == identity_ && now->folders_ == folders_;
}

std::optional<HeldFile> HeldFile::as_now() const {
    const auto [folder_path, name] = split_last(relative_);
    std::vector<FileIdentity> folders;
    const FileDescriptor folder = open_folder(root_->get(), folder_path, &folders);
    if (!folder.valid()) return std::nullopt;
    const std::optional<FileIdentity> entry = entry_identity(folder.get(), name);
    if (!entry || !entry->same_file(identity_)) return std::nullopt;
    const std::optional<FileIdentity> opened = fd_->valid() ? identity_of(fd_->get()) : entry;
    if (!opened || *opened != *entry) return std::nullopt;
    HeldFile held = *this;
    held.identity_ = *entry;
    held.folders_ = std::move(folders);
    return held;
}

HeldRoot::HeldRoot(std::string canonical_root)
    : path_(std::move(canonical_root)),
      fd_(std::make_shared<const FileDescriptor>(::open(path_.c_str(), k_folder_flags))) {}

std::optional<HeldFile> HeldRoot::existing(std::string_view path) const {
    std::optional<std::string> canonical = contained_existing(path_, path);
    if (!canonical || !fd_->valid()) return std::nullopt;
    const std::string_view relative = below(path_, *canonical);
    const auto [folder_path, name] = split_last(relative);
    std::vector<FileIdentity> folders;
    const FileDescriptor folder = open_folder(fd_->get(), folder_path, &folders);
    if (!folder.valid()) return std::nullopt;
    // Opening without blocking keeps a FIFO or a device planted under the root from stalling
    // the server; whoever reads the file checks what kind it is.
    FileDescriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    // A link or a gap where the canonical path had a file: something changed since it was
    // resolved. Any other refusal (no permission, a socket) leaves the entry held unopened.
    if (!file.valid() && (errno == ELOOP || errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    const std::optional<FileIdentity> identity =
        file.valid() ? identity_of(file.get()) : entry_identity(folder.get(), name);
    if (!identity) return std::nullopt;
    HeldFile held;
    held.root_ = fd_;
    held.relative_ = std::string(relative);
    held.path_ = std::move(*canonical);
    held.fd_ = std::make_shared<const FileDescriptor>(std::move(file));
    held.identity_ = *identity;
    held.folders_ = std::move(folders);
    return held;
}

std::optional<HeldOutput> HeldRoot::output(std::string_view path) const {
    std::optional<std::string> joined = contained_output(path_, path);
    if (!joined || !fd_->valid()) return std::nullopt;
    const auto [folder_path, name] = split_last(below(path_, *joined));
    FileDescriptor folder = open_folder(fd_->get(), folder_path);
    if (!folder.valid()) return std::nullopt;
    HeldOutput held;
    held.path_ = std::move(*joined);
    held.directory_ = std::make_shared<const FileDescriptor>(std::move(folder));
    held.name_ = name;
    return held;
}

}  // namespace qmtts
