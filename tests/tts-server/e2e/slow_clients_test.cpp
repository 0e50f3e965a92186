// The shipped speech server while hundreds of local connections hold on as long as it lets
// them: clients without the token that dribble their head one byte at a time and clients with
// the token whose chunked body never ends, each connecting again whenever it is cut off.
// Meanwhile /status answers within two seconds and a short synthesis succeeds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "tests/tts-server/support/demo_model_fixture.h"

namespace tts_server_testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int k_head_dribblers = 200;
constexpr int k_endless_bodies = 70;
// Each sends one more piece at this pace, spread over the interval.
constexpr milliseconds k_drop_interval{1500};
constexpr auto k_status_within = std::chrono::seconds(2);

// One hostile connection: its opening, then one drop per interval, forever.
struct Holder {
    Holder(std::string opening_bytes, std::string drop_bytes)
        : opening(std::move(opening_bytes)), drop(std::move(drop_bytes)) {}

    std::string opening;
    std::string drop;
    int fd = -1;
    bool opened = false;
    Clock::time_point next_drop;
};

// Keeps every holder connected and sending from one thread, with non-blocking sockets, until
// stopped. Counts the connections that got their opening through.
class Siege {
public:
    Siege(int port, std::vector<Holder> holders) : port_(port), holders_(std::move(holders)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Siege() {
        stop_ = true;
        thread_.join();
        for (Holder& holder : holders_) {
            if (holder.fd >= 0) ::close(holder.fd);
        }
    }
    int openings() const { return openings_; }
    int holding() const { return holding_; }

private:
    void connect(Holder& holder, Clock::time_point now, std::size_t index) {
        holder.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(holder.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        holder.opened = false;
        holder.next_drop = now + k_drop_interval * static_cast<int>(index % 16) / 16;
    }

    enum class Sent { all, not_yet, failed };
    // The pieces are small: a socket that takes any of them takes all.
    static Sent send(int fd, const std::string& bytes) {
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
                    sent = send(holder.fd, holder.opening);
                    holder.opened = sent == Sent::all;
                    if (holder.opened) ++openings_;
                } else if (now >= holder.next_drop) {
                    sent = send(holder.fd, holder.drop);
                    holder.next_drop = now + k_drop_interval;
                }
                if (sent == Sent::failed || (holder.opened && gone(holder.fd))) {
                    ::close(holder.fd);
                    holder.fd = -1;
                    holder.opened = false;
                    continue;
                }
                if (holder.opened) ++holding;
            }
            holding_ = holding;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    int port_;
    std::vector<Holder> holders_;
    std::atomic<bool> stop_{false};
    std::atomic<int> openings_{0};
    std::atomic<int> holding_{0};
    std::thread thread_;
};

using SlowClientsTest = DemoModelServerTest;

TEST_F(SlowClientsTest, DribblingAndEndlessClientsLeaveStatusAndSynthesisAnswered) {
    ASSERT_EQ(load_demo().status, 200);

    std::vector<Holder> holders;
    for (int i = 0; i < k_head_dribblers; ++i) holders.emplace_back("GET /status HTTP/1.1\r\nX-A: ", "a");
    const std::string endless = "POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() +
                                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < k_endless_bodies; ++i) holders.emplace_back(endless, "1\r\n \r\n");
    Siege siege(ready_.port, std::move(holders));

    // Let the siege take hold: more connections than the server has workers, every one of
    // them sending.
    const Clock::time_point begun = Clock::now();
    while (siege.holding() < 128 && Clock::now() - begun < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(k_drop_interval);
    ASSERT_GE(siege.holding(), 128);

    // A bound on the wait, so a server that hangs fails the test instead of stalling it.
    patience_ = std::chrono::seconds(10);
    for (int round = 0; round < 3; ++round) {
        const Clock::time_point asked = Clock::now();
        const Reply status = get("/status");
        ASSERT_EQ(status.status, 200) << "round " << round;
        EXPECT_LT(Clock::now() - asked, k_status_within) << "round " << round;
        std::this_thread::sleep_for(milliseconds(500));
    }

    patience_ = std::chrono::minutes(5);
    const Reply spoken = synthesize("Still here.", root() + "/still.wav", 8);
    EXPECT_EQ(spoken.status, 200) << spoken.body;
    EXPECT_TRUE(std::filesystem::exists(root() + "/still.wav"));
    // The siege went on all the while; its clients were cut off and came back.
    EXPECT_GT(siege.openings(), k_head_dribblers + k_endless_bodies);
}

}  // namespace
}  // namespace tts_server_testing
