/*
 * Wraps the socket calls of a connection's life, from accepting through reading and sending to
 * closing. Accepted descriptors start out non-blocking, and receive_now relies on that to return
 * once the arrived input is drained. send_now counts a full send buffer as a failure, so a caller
 * that wants to wait for room has to call set_blocking first.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tts-server/src/os/stream_socket.h"

namespace qmtts {

Accepted accept_connection(int listener) {
    Accepted accepted;
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    accepted.fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    accepted.fd = ::accept(listener, nullptr, nullptr);
    if (accepted.fd >= 0) {
        ::fcntl(accepted.fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(accepted.fd, F_SETFL, ::fcntl(accepted.fd, F_GETFL) | O_NONBLOCK);
    }
#endif
    // errno is read before another call can change it. EMFILE is the limit of this process, ENFILE
    // that of the whole system.
    if (accepted.fd < 0) accepted.out_of_descriptors = errno == EMFILE || errno == ENFILE;
#if defined(SO_NOSIGPIPE)
    if (accepted.fd >= 0) {
        const int one = 1;
        ::setsockopt(accepted.fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    }
#endif
    return accepted;
}

bool set_blocking(int fd, bool blocking) {
    // The present flags are read first so that O_NONBLOCK alone changes.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

Received receive_now(int fd, std::string& into, std::size_t room) {
    std::array<char, 4096> bytes;
    bool got_any = false;
    // With room 5000 the first recv asks for 4096 bytes and, if that is filled, the next for 904.
    // With room 0 nothing is read and the answer is none_yet.
    while (room > 0) {
        const ssize_t got = ::recv(fd, bytes.data(), std::min(room, bytes.size()), 0);
        if (got > 0) {
            into.append(bytes.data(), static_cast<std::size_t>(got));
            room -= static_cast<std::size_t>(got);
            got_any = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Reached when the peer has closed its side (got is 0) or on a hard error, even if this
        // call has already appended bytes to into.
        return Received::ended;
    }
    return got_any ? Received::some : Received::none_yet;
}

bool send_now(int fd, const std::string& bytes) {
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, flags);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void end_sending(int fd) {
    ::shutdown(fd, SHUT_WR);
}

void close_socket(int fd, bool abortive) {
    if (abortive) {
        // Lingering for zero seconds makes close drop unsent data and reset the connection.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
}

}  // namespace qmtts
