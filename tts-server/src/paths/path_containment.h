#pragma once

// Keeps every file a client names inside the server's root. The checks are textual on
// canonical paths (links, "." and ".." resolved), so /data/rootx is never under /data/root.

#include <optional>
#include <string>
#include <string_view>

namespace qmtts {

// The canonical form of an existing file or directory strictly inside the root (never the
// root itself). Nothing for an empty path, a path holding a NUL, one that does not resolve,
// or one outside the root. A relative path is taken from the current directory.
std::optional<std::string> contained_existing(const std::string& root, std::string_view path);

// Where an output file may be created: the canonical form of its existing parent directory,
// which must be the root or lie under it, joined with its file name. The file itself is not
// resolved and need not exist. Nothing for an empty path, a NUL, or a file name that is
// empty (a trailing "/"), "." or "..".
std::optional<std::string> contained_output(const std::string& root, std::string_view path);

}  // namespace qmtts
