/*
 * Formats a system version and tests it against a minimum, leaving the patch number out of the
 * test.
 */
#include "capture-server/src/os/host_info.h"

namespace qmaudio {

std::string OSVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// 14.2 passes for 13.5, since a larger major settles it whatever the minor.
bool OSVersion::at_least(int want_major, int want_minor) const {
  return major > want_major || (major == want_major && minor >= want_minor);
}

}  // namespace qmaudio
