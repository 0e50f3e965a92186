/*
 * Fills a caller's buffer from the kernel's random source, or reports failure.
 */
#include <sys/random.h>

#include <cerrno>

#include "tts-server/src/os/secure_random.h"

namespace qmtts {

bool secure_random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A call may give fewer bytes than asked, so each pass continues behind the filled part.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace qmtts
