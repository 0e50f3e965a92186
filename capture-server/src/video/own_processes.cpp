/*
 * Grows a process family from its root over parent and responsibility links, then keeps the audio
 * processes whose pid is in it.
 */
#include "capture-server/src/video/own_processes.h"

#include <algorithm>
#include <unordered_set>

namespace qmaudio::OwnProcesses {

std::set<std::int32_t> family(std::int32_t root, const std::vector<ProcessEntry>& entries) {
  std::unordered_set<std::int32_t> members{root};
  // Passes until nothing joins: entries listed before their parent join on a later pass.
  for (bool added = true; added;) {
    added = false;
    // With root 10 and entries 30 (parent 20), then 20 (parent 10), the first pass adds 20, the
    // second 30, and the third adds nothing and ends the loop. Skipping members also makes cyclic
    // links harmless.
    for (const ProcessEntry& entry : entries) {
      if (members.count(entry.pid)) continue;
      if (members.count(entry.ppid) || (entry.responsible && members.count(*entry.responsible))) {
        members.insert(entry.pid);
        added = true;
      }
    }
  }
  return {members.begin(), members.end()};
}

std::vector<AudioProcessInfo> own(std::int32_t parent, const std::vector<AudioProcessInfo>& processes,
                                  const std::vector<ProcessEntry>& entries) {
  const std::set<std::int32_t> members = family(parent, entries);
  std::vector<AudioProcessInfo> kept;
  for (const AudioProcessInfo& process : processes)
    if (members.count(process.pid)) kept.push_back(process);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const AudioProcessInfo& a, const AudioProcessInfo& b) { return a.objectID < b.objectID; });
  return kept;
}

}  // namespace qmaudio::OwnProcesses
