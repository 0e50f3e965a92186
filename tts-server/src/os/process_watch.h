#pragma once

// Whether another process still exists, asked of the system.

#include <sys/types.h>

namespace qmtts {

// Blocks until the process has ended and returns true; returns false at once when the
// system offers no way to wait for an unrelated process, so the caller polls instead.
bool wait_for_process_end(pid_t pid);

// False only when the system says no such process exists; a process that belongs to
// another user still counts.
bool process_exists(pid_t pid);

}  // namespace qmtts
