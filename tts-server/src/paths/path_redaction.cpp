/*
 * Rewrites the paths in a message, in two separate passes over the text. Where both are used,
 * aliases have to be put back first: redaction would cut an alias such as /proc/self/fd/12 down to
 * "12", which the alias search no longer finds.
 */
#include "tts-server/src/paths/path_redaction.h"

namespace qmtts {
namespace {

bool opens_path(char before) {
    return before == ' ' || before == '\t' || before == '\n' || before == '\'' || before == '"' || before == '(' ||
           before == '[' || before == '=';
}

bool ends_path(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == ')' || c == ']') return true;
    // "/a/b: no" ends at b, while in "/a/b:c", or with the colon last in the text, the colon stays
    // part of the path.
    return (c == ':' || c == ',') && at + 1 < text.size() && text[at + 1] == ' ';
}

bool inside(std::string_view path, const std::string& root) {
    if (path == root) return true;
    // The slash test keeps /data/rootx from passing as below /data/root.
    return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

std::string redact_outside_paths(std::string_view text, const std::string& root) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const bool starts = text[at] == '/' && (at == 0 || opens_path(text[at - 1]));
        if (!starts) {
            shown.push_back(text[at++]);
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !ends_path(text, end)) ++end;
        const std::string_view path = text.substr(at, end - at);
        if (inside(path, root)) {
            shown.append(path);
        } else {
            // Trailing slashes go first, so /tmp/cache/ gives "cache" and not nothing. For slashes
            // alone npos + 1 wraps to 0 and trimmed is empty.
            const std::string_view trimmed = path.substr(0, path.find_last_not_of('/') + 1);
            // "/" alone names nothing of ours.
            shown.append(trimmed.empty() ? path : trimmed.substr(trimmed.rfind('/') + 1));
        }
        at = end;
    }
    return shown;
}

std::string with_aliases_named(std::string text, const std::vector<PathAlias>& aliases) {
    for (const PathAlias& alias : aliases) {
        // An empty alias would match at every position, and the loop below would never end.
        if (alias.alias.empty() || alias.alias == alias.path) continue;
        std::size_t at = 0;
        while ((at = text.find(alias.alias, at)) != std::string::npos) {
            const std::size_t end = at + alias.alias.size();
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                at = end;
                continue;
            }
            text.replace(at, alias.alias.size(), alias.path);
            // Going on after the inserted path keeps one that contains its own alias from being
            // replaced again without end.
            at += alias.path.size();
        }
    }
    return text;
}

}  // namespace qmtts
