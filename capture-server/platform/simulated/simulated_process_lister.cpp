/*
 * Builds a process table from the simulated hardware's processes, skipping those without a pid.
 */
#include "capture-server/platform/simulated/simulated_process_lister.h"

#include <algorithm>

namespace qmaudio::platform {

std::vector<ProcessEntry> SimulatedProcessLister::list() const {
  std::vector<ProcessEntry> entries;
  for (const SimulatedProcess& process : hardware_->processes()) {
    if (!process.pid) continue;
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const ProcessEntry& entry) { return entry.pid == *process.pid; });
    // The first process with a pid wins, so its parent is the one kept.
    if (!listed) entries.push_back({*process.pid, process.ppid, std::nullopt});
  }
  return entries;
}

}  // namespace qmaudio::platform
