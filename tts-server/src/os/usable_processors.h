#pragma once

// How many processors this process may run on: those of its CPU set (taskset, a container's
// cgroup), not every processor of the machine.

namespace qmtts {

// At least 1.
unsigned usable_processors();

}  // namespace qmtts
