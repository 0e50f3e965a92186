#include "capture-server/src/files/recording_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qmaudio {

int create_recording_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

CaptureError cannot_create(const std::string& path, int error) {
  return CaptureError{"cannot create " + file_name_of(path) + " (errno " + std::to_string(error) + ")"};
}

}  // namespace qmaudio
