#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "capture-server/src/server/server.h"
#include "tests/capture-server/support/loopback_client.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using testing::round_trip;
using testing::get_request;
using testing::LoopbackSocket;
using testing::parse_reply;

const std::string kToken(64, 'a');

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    server_ = std::make_shared<Server>(
        kToken,
        [this](const HTTPRequest& request) {
          ++routed_;
          HTTPResponse response;
          if (request.path == "/slow") hold_slow_route();
          response.json = JsonObject{{"path", request.path}, {"body", static_cast<std::int64_t>(request.body.size())}};
          return response;
        },
        make_serial_queue("test.server"), make_concurrent_queue("test.work"), limits);
    auto started = server_->start();
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started));
    port_ = std::get<std::uint16_t>(started);
  }

  void TearDown() override {
    release_slow_routes();
    server_.reset();
  }

  // A /slow request stays in its route until the test lets the slow routes go.
  void hold_slow_route() {
    std::unique_lock lock(slow_mutex_);
    ++slow_entered_;
    slow_changed_.notify_all();
    slow_changed_.wait(lock, [this] { return slow_released_; });
    ++slow_left_;
    slow_changed_.notify_all();
  }

  void release_slow_routes() {
    {
      const std::lock_guard lock(slow_mutex_);
      slow_released_ = true;
    }
    slow_changed_.notify_all();
  }

  // Whether count slow routes have been entered (or left), within a guard of ten seconds.
  bool slow_routes_entered(int count) { return wait_for_slow([&] { return slow_entered_ >= count; }); }
  bool slow_routes_left(int count) { return wait_for_slow([&] { return slow_left_ >= count; }); }

  template <typename Condition>
  bool wait_for_slow(Condition condition) {
    std::unique_lock lock(slow_mutex_);
    return slow_changed_.wait_for(lock, 10s, condition);
  }

  void wait_for_no_connections() {
    for (int k = 0; k < 500 && server_->open_connections() > 0; ++k) std::this_thread::sleep_for(10ms);
  }

  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> routed_{0};
  std::mutex slow_mutex_;
  std::condition_variable slow_changed_;
  bool slow_released_ = false;
  int slow_entered_ = 0;
  int slow_left_ = 0;
};

TEST_F(ServerTest, AuthorisedRequestsAreRouted) {
  start();
  auto reply = round_trip(port_, get_request("/health", kToken));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"body":0,"path":"\/health"})");
  EXPECT_NE(reply.head.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(ServerTest, TokenCheck) {
  start();
  struct Case {
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"Authorization: Bearer " + kToken, 200},
      {"AUTHORIZATION: Bearer " + kToken, 200},
      {"aUtHoRiZaTiOn:   Bearer " + kToken + "  ", 200},  // the parser trims the value
      {"Authorization: bearer " + kToken, 401},
      {"Authorization: Bearer  " + kToken, 401},
      {"Authorization: Bearer " + kToken.substr(1), 401},
      {"Authorization: Bearer " + kToken + "a", 401},
      {"Authorization: Basic " + kToken, 401},
      {"X-Other: 1", 401},
  };
  for (const Case& c : cases) {
    auto reply = round_trip(port_, "GET /health HTTP/1.1\r\n" + c.header + "\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
    }
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefusedBeforeTheTokenCheck) {
  start();
  std::string big_header = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(16385, 'a') + "\r\n\r\n";
  struct Case {
    std::string request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {big_header, 431, R"({"error":"request_header_fields_too_large"})"},
      {"POST /decode HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, R"({"error":"not_implemented"})"},
      {"GET  /health HTTP/1.1\r\n\r\n", 400, R"({"error":"bad_request"})"},
      {"POST /decode HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, R"({"error":"bad_request"})"},
  };
  for (const Case& c : cases) {
    auto reply = round_trip(port_, c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(routed_.load(), 0);
}

TEST_F(ServerTest, OversizedBodyIsDrainedThenRefused) {
  start();
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.send_all("POST /decode HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(100, 'x')));
  // The rest of the declared body is accepted and thrown away before the answer comes.
  ASSERT_TRUE(socket.send_all(std::string(1999900, 'y')));
  auto reply = parse_reply(socket.read_all());
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"payload_too_large"})");
}

TEST_F(ServerTest, BodyTooLargeToDrainIsRefusedAtOnce) {
  start();
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.send_all("POST /decode HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n" + std::string(100, 'x')));
  EXPECT_EQ(parse_reply(socket.read_all()).status, 413);
}

TEST_F(ServerTest, RequestSentOneByteAtATime) {
  start();
  LoopbackSocket socket(port_);
  std::string request = "POST /echo HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: 5\r\n\r\nhello";
  for (char c : request) {
    ASSERT_TRUE(socket.send_all(std::string(1, c)));
    std::this_thread::sleep_for(200us);
  }
  auto reply = parse_reply(socket.read_all());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"body":5,"path":"\/echo"})");
}

TEST_F(ServerTest, OneRequestPerConnection) {
  start();
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.send_all(get_request("/first", kToken) + get_request("/second", kToken)));
  std::string raw = socket.read_all();
  EXPECT_EQ(parse_reply(raw).status, 200);
  EXPECT_EQ(raw.find("second"), std::string::npos);
  EXPECT_EQ(routed_.load(), 1);
}

