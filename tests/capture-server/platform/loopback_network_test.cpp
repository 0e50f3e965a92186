// The loopback listener holds at most its bound of descriptors, lingering closes included, and
// when it may take no more (its bound, or no descriptor left in the process) it waits without
// spinning, says so once, and takes the next peer as soon as a place is freed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture-server/src/os/network.h"
#include "tests/capture-server/support/eventually.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A client socket made now and connected later, so that connecting needs no new descriptor.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

 private:
  int fd_;
};

class LoopbackListenerTest : public ::testing::Test {
 protected:
  void listen(std::size_t max_open) {
    auto made = make_loopback_listener(max_open);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<INetworkListener>>(made));
    listener_ = std::get<std::shared_ptr<INetworkListener>>(made);
    std::atomic<bool> ready{false};
    listener_->start(
        queue_, [&](ListenerState state, std::optional<NetworkError>) { ready = state == ListenerState::ready; },
        [this](std::shared_ptr<INetworkConnection> connection) {
          std::lock_guard guard(lock_);
          accepted_.push_back(std::move(connection));
        },
        [this] { ++crowded_; });
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    port_ = *listener_->port();
  }
  void TearDown() override {
    if (listener_) listener_->cancel();
    std::lock_guard guard(lock_);
    for (auto& connection : accepted_) connection->cancel();
  }

  std::size_t accepted() {
    std::lock_guard guard(lock_);
    return accepted_.size();
  }
  std::shared_ptr<INetworkConnection> connection(std::size_t k) {
    std::lock_guard guard(lock_);
    return accepted_.at(k);
  }

  std::shared_ptr<DispatchQueue> queue_ = make_serial_queue("test.listener");
  std::shared_ptr<INetworkListener> listener_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<std::shared_ptr<INetworkConnection>> accepted_;
  std::atomic<int> crowded_{0};
};

TEST_F(LoopbackListenerTest, AtItsBoundItWaitsUntilAConnectionCloses) {
  ASSERT_NO_FATAL_FAILURE(listen(4));
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < 10; ++k) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->connect(port_));
  }
  ASSERT_TRUE(eventually([&] { return accepted() == 4 && crowded_ > 0; }));
  // Told once, not once per readiness of a listener that stays readable.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accepted(), 4u);
  EXPECT_EQ(crowded_.load(), 1);

  connection(0)->cancel();
  EXPECT_TRUE(eventually([&] { return accepted() == 5; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted(), 5u);
}

TEST_F(LoopbackListenerTest, AnAnsweredPeerStillLingeringGivesItsPlaceToANewcomer) {
  ASSERT_NO_FATAL_FAILURE(listen(2));
  Peer first, second, third;
  ASSERT_TRUE(first.connect(port_));
  ASSERT_TRUE(second.connect(port_));
  ASSERT_TRUE(eventually([&] { return accepted() == 2; }));
  // Answered and closed on the server's side; its peer has not closed, so it lingers.
  std::atomic<bool> sent{false};
  connection(0)->send("HTTP/1.1 200 OK\r\n\r\n", [&](std::optional<NetworkError>) { sent = true; });
  ASSERT_TRUE(eventually([&] { return sent.load(); }));
  connection(0)->cancel();

  ASSERT_TRUE(third.connect(port_));
  EXPECT_TRUE(eventually([&] { return accepted() == 3; }));
  EXPECT_EQ(crowded_.load(), 0);
}

TEST_F(LoopbackListenerTest, OutOfDescriptorsItWaitsWithoutSpinningAndTakesPeersOnceThereAreSome) {
  ASSERT_NO_FATAL_FAILURE(listen(1000));
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < kPeers; ++k) peers.push_back(std::make_unique<Peer>());

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor number: with the limit just above it, at most one more can be made.
  const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& peer : peers) EXPECT_TRUE(peer->connect(port_));
  const bool crowded = eventually([&] { return crowded_ > 0; });
  std::this_thread::sleep_for(300ms);
  const std::size_t while_tight = accepted();
  const int told = crowded_.load();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_TRUE(crowded);
  EXPECT_LE(while_tight, 1u);
  EXPECT_EQ(told, 1);
  // It tries again by itself: every peer is taken in once descriptors are there.
  EXPECT_TRUE(eventually([&] { return accepted() == kPeers; }));
}

}  // namespace
}  // namespace qmaudio
