#pragma once

// A small HTTP/1.1 client over loopback sockets for the black-box tests: every request asks
// for the connection to close, every socket carries generous send and receive time-outs,
// and the raw connection is at hand for tests that leave mid-request.

#include <chrono>
#include <optional>
#include <string>

namespace tts_server_testing {

struct Reply {
    int status = 0;  // 0 when no well-formed reply came
    std::string body;
};

// Long enough for a synthesis queued behind others on a slow machine.
inline constexpr std::chrono::seconds k_reply_patience{60};

class LoopbackConnection {
public:
    explicit LoopbackConnection(int port, std::chrono::seconds timeout = k_reply_patience);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool send_all(const std::string& bytes);
    // Reads until the server closes (or the time-out) and parses the reply.
    Reply read_reply();
    // Everything the server sends until it closes (or the time-out), unparsed.
    std::string read_all();
    // One reply framed by its Content-Length, leaving the connection open for the next
    // request, and what came after it for the next call; status 0 when the server closes (or
    // the time-out comes) before it is whole.
    Reply read_framed_reply();
    // Closes at once, as a client that gives up.
    void close();

private:
    int fd_ = -1;
    std::string unread_;
};

// The raw request text; authorization is the whole header value, absent for no header.
std::string request_text(const std::string& method, const std::string& path,
                         const std::optional<std::string>& authorization, const std::string& body = "");

Reply exchange(int port, const std::string& raw, std::chrono::seconds timeout = k_reply_patience);
Reply exchange(int port, const std::string& method, const std::string& path,
               const std::optional<std::string>& authorization, const std::string& body = "");

}  // namespace tts_server_testing
