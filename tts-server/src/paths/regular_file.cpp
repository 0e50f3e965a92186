/*
 * Opens a path for reading and keeps the descriptor only if its own status shows a regular file.
 * The caller owns what it gets and must close it.
 */
#include "tts-server/src/paths/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmtts {

int open_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!is_regular_file(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_regular_file(int fd) {
    struct stat status {};
    return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace qmtts
