#pragma once

#include <sys/types.h>

namespace qmtts {

// Watches the desktop product that started the server from a detached thread. When the
// parent is gone, prints "quillmarsh-tts: parent <pid> is gone, exiting" and ends the process
// at once with status 0, running no destructors. Returns false when no thread could be made.
bool watch_parent(pid_t pid);

}  // namespace qmtts
