/*
 * Turns the status of an open descriptor or of a folder entry into a FileIdentity. Both lookups go
 * through FileIdentity::of, so what they return can be compared field by field.
 */
#include "tts-server/src/paths/file_identity.h"

#include <fcntl.h>

namespace qmtts {
namespace {

// 2 s and 5 ns give 2000000005. The cast comes before the multiplication, so the product is
// computed in 64 bits even where time_t is narrower.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
#if defined(__APPLE__)
    const timespec& modified = status.st_mtimespec;
    const timespec& changed = status.st_ctimespec;
#else
    const timespec& modified = status.st_mtim;
    const timespec& changed = status.st_ctim;
#endif
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(modified), nanoseconds(changed)};
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

std::optional<FileIdentity> entry_identity(int directory, const std::string& name) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

}  // namespace qmtts
