#pragma once
// Which windows a display capture leaves out: the desktop product's own windows whose
// titles the request lists, so that its recording controls stay out of the picture.
// Only the product's own windows go: another application's window with the same title
// stays in.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qmaudio::ScreenExclusions {

struct WindowFacts {
  std::uint32_t id = 0;
  std::int32_t pid = -1;  // the owning application's process, -1 without one
  std::optional<std::string> title;
  bool operator==(const WindowFacts&) const = default;
};

// Nothing without an owner process or without titles; else the owner's windows whose
// title equals one of the titles exactly.
std::set<std::uint32_t> excludedIDs(const std::vector<WindowFacts>& windows, std::optional<std::int32_t> ownerPid,
                                    const std::vector<std::string>& titles);

}  // namespace qmaudio::ScreenExclusions
