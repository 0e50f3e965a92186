#pragma once
// Which processes count as the desktop product's own, so that the system-sound source can
// leave their sound out: the system's process table (pid, parent, and the process the
// system holds responsible, where it says), the family of a root process grown over those
// links, and the audio process objects that belong to the family.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "capture-server/src/capture/process_match.h"

namespace qmaudio {

struct ProcessEntry {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::optional<std::int32_t> responsible;  // absent when unknown or not positive
  bool operator==(const ProcessEntry&) const = default;
};

class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // The system's processes in the kernel's order; empty on any failure.
  virtual std::vector<ProcessEntry> list() const = 0;
};

namespace OwnProcesses {

// The root, its descendants by parent link, and every process whose responsible process
// is in the family, transitively; the root is in even when no entry names it.
std::set<std::int32_t> family(std::int32_t root, const std::vector<ProcessEntry>& entries);

// The audio process objects of the root's family, ordered by object id (stable).
std::vector<AudioProcessInfo> own(std::int32_t parent, const std::vector<AudioProcessInfo>& processes,
                                  const std::vector<ProcessEntry>& entries);

}  // namespace OwnProcesses

}  // namespace qmaudio
