/*
 * Writes text straight to the standard descriptors with no buffer in between, carrying on after
 * short or interrupted writes.
 */
#include <cerrno>
#include <unistd.h>

#include "capture-server/src/os/standard_streams.h"

namespace qmaudio {

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    // On other failures the rest of the text is dropped, and the caller is not told.
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}
}  // namespace

void write_standard_output(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_standard_error(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace qmaudio
