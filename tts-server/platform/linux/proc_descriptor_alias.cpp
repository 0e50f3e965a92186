#include <sys/stat.h>

#include "tts-server/src/os/descriptor_alias.h"

namespace qmtts {

std::optional<std::string> descriptor_alias(int fd) {
    if (fd < 0) return std::nullopt;
    std::string alias = "/proc/self/fd/" + std::to_string(fd);
    // Without /proc mounted the name leads nowhere, or somewhere else.
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::stat(alias.c_str(), &named) != 0) return std::nullopt;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return std::nullopt;
    return alias;
}

}  // namespace qmtts
