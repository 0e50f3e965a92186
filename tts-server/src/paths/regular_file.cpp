#include "tts-server/src/paths/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmtts {

int open_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_readable_regular_file(const std::string& path) {
    const int fd = open_regular_file(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace qmtts
