/*
 * Counts the processors the scheduler allows this process to use.
 */
#include <sched.h>

#include <algorithm>
#include <thread>

#include "tts-server/src/os/usable_processors.h"

namespace qmtts {

unsigned usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    // hardware_concurrency may answer 0 for unknown, so the floor is 1.
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace qmtts
