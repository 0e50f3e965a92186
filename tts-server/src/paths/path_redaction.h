#pragma once

// Texts the engine gives for a failure may name its own files (the cache it unpacks model
// files into, under the system's temporary folder); a reply shows the client only paths of
// its own, those inside the root.

#include <string>
#include <string_view>
#include <vector>

namespace qmtts {

// The text with every absolute path outside the root cut down to its last component. A path
// begins with "/" at the start of the text or after a blank, a quote, "(", "[" or "=", and
// ends before a blank, a quote, ")", "]", ", " or ": " (paths come last after ": " in the
// engine's texts). The root itself and paths below it stay as they are.
std::string redact_outside_paths(std::string_view text, const std::string& root);

// A name the engine was given in place of a client's path, and that path.
struct PathAlias {
    std::string alias;
    std::string path;
};

// The text with each alias put back as the client's path. An alias is replaced only where no
// digit follows it, so a name ending in a number never eats the start of a longer one
// ("/proc/self/fd/1" in "/proc/self/fd/12").
std::string with_aliases_named(std::string text, const std::vector<PathAlias>& aliases);

}  // namespace qmtts
