#pragma once

// The root opened once as a directory descriptor, and the client paths checked against it
// held as descriptors too. A checked path is walked down from the root one component at a
// time, never following a link, and what the walk opened is what the server then reads or
// writes: a folder swapped for a link between the check and the use, seconds later, leads
// nowhere. The checks themselves are those of path_containment.h.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tts-server/src/paths/file_descriptor.h"
#include "tts-server/src/paths/file_identity.h"

namespace qmtts {

// An existing file or directory strictly inside the root, open for reading.
class HeldFile {
public:
    // Canonical path, as the client is told.
    const std::string& path() const { return path_; }
    // -1 when the entry is there but cannot be opened for reading (no permission, a socket).
    int descriptor() const { return fd_->get(); }
    // At the time it was held.
    const FileIdentity& identity() const { return identity_; }
    // Whether the root still leads to this very file under its path, and neither the file nor
    // any folder between the root and it has changed since it was held. Whoever opens the path
    // by name reads what a folder on the way, renamed aside and back meanwhile, held instead;
    // such a folder looks as before but for its status-change time. That time also moves when
    // an entry is added to or removed from the folder, which counts as a change too.
    bool unchanged() const;
    // This file held anew as it is now, through the same descriptor: nothing when the root no
    // longer leads to it under its path. Taken just before a use that reads it by name, so
    // the changes unchanged() sees are those made during that use.
    std::optional<HeldFile> as_now() const;

private:
    friend class HeldRoot;
    std::shared_ptr<const FileDescriptor> root_;
    std::string relative_;
    std::string path_;
    std::shared_ptr<const FileDescriptor> fd_;
    FileIdentity identity_;
    std::vector<FileIdentity> folders_;  // below the root down to the file's folder
};

// Where an output file is to be created: its folder inside the root (or the root itself),
// held, and the file name to create in it.
class HeldOutput {
public:
    // Canonical folder joined with the name.
    const std::string& path() const { return path_; }
    int directory() const { return directory_->get(); }
    const std::string& name() const { return name_; }

private:
    friend class HeldRoot;
    std::string path_;
    std::shared_ptr<const FileDescriptor> directory_;
    std::string name_;
};

class HeldRoot {
public:
    // Opens the canonical root; a root that cannot be opened holds no path at all.
    explicit HeldRoot(std::string canonical_root);

    const std::string& path() const { return path_; }
    // As contained_existing, then held; nothing when the walk meets a link or a missing entry.
    std::optional<HeldFile> existing(std::string_view path) const;
    // As contained_output, then its folder held; nothing when the walk meets a link.
    std::optional<HeldOutput> output(std::string_view path) const;

private:
    std::string path_;
    std::shared_ptr<const FileDescriptor> fd_;
};

}  // namespace qmtts
