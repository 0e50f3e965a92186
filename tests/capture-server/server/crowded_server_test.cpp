// The server at its connection cap under crowds of local sockets that reconnect whenever they
// are put out: requests sent whole are all answered, and so is a request whose body follows its
// head, while the strangers' sockets give way.

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "capture-server/src/server/server.h"
#include "tests/capture-server/support/loopback_client.h"
#include "tests/support/socket_crowd.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using test_support::SocketCrowd;
using testing::LoopbackSocket;
using testing::parse_reply;
using testing::round_trip;

const std::string kToken(64, 'c');

class CrowdedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<Server>(
        kToken,
        [](const HTTPRequest& request) {
          HTTPResponse response;
          response.json = JsonObject{{"path", request.path}, {"body", static_cast<std::int64_t>(request.body.size())}};
          return response;
        },
        make_serial_queue("test.server"), make_concurrent_queue("test.work"));
    auto started = server_->start();
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started));
    port_ = std::get<std::uint16_t>(started);
  }

  // Lets the crowd take hold: the server at its cap, the crowd reconnecting.
  void crowd_takes_hold(const SocketCrowd& crowd, int members) {
    ASSERT_TRUE(crowd.wait_for_holding(members * 9 / 10));
    for (int k = 0; k < 400 && server_->open_connections() < ServerLimits{}.max_connections; ++k) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(crowd.wait_for_openings(members + 1));
  }

  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(CrowdedServerTest, RequestsSentWholeAreAllAnsweredAmidSilentSocketsThatReconnect) {
  constexpr int kSilent = 1500;
  SocketCrowd crowd(port_, std::vector<SocketCrowd::Member>(kSilent), 1s);
  ASSERT_NO_FATAL_FAILURE(crowd_takes_hold(crowd, kSilent));

  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                              "\r\nConnection: close\r\n\r\n";
  int answered = 0;
  constexpr int kRequests = 40;
  for (int k = 0; k < kRequests; ++k) {
    auto reply = round_trip(port_, request);
    EXPECT_EQ(reply.status, 200) << "request " << k;
    if (reply.status == 200) ++answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_LE(server_->open_connections(), ServerLimits{}.max_connections);
}

TEST_F(CrowdedServerTest, ABodyThatFollowsItsHeadIsAwaitedAmidDribblingSockets) {
  constexpr int kDribblers = 300;
  SocketCrowd crowd(port_, std::vector<SocketCrowd::Member>(kDribblers, {"GET /held HTTP/1.1\r\nX-A: ", "a"}), 1500ms);
  ASSERT_NO_FATAL_FAILURE(crowd_takes_hold(crowd, kDribblers));

  const std::string head = "POST /decode HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Length: 5\r\n\r\n";
  const auto post = [&] {
    LoopbackSocket socket(port_);
    if (!socket.send_all(head)) return testing::Reply{};
    std::this_thread::sleep_for(500ms);
    if (!socket.send_all("hello")) return testing::Reply{};
    return parse_reply(socket.read_all());
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<testing::Reply>> posts;
    for (int k = 0; k < 4; ++k) posts.push_back(std::async(std::launch::async, post));
    for (std::size_t k = 0; k < posts.size(); ++k) {
      const testing::Reply reply = posts[k].get();
      EXPECT_EQ(reply.status, 200) << "round " << round << ", post " << k;
      EXPECT_EQ(reply.body, R"({"body":5,"path":"\/decode"})");
    }
  }
}

}  // namespace
}  // namespace qmaudio
