/*
 * Confines client paths to one directory. The constructor fixes the root's path; the check
 * resolves only the parent of a given path, compares it with the root, then puts the last
 * component back. Resolving first means that links and ".." in the parent are followed before the
 * comparison.
 */
#include "capture-server/src/paths/root.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace qmaudio {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

Root::Root(const std::string& location) {
  if (auto resolved = real_path(location)) {
    path_ = *resolved;
    return;
  }
  std::string normal = std::filesystem::path(location).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  path_ = normal;
}

std::optional<std::string> Root::contains(std::string_view path) const {
  // A NUL would cut the path short at the system call, naming another file.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;

  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == "/") return std::nullopt;
  auto slash = trimmed.rfind('/');
  std::string_view last = trimmed.substr(slash + 1);
  // The last component never goes through realpath, so "/work/.." would otherwise pass on the
  // strength of its parent "/work".
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::string parent(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));

  auto resolved_parent = real_path(parent);
  if (!resolved_parent) return std::nullopt;
  // The closing slash keeps siblings out: with root "/srv/work", the parent "/srv/work2" does not
  // start with "/srv/work/".
  std::string prefix = path_.ends_with('/') ? path_ : path_ + "/";
  if (*resolved_parent != path_ && !resolved_parent->starts_with(prefix)) return std::nullopt;

  std::string joined = *resolved_parent;
  if (!joined.ends_with('/')) joined += '/';
  joined += last;

  struct stat status {};
  if (::lstat(joined.c_str(), &status) != 0) return joined;
  // lstat reports the link itself, not its target, so a dangling link is refused too.
  if (S_ISLNK(status.st_mode)) return std::nullopt;
  return joined;
}

}  // namespace qmaudio
