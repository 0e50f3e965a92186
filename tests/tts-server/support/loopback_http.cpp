#include "tests/tts-server/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tts_server_testing {

LoopbackConnection::LoopbackConnection(int port, std::chrono::seconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The limit applies to each send or receive call, not to a whole reply, and a value of 0 would
    // mean waiting without limit.
    const timeval wait{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

LoopbackConnection::~LoopbackConnection() {
    close();
}

void LoopbackConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number lets the destructor follow an explicit close without closing a
    // descriptor since given to something else.
    fd_ = -1;
}

bool LoopbackConnection::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test process. A call may take part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

std::string LoopbackConnection::read_all() {
    std::string raw;
    char buffer[65536];
    while (fd_ >= 0) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the server's close and a negative value an error or the time-out; both end the
        // reading and keep what came before.
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return raw;
}

Reply LoopbackConnection::read_reply() {
    const std::string raw = read_all();
    Reply reply;
    const std::size_t head_end = raw.find("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters, so the three status digits take positions 9 to 11 and at least
    // 12 are needed.
    if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12 || head_end == std::string::npos) return reply;
    reply.status = std::atoi(raw.substr(9, 3).c_str());
    reply.body = raw.substr(head_end + 4);
    return reply;
}

Reply LoopbackConnection::read_framed_reply() {
    // The buffer outlives the call, and it is parsed before any receive, so a second reply that
    // arrived with the first is returned without waiting.
    std::string& raw = unread_;
    char buffer[4096];
    while (fd_ >= 0) {
        const std::size_t head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos && raw.starts_with("HTTP/1.1 ")) {
            const std::size_t field = raw.find("Content-Length: ");
            // A missing field gives npos, which is not below head_end, so the length is 0; the
            // same test ignores a match inside the body.
            const std::size_t length = field < head_end ? std::stoul(raw.substr(field + 16)) : 0;
            if (raw.size() >= head_end + 4 + length) {
                Reply reply{std::atoi(raw.substr(9, 3).c_str()), raw.substr(head_end + 4, length)};
                // With the head ending at 60 and a length of 5, 69 bytes are removed and the rest
                // begins the next reply.
                raw.erase(0, head_end + 4 + length);
                return reply;
            }
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return Reply{};
}

std::string request_text(const std::string& method, const std::string& path,
                         const std::optional<std::string>& authorization, const std::string& body) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (authorization) text += "Authorization: " + *authorization + "\r\n";
    if (method == "POST") {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

Reply exchange(int port, const std::string& raw, std::chrono::seconds timeout) {
    LoopbackConnection connection(port, timeout);
    // A server that refuses a request early (413 for a body over its limit) answers and closes
    // while the body is still being sent: the answer may already be waiting, so read it anyway.
    connection.send_all(raw);
    return connection.read_reply();
}

Reply exchange(int port, const std::string& method, const std::string& path,
               const std::optional<std::string>& authorization, const std::string& body) {
    // The patience spelled out: with two arguments, a temporary string makes std::exchange (found
    // through the string's namespace) the better match wherever <utility> is seen.
    return exchange(port, request_text(method, path, authorization, body), k_reply_patience);
}

}  // namespace tts_server_testing
