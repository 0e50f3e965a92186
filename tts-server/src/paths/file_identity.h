#pragma once

// What tells one version of a file from another: the file itself (device and inode) and
// its size, modification and status-change times. The status-change time moves on every
// write, rename, link or time change and cannot be set back, so a file replaced or
// rewritten and then made to look as before still differs.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qmtts {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    static FileIdentity of(const struct stat& status);
    // The same file, whatever has happened to its contents.
    bool same_file(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, unchanged.
    bool operator==(const FileIdentity&) const = default;
};

// Of an open file; nothing when the system does not say.
std::optional<FileIdentity> identity_of(int fd);
// Of the entry name in the folder, never through a link (a link is itself the entry).
std::optional<FileIdentity> entry_identity(int directory, const std::string& name);

}  // namespace qmtts
