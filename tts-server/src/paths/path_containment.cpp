#include "tts-server/src/paths/path_containment.h"

#include <cstdlib>
#include <memory>

namespace qmtts {
namespace {

// The root itself counts only when allow_root; "root/" alone is not below the root.
bool under(const std::string& root, const std::string& path, bool allow_root) {
    if (allow_root && path == root) return true;
    const std::string prefix = root + "/";
    if (prefix.size() >= path.size()) return false;
    return path.starts_with(prefix);
}

std::optional<std::string> canonical(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// A NUL would end the path early at every system call; such a path names nothing.
bool usable(std::string_view path) {
    return !path.empty() && path.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> contained_existing(const std::string& root, std::string_view path) {
    if (!usable(path)) return std::nullopt;
    std::optional<std::string> resolved = canonical(std::string(path));
    if (!resolved || !under(root, *resolved, false)) return std::nullopt;
    return resolved;
}

std::optional<std::string> contained_output(const std::string& root, std::string_view path) {
    if (!usable(path)) return std::nullopt;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // A bare name lies in the current directory; "/name" in the file-system root.
    const std::string_view parent = slash == std::string_view::npos ? std::string_view(".")
                                    : slash == 0                    ? std::string_view("/")
                                                                    : path.substr(0, slash);
    const std::optional<std::string> resolved = canonical(std::string(parent));
    if (!resolved || !under(root, *resolved, true)) return std::nullopt;
    return *resolved + "/" + std::string(name);
}

}  // namespace qmtts