TEST_F(ServerTest, SlowRoutesDoNotHoldUpQuickOnes) {
  start();
  auto slow1 = std::async(std::launch::async, [&] { return round_trip(port_, get_request("/slow", kToken)); });
  auto slow2 = std::async(std::launch::async, [&] { return round_trip(port_, get_request("/slow", kToken)); });
  // Both slow routes run side by side, and stay in them until the quick one is answered.
  ASSERT_TRUE(slow_routes_entered(2));
  EXPECT_EQ(round_trip(port_, get_request("/quick", kToken)).status, 200);
  release_slow_routes();
  EXPECT_EQ(slow1.get().status, 200);
  EXPECT_EQ(slow2.get().status, 200);
}

TEST_F(ServerTest, SilentClientIsDisconnectedAtTheReadDeadline) {
  ServerLimits limits;
  limits.read_deadline = 200ms;
  start(limits);
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.send_all("GET /health HTTP/1.1\r\n"));
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(socket.closed_without_reply());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
  wait_for_no_connections();
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(ServerTest, ResponseLimitClosesWithoutAReply) {
  ServerLimits limits;
  limits.response_limit = 100ms;
  start(limits);
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.send_all(get_request("/slow", kToken)));
  EXPECT_TRUE(socket.closed_without_reply());
  // The late reply goes nowhere and the server carries on.
  release_slow_routes();
  ASSERT_TRUE(slow_routes_left(1));
  EXPECT_EQ(round_trip(port_, get_request("/health", kToken)).status, 200);
}

TEST_F(ServerTest, AtTheCapTheLongestWaiterGivesWay) {
  ServerLimits limits;
  limits.max_connections = 4;
  start(limits);
  std::vector<std::unique_ptr<LoopbackSocket>> held;
  for (int k = 0; k < 4; ++k) {
    held.push_back(std::make_unique<LoopbackSocket>(port_));
    ASSERT_TRUE(held.back()->send_all("GET /held HTTP/1.1\r\n"));  // never completed
    // Accepted in this order, so the first one has waited longest.
    for (int wait = 0; wait < 1000 && server_->open_connections() < held.size(); ++wait) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->open_connections(), 4u);
  EXPECT_EQ(round_trip(port_, get_request("/health", kToken)).status, 200);
  EXPECT_TRUE(held.front()->closed_without_reply());
  // The others kept their places and may still finish their requests.
  ASSERT_TRUE(held[1]->send_all("Authorization: Bearer " + kToken + "\r\n\r\n"));
  EXPECT_EQ(parse_reply(held[1]->read_all()).status, 200);
}

TEST_F(ServerTest, AtTheCapWithEveryRequestBeingAnsweredNewConnectionsAreClosed) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  auto slow1 = std::async(std::launch::async, [&] { return round_trip(port_, get_request("/slow", kToken)); });
  auto slow2 = std::async(std::launch::async, [&] { return round_trip(port_, get_request("/slow", kToken)); });
  ASSERT_TRUE(slow_routes_entered(2));
  LoopbackSocket excess(port_);
  EXPECT_TRUE(excess.closed_without_reply());
  release_slow_routes();
  EXPECT_EQ(slow1.get().status, 200);
  EXPECT_EQ(slow2.get().status, 200);
  wait_for_no_connections();
  EXPECT_EQ(round_trip(port_, get_request("/health", kToken)).status, 200);
}

// A local process holds far more silent connections than the cap and opens a new one for
// every one the server closes, while another trickles a request one byte a second: the
// desktop product's requests are still answered.
TEST_F(ServerTest, IdleConnectionsCannotLockOutAClientThatSpeaks) {
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread silent([&] {
    std::vector<std::unique_ptr<LoopbackSocket>> sockets;
    for (int k = 0; k < 200; ++k) sockets.push_back(std::make_unique<LoopbackSocket>(port_));
    std::vector<pollfd> fds(sockets.size());
    while (!stop.load()) {
      for (std::size_t k = 0; k < sockets.size(); ++k) fds[k] = {sockets[k]->fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 100) > 0) {
        for (std::size_t k = 0; k < sockets.size(); ++k) {
          if (fds[k].revents == 0) continue;
          // Closed with a reset, which also ends the server's side at once: thousands of
          // connections must not linger in the system after the test.
          const linger abort{1, 0};
          ::setsockopt(sockets[k]->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          sockets[k] = std::make_unique<LoopbackSocket>(port_);
          ++reopened;
        }
      }
      // Paced, so the churn does not use up the system's ports for other tests.
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread trickle([&] {
    const std::string request = "GET /trickled HTTP/1.1\r\nX-Pad: " + std::string(64, 'p');
    auto socket = std::make_unique<LoopbackSocket>(port_);
    for (std::size_t at = 0; !stop.load(); at = (at + 1) % request.size()) {
      if (!socket->send_all(request.substr(at, 1))) socket = std::make_unique<LoopbackSocket>(port_);
      for (int k = 0; k < 10 && !stop.load(); ++k) std::this_thread::sleep_for(100ms);
    }
  });

  for (int k = 0; k < 2000 && server_->open_connections() < 128; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->open_connections(), 128u);
  for (int k = 0; k < 8; ++k) {
    auto reply = round_trip(port_, get_request("/health", kToken));
    EXPECT_EQ(reply.status, 200) << "request " << k;
    EXPECT_EQ(reply.body, R"({"body":0,"path":"\/health"})");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(reopened.load(), 0);  // the server was held at its cap throughout
  stop = true;
  silent.join();
  trickle.join();
  EXPECT_EQ(routed_.load(), 8);
}

TEST_F(ServerTest, PeerThatStopsSendingEarlyGetsNoReply) {
  start();
  {
    LoopbackSocket socket(port_);
    ASSERT_TRUE(socket.send_all("GET /health HTTP/1.1\r\n"));
  }
  wait_for_no_connections();
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(routed_.load(), 0);
}

}  // namespace
}  // namespace qmaudio
