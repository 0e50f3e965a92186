#pragma once
// Everything a descriptor yields until its end (or an error), for the outputs of child processes
// and the desktop side of finished connections. Closes the descriptor.
#include <unistd.h>

#include <string>

namespace browser_helper_test {

inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return out;
}

}  // namespace browser_helper_test
