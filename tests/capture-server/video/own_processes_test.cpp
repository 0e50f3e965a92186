/*
 * Tests how OwnProcesses gathers a root process and those belonging to it from a process table,
 * and how it then picks that family's audio objects. The inputs are literal tables, so no running
 * process affects the results.
 */
#include <gtest/gtest.h>

#include "capture-server/src/video/own_processes.h"

namespace qmaudio {
namespace {

using Entries = std::vector<ProcessEntry>;
using Pids = std::set<std::int32_t>;

TEST(OwnProcesses, Family) {
  const struct {
    const char* name;
    std::int32_t root;
    // An entry is a pid, its parent and, if known, the process responsible for it. Entries may
    // come in any order: with 300 under 200 under 101 listed in reverse, 101 joins first, then
    // 200, then 300.
    Entries entries;
    Pids family;
  } cases[] = {
      {"descendants by parent link", 100, {{1, 0, {}}, {100, 1, {}}, {101, 100, {}}, {102, 101, {}}, {7, 1, {}}},
       {100, 101, 102}},
      {"a child listed before its parent joins on a later pass", 100,
       {{300, 200, {}}, {200, 101, {}}, {101, 100, {}}, {100, 1, {}}}, {100, 101, 200, 300}},
      {"a process the family is responsible for joins, and its children after it", 100,
       {{401, 400, {}}, {400, 1, 100}, {100, 1, {}}}, {100, 400, 401}},
      {"without a responsible process only the parent counts", 100, {{400, 1, {}}, {401, 400, {}}}, {100}},
      {"a root missing from the table still has its children", 100, {{101, 100, {}}, {102, 1, 100}, {5, 1, {}}},
       {100, 101, 102}},
      {"an empty table is the root alone", 42, {}, {42}},
      {"duplicate pids do no harm", 100, {{101, 100, {}}, {101, 100, {}}, {102, 101, {}}, {102, 7, {}}},
       {100, 101, 102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OwnProcesses::family(c.root, c.entries), c.family);
  }
}

TEST(OwnProcesses, OwnAudioObjectsOrderedById) {
  // Pid 102 belongs to root 100 through 101, while 200 hangs under 1, so audio object 12 is left
  // out.
  const Entries entries{{101, 100, {}}, {102, 101, {}}, {200, 1, {}}};
  const std::vector<AudioProcessInfo> processes{
      {30, 102, "app.helper", true, false}, {12, 200, "other", true, false}, {20, 101, "app.b", false, false},
      {20, 100, "app.a", true, false},      {5, 100, "app", false, true},
  };
  // The two flags do not matter to the choice: app.b has both false and still appears.
  const std::vector<AudioProcessInfo> own = OwnProcesses::own(100, processes, entries);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const AudioProcessInfo& process : own) got.emplace_back(process.objectID, process.bundleID);
  // Both objects of id 20 stay, in their given order.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{
                     {5, "app"}, {20, "app.b"}, {20, "app.a"}, {30, "app.helper"}}));
}

}  // namespace
}  // namespace qmaudio
