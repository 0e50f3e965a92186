#pragma once
// Facts about the running operating system.

#include <string>

namespace qmaudio {

struct OSVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text() const;  // "major.minor.patch"
  bool at_least(int want_major, int want_minor) const;
};

class IHostInfo {
 public:
  virtual ~IHostInfo() = default;
  virtual OSVersion os_version() const = 0;
};

}  // namespace qmaudio
