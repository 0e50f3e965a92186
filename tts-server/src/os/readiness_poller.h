#pragma once

// Waits on many sockets at once for bytes (or an end) to read, from one thread. The system's
// own facility where it has one that scales with the ready sockets, not the watched ones; the
// portable form (poll) everywhere else.

#include <chrono>
#include <memory>
#include <vector>

namespace qmtts {

class ReadinessPoller {
public:
    virtual ~ReadinessPoller() = default;

    // Starts watching fd for reading; false when the system refuses (no room).
    virtual bool watch(int fd) = 0;
    // Stops watching fd; called before it is closed.
    virtual void forget(int fd) = 0;
    // Waits at most `timeout` and puts in `ready` the watched descriptors that have bytes to
    // read, an end or an error (each once); false when waiting itself failed.
    virtual bool wait(std::chrono::milliseconds timeout, std::vector<int>& ready) = 0;
};

// The best this system offers; nothing when it cannot open one (no descriptor left).
std::unique_ptr<ReadinessPoller> open_readiness_poller();
// The portable form, on any system.
std::unique_ptr<ReadinessPoller> open_portable_readiness_poller();

}  // namespace qmtts
