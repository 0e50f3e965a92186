#pragma once

// A crowd of hostile local connections to a server, held from one thread with non-blocking
// sockets for as long as the server lets them: each sends its opening, then one drop per
// interval, forever, and connects again at once whenever the server ends it. An empty opening
// and drop make a socket that connects and sends nothing. Sockets are closed with a reset, which
// also ends the server's side at once, so thousands of connections do not linger in the system.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class SocketCrowd {
public:
    using Clock = std::chrono::steady_clock;

    struct Member {
        std::string opening;
        std::string drop;
    };

    SocketCrowd(int port, std::vector<Member> members, std::chrono::milliseconds drop_interval)
        : port_(port), drop_interval_(drop_interval) {
        for (Member& member : members) holders_.push_back(Holder{std::move(member), -1, false, {}});
        thread_ = std::thread([this] { run(); });
    }
    ~SocketCrowd() {
        stop_ = true;
        thread_.join();
        for (Holder& holder : holders_) {
            if (holder.fd >= 0) abort(holder.fd);
        }
    }
    SocketCrowd(const SocketCrowd&) = delete;
    SocketCrowd& operator=(const SocketCrowd&) = delete;

    // Connections that got their opening through, reconnections included.
    int openings() const { return openings_; }
    // Connections open with their opening through, as last counted.
    int holding() const { return holding_; }

    // Wait (at most the bound) until `count` connections hold on, or have got their opening
    // through since the start; whether they did.
    bool wait_for_holding(int count, std::chrono::seconds bound = std::chrono::seconds(10)) const {
        return wait_for(holding_, count, bound);
    }
    bool wait_for_openings(int count, std::chrono::seconds bound = std::chrono::seconds(10)) const {
        return wait_for(openings_, count, bound);
    }

private:
    struct Holder {
        Member member;
        int fd = -1;
        bool opened = false;
        Clock::time_point next_drop;
    };

    static bool wait_for(const std::atomic<int>& counted, int count, std::chrono::seconds bound) {
        const Clock::time_point begun = Clock::now();
        while (counted < count && Clock::now() - begun < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return counted >= count;
    }

    static void abort(int fd) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }

    void connect(Holder& holder, Clock::time_point now, std::size_t index) {
        holder.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(holder.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        holder.opened = false;
        // Drops spread over the interval.
        holder.next_drop = now + drop_interval_ * static_cast<int>(index % 16) / 16;
    }

    enum class Sent { all, not_yet, failed };
    // The pieces are small: a socket that takes any of them takes all.
    static Sent send(int fd, const std::string& bytes) {
        if (bytes.empty()) return Sent::all;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
            return Sent::all;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN ? Sent::not_yet : Sent::failed;
    }

    static bool gone(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) continue;  // a reply: the server is done with this connection
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
        }
    }

    void run() {
        while (!stop_) {
            const Clock::time_point now = Clock::now();
            int holding = 0;
            for (std::size_t i = 0; i < holders_.size(); ++i) {
                Holder& holder = holders_[i];
                if (holder.fd < 0) connect(holder, now, i);
                Sent sent = Sent::all;
                if (!holder.opened) {
                    sent = send(holder.fd, holder.member.opening);
                    holder.opened = sent == Sent::all;
                    if (holder.opened) ++openings_;
                } else if (now >= holder.next_drop) {
                    sent = send(holder.fd, holder.member.drop);
                    holder.next_drop = now + drop_interval_;
                }
                if (sent == Sent::failed || (holder.opened && gone(holder.fd))) {
                    abort(holder.fd);
                    holder.fd = -1;
                    holder.opened = false;
                    continue;
                }
                if (holder.opened) ++holding;
            }
            holding_ = holding;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    int port_;
    std::chrono::milliseconds drop_interval_;
    std::vector<Holder> holders_;
    std::atomic<bool> stop_{false};
    std::atomic<int> openings_{0};
    std::atomic<int> holding_{0};
    std::thread thread_;
};

// The kinds of crowd both servers are held to, as members that reconnect whenever they are put
// out: silent sockets, one byte, a head dripped a byte every 50 ms, whole heads without the token
// and pipelines of three of them. `head_without_token` is a whole request head of the server's.
struct StrangerCrowd {
    const char* name;
    SocketCrowd::Member member;
    std::chrono::milliseconds drop_interval;
};

inline std::vector<StrangerCrowd> stranger_crowds(const std::string& head_without_token) {
    using std::chrono::milliseconds;
    return {
        {"Silent", {"", ""}, milliseconds(1000)},
        {"OneByte", {"G", ""}, milliseconds(1000)},
        {"DripsEvery50ms", {"GET /drip HTTP/1.1\r\nX-Drip: ", "a"}, milliseconds(50)},
        {"HeadsWithoutToken", {head_without_token, ""}, milliseconds(1000)},
        {"PipelinesWithoutToken", {head_without_token + head_without_token + head_without_token, ""},
         milliseconds(1000)},
    };
}

}  // namespace test_support
