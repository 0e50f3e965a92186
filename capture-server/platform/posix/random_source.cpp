/*
 * Fills the buffer with random bytes from the kernel, asking again after a short or interrupted
 * read; an empty buffer succeeds at once.
 */
#include <cerrno>
#include <sys/random.h>

#include "capture-server/src/os/random_source.h"

namespace qmaudio {

bool secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace qmaudio
