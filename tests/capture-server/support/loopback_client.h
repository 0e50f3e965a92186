/*
 * Turns request text into a parsed Reply over one new connection per exchange. Strings from
 * get_request or post_request go to round_trip, which connects, sends, reads until the stream ends
 * and hands the bytes to parse_reply. A failed connection or send, or an unparsable answer, shows
 * as status 0. LoopbackSocket can also be used alone, with connected() checked first.
 */
#pragma once
// A blocking HTTP client over raw loopback sockets for the server tests. Every call is
// bounded in time: sockets carry receive and send time-outs.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qmaudio::testing {

class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::uint16_t port, int timeout_ms = 10000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Whole seconds and the remainder in microseconds: 1500 ms gives 1 s and 500000 us.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
      // which would end the test process.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything until the peer closes (or the time-out): the whole response.
  std::string read_all() {
    std::string out;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is a close, negative an error or time-out; either way the bytes received so far are
      // returned.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the peer closed the connection without sending anything.
  bool closed_without_reply() {
    char byte;
    // Only an orderly close gives 0; a time-out or reset gives -1 and a received byte gives 1.
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status code at offset 9.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  // Keeps the last header's CRLF, so every line in head ends alike.
  reply.head = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  return reply;
}

inline Reply round_trip(std::uint16_t port, const std::string& request) {
  LoopbackSocket socket(port);
  if (!socket.connected() || !socket.send_all(request)) return {};
  return parse_reply(socket.read_all());
}

inline std::string get_request(const std::string& path, const std::optional<std::string>& token,
                               const std::string& method = "GET") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // An empty token still sends the header; only nullopt leaves it out.
  if (token) request += "Authorization: Bearer " + *token + "\r\n";
  return request + "\r\n";
}

inline std::string post_request(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace qmaudio::testing
