// The shipped speech server while hundreds of local connections hold on as long as it lets
// them, each connecting again whenever it is cut off: clients without the token that dribble
// their head one byte at a time and clients with the token whose chunked body never ends, or
// a crowd of sockets that send nothing. Meanwhile /status answers in time, a short synthesis
// succeeds, a token holder's body that follows its head is awaited, and its idle keep-alive
// connection is kept.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/socket_crowd.h"
#include "tests/tts-server/support/demo_model_fixture.h"

namespace tts_server_testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::SocketCrowd;

constexpr int k_head_dribblers = 200;
constexpr int k_endless_bodies = 70;
// Each sends one more piece at this pace, spread over the interval.
constexpr milliseconds k_drop_interval{1500};
constexpr auto k_status_within = std::chrono::seconds(2);

using SlowClientsTest = DemoModelServerTest;

// Lets a crowd take hold: more connections than the server has workers, every one of them
// sending (or silent) and cut off again and again.
void take_hold(const SocketCrowd& crowd, int members) {
    ASSERT_TRUE(crowd.wait_for_holding(std::min(members, 128)));
    std::this_thread::sleep_for(k_drop_interval);
    ASSERT_TRUE(crowd.wait_for_openings(members + 1));
}

std::vector<SocketCrowd::Member> head_dribblers(int count) {
    return std::vector<SocketCrowd::Member>(count, {"GET /status HTTP/1.1\r\nX-A: ", "a"});
}

TEST_F(SlowClientsTest, DribblingAndEndlessClientsLeaveStatusAndSynthesisAnswered) {
    ASSERT_EQ(load_demo().status, 200);

    std::vector<SocketCrowd::Member> members = head_dribblers(k_head_dribblers);
    const std::string endless = "POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() +
                                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < k_endless_bodies; ++i) members.push_back({endless, "1\r\n \r\n"});
    SocketCrowd crowd(ready_.port, std::move(members), k_drop_interval);
    ASSERT_NO_FATAL_FAILURE(take_hold(crowd, k_head_dribblers + k_endless_bodies));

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
    EXPECT_GT(crowd.openings(), k_head_dribblers + k_endless_bodies);
}

// Strangers without the token give way before a client that has shown it: its request's body
// may follow its head by a second, and its keep-alive connection may idle between requests.
TEST_F(SlowClientsTest, ATokenHoldersBodyAndIdleConnectionOutlastDribblingStrangers) {
    ASSERT_EQ(load_demo().status, 200);
    SocketCrowd crowd(ready_.port, head_dribblers(300), k_drop_interval);
    ASSERT_NO_FATAL_FAILURE(take_hold(crowd, 300));

    const auto late_body = [this](int k) {
        const std::string body = synthesis_body("Late.", root() + "/late" + std::to_string(k) + ".wav", 4);
        LoopbackConnection connection(ready_.port, std::chrono::minutes(5));
        const std::string head = "POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " +
                                 bearer() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        if (!connection.send_all(head)) return Reply{};
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!connection.send_all(body)) return Reply{};
        return connection.read_reply();
    };
    std::vector<std::future<Reply>> late;
    for (int k = 0; k < 4; ++k) late.push_back(std::async(std::launch::async, late_body, k));
    for (std::size_t k = 0; k < late.size(); ++k) {
        const Reply reply = late[k].get();
        EXPECT_EQ(reply.status, 200) << "synthesis " << k << ": " << reply.body;
    }

    const std::string status = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() + "\r\n\r\n";
    for (const auto& [pause, requests] : {std::pair{milliseconds(150), 12}, std::pair{milliseconds(500), 6}}) {
        LoopbackConnection connection(ready_.port, std::chrono::seconds(10));
        for (int k = 0; k < requests; ++k) {
            ASSERT_TRUE(connection.send_all(status)) << pause.count() << " ms apart, request " << k;
            EXPECT_EQ(connection.read_framed_reply().status, 200) << pause.count() << " ms apart, request " << k;
            std::this_thread::sleep_for(pause);
        }
    }
}

// Sockets that connect, send nothing and come back at once whenever they are put out (at the
// latest when their patience ends): /status gets its turn within a second every time.
TEST_F(SlowClientsTest, StatusAnswersWithinASecondAmidSilentSocketsThatReconnect) {
    constexpr int k_silent = 1500;
    SocketCrowd crowd(ready_.port, std::vector<SocketCrowd::Member>(k_silent), k_drop_interval);
    ASSERT_NO_FATAL_FAILURE(take_hold(crowd, k_silent));

    patience_ = std::chrono::seconds(10);
    for (int round = 0; round < 20; ++round) {
        const Clock::time_point asked = Clock::now();
        const Reply status = get("/status");
        EXPECT_EQ(status.status, 200) << "round " << round;
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1)) << "round " << round;
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_GT(crowd.openings(), k_silent);
}

}  // namespace
}  // namespace tts_server_testing
