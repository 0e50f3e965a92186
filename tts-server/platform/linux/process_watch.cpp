#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "tts-server/src/os/process_watch.h"

namespace qmtts {

bool wait_for_process_end(pid_t pid) {
    // A process descriptor names this very process even if its id is later reused, and
    // becomes readable the moment the process ends.
    const long descriptor = ::syscall(SYS_pidfd_open, pid, 0);
    if (descriptor < 0) return errno == ESRCH;
    const int fd = static_cast<int>(descriptor);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace qmtts
