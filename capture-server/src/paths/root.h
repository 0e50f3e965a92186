#pragma once
// The working root that every client-given file or directory must lie inside.

#include <optional>
#include <string>
#include <string_view>

namespace qmaudio {

class Root {
 public:
  // The root's real path; when it cannot be resolved (removed, say), its lexically
  // normalised form. Built again per check, so a replaced root is resolved anew.
  explicit Root(const std::string& location);

  // The real path to use for a client's absolute path, or nothing when it is not
  // acceptable: not absolute, holding a NUL, naming no entry of a directory, with a
  // parent that does not resolve to the root or below it, or naming an existing
  // symbolic link. The last component need not exist.
  std::optional<std::string> contains(std::string_view path) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qmaudio
