/*
 * Picks the windows that belong to the owner process and carry a listed title.
 */
#include "capture-server/src/video/screen_exclusions.h"

#include <algorithm>

namespace qmaudio::ScreenExclusions {

std::set<std::uint32_t> excludedIDs(const std::vector<WindowFacts>& windows, std::optional<std::int32_t> ownerPid,
                                    const std::vector<std::string>& titles) {
  std::set<std::uint32_t> ids;
  if (!ownerPid || titles.empty()) return ids;
  for (const WindowFacts& window : windows) {
    // A window without a title is passed over even if the list holds an empty string; that string
    // matches only a title that is present and empty.
    if (window.pid != *ownerPid || !window.title) continue;
    if (std::find(titles.begin(), titles.end(), *window.title) != titles.end()) ids.insert(window.id);
  }
  return ids;
}

}  // namespace qmaudio::ScreenExclusions
