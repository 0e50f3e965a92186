#pragma once
// The server's recorder factory: one recorder per source kind, wired to the system's
// devices, permissions and writers. Each recorder sets up its own queues, readiness rule,
// meters and sinks; nothing is opened here (the registry opens a monitor's recorders once
// it is registered).

#include <cstdint>
#include <optional>

#include "capture-server/src/os/system_services.h"
#include "capture-server/src/video/video_captures.h"

namespace qmaudio {

// `parentPid` owns the windows a screen source leaves out and roots the process family
// whose sound the system source leaves out (the server itself when absent).
VideoCaptures::Make realRecorder(std::optional<std::int32_t> parentPid, const SystemServices& system);

}  // namespace qmaudio
