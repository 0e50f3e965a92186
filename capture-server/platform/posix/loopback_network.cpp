// TCP on 127.0.0.1 over non-blocking sockets and one epoll thread. The thread only
// moves bytes; every handler is posted to the queue the listener was started on.

#include <arpa/inet.h>
#ifdef __linux__
#include <linux/tcp.h>
#endif
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture-server/src/os/network.h"

namespace qmaudio {

namespace {

using Clock = std::chrono::steady_clock;

// After its final message a connection keeps reading for this long, dropping what
// arrives, so that input the peer is still sending does not turn the close into a
// reset that could destroy the reply before the peer reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16u << 20;

NetworkError errno_error(const char* call) { return {std::string(call) + ": " + std::strerror(errno)}; }

class Socket {
 public:
  virtual ~Socket() = default;
  // Called on the poller thread when the descriptor is ready.
  virtual void handle(std::uint32_t events) = 0;
  std::uint64_t id = 0;
};

class Poller {
 public:
  static Poller& shared() {
    static Poller poller;
    return poller;
  }

  void add(const std::shared_ptr<Socket>& socket, int fd) {
    std::lock_guard guard(state_->lock);
    if (!state_->started) {
      state_->started = true;
      std::thread(run, state_).detach();
    }
    socket->id = ++state_->next_id;
    state_->sockets[socket->id] = socket;
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = socket->id;
    ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }

  void arm(const Socket& socket, int fd, std::uint32_t interest) {
    epoll_event event{};
    event.events = interest | EPOLLONESHOT;
    event.data.u64 = socket.id;
    ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, fd, &event);
  }

  void remove(const Socket& socket, int fd) {
    ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard guard(state_->lock);
    state_->sockets.erase(socket.id);
  }

  // Keeps a closing socket alive until its lingering ends.
  void keep(std::shared_ptr<Socket> socket) {
    std::lock_guard guard(state_->lock);
    state_->kept[socket->id] = std::move(socket);
  }
  void release(const Socket& socket) {
    std::shared_ptr<Socket> last;
    std::lock_guard guard(state_->lock);
    auto it = state_->kept.find(socket.id);
    if (it == state_->kept.end()) return;
    last = std::move(it->second);
    state_->kept.erase(it);
  }

 private:
  struct State {
    int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    std::mutex lock;
    bool started = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::weak_ptr<Socket>> sockets;
    std::map<std::uint64_t, std::shared_ptr<Socket>> kept;
  };

  static void run(std::shared_ptr<State> state) {
    epoll_event events[64];
    for (;;) {
      // Wakes at least every 250 ms so lingering connections are closed on time.
      int count = ::epoll_wait(state->epoll_fd, events, 64, 250);
      std::vector<std::pair<std::shared_ptr<Socket>, std::uint32_t>> ready;
      std::vector<std::shared_ptr<Socket>> kept;
      {
        std::lock_guard guard(state->lock);
        for (int k = 0; k < count; ++k) {
          // Both fields are copied out of the packed event record before use: a reference
          // into it would be misaligned.
          const std::uint64_t id = events[k].data.u64;
          const std::uint32_t flags = events[k].events;
          auto it = state->sockets.find(id);
          if (it == state->sockets.end()) continue;
          if (auto socket = it->second.lock()) ready.emplace_back(std::move(socket), flags);
        }
        for (auto& [id, socket] : state->kept) kept.push_back(socket);
      }
      for (auto& [socket, flags] : ready) socket->handle(flags);
      for (auto& socket : kept) socket->handle(0);
    }
  }

  Poller() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

class LoopbackConnection final : public Socket,
                                 public INetworkConnection,
                                 public std::enable_shared_from_this<LoopbackConnection> {
 public:
  LoopbackConnection(int fd, std::shared_ptr<DispatchQueue> queue)
      : fd_(fd), queue_(std::move(queue)), accepted_(Clock::now()) {}
  ~LoopbackConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void attach() { Poller::shared().add(shared_from_this(), fd_); }

  void receive(std::size_t, std::size_t maximum, ReceiveHandler handler) override {
    std::lock_guard guard(lock_);
    if (state_ != State::open) return;
    receive_ = {std::max<std::size_t>(maximum, 1), std::move(handler)};
    try_receive_locked();
    arm_locked();
  }

  void send(std::string bytes, std::function<void(std::optional<NetworkError>)> done) override {
    std::lock_guard guard(lock_);
    if (state_ != State::open) return;
    send_ = {std::move(bytes), 0, std::move(done)};
    try_send_locked();
    arm_locked();
  }

  void cancel() override {
    std::lock_guard guard(lock_);
    if (state_ != State::open) return;
    receive_.handler = nullptr;
    bool replied = send_.finished;
    send_.done = nullptr;
    if (!replied) {
      close_locked();
      return;
    }
    state_ = State::lingering;
    linger_until_ = Clock::now() + kLingerTime;
    Poller::shared().keep(shared_from_this());
    arm_locked();
  }

  Activity activity() const override {
    std::lock_guard guard(lock_);
#ifdef __linux__
    // The kernel counts every byte received and stamps the last one (the handshake, before
    // any), unread bytes included.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      return {info.tcpi_bytes_received > 0, std::chrono::milliseconds(info.tcpi_last_data_recv)};
    }
#endif
    // Elsewhere: what has been received or waits unread, counted from acceptance.
    char byte;
    bool waiting = fd_ >= 0 && ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    auto since = received_any_ ? last_received_ : accepted_;
    return {waiting || received_any_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)};
  }

  void handle(std::uint32_t events) override {
    std::lock_guard guard(lock_);
    if (state_ == State::closed) return;
    if (state_ == State::lingering) {
      linger_locked();
      return;
    }
    if (events == 0) return;
    if (receive_.handler) try_receive_locked();
    if (send_.done) try_send_locked();
    arm_locked();
  }

 private:
  enum class State { open, lingering, closed };

  struct PendingReceive {
    std::size_t maximum = 0;
    ReceiveHandler handler;
  };
  struct PendingSend {
    std::string bytes;
    std::size_t offset = 0;
    std::function<void(std::optional<NetworkError>)> done;
    bool finished = false;
  };

  void post(std::function<void()> work) { queue_->async(std::move(work)); }

  void try_receive_locked() {
    std::string data(receive_.maximum, '\0');
    ssize_t got;
    do {
      got = ::recv(fd_, data.data(), data.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    auto handler = std::move(receive_.handler);
    receive_.handler = nullptr;
    if (got < 0) {
      NetworkError error = errno_error("recv");
      post([handler, error] { handler({}, false, error); });
      return;
    }
    data.resize(static_cast<std::size_t>(got));
    if (got > 0) {
      received_any_ = true;
      last_received_ = Clock::now();
    }
    bool complete = got == 0;
    post([handler, data = std::move(data), complete]() mutable { handler(std::move(data), complete, std::nullopt); });
  }

  void try_send_locked() {
    while (send_.offset < send_.bytes.size()) {
      ssize_t wrote = ::send(fd_, send_.bytes.data() + send_.offset, send_.bytes.size() - send_.offset, MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (wrote < 0) {
        finish_send_locked(errno_error("send"));
        return;
      }
      send_.offset += static_cast<std::size_t>(wrote);
    }
    // The reply is the final message: tell the peer nothing more is coming.
    ::shutdown(fd_, SHUT_WR);
    finish_send_locked(std::nullopt);
  }

  void finish_send_locked(std::optional<NetworkError> error) {
    auto done = std::move(send_.done);
    send_.done = nullptr;
    send_.bytes.clear();
    send_.finished = true;
    if (done) post([done, error] { done(error); });
  }

  void arm_locked() {
    std::uint32_t interest = 0;
    if (state_ == State::lingering || receive_.handler) interest |= EPOLLIN | EPOLLRDHUP;
    if (state_ == State::open && send_.done) interest |= EPOLLOUT;
    Poller::shared().arm(*this, fd_, interest);
  }

  void linger_locked() {
    char sink[65536];
    for (;;) {
      ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (got > 0) {
        lingered_ += static_cast<std::size_t>(got);
        if (lingered_ < kLingerBytes) continue;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < linger_until_) {
        arm_locked();
        return;
      }
      break;
    }
    close_locked();
    Poller::shared().release(*this);
  }

  void close_locked() {
    Poller::shared().remove(*this, fd_);
    ::close(fd_);
    fd_ = -1;
    state_ = State::closed;
  }

  mutable std::mutex lock_;
  int fd_;
  std::shared_ptr<DispatchQueue> queue_;
  Clock::time_point accepted_;
  bool received_any_ = false;
  Clock::time_point last_received_{};
  State state_ = State::open;
  PendingReceive receive_;
  PendingSend send_;
  Clock::time_point linger_until_{};
  std::size_t lingered_ = 0;
};

class LoopbackListener final : public Socket,
                               public INetworkListener,
                               public std::enable_shared_from_this<LoopbackListener> {
 public:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  ~LoopbackListener() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start(std::shared_ptr<DispatchQueue> queue, StateHandler on_state, ConnectionHandler on_connection) override {
    std::lock_guard guard(lock_);
    if (fd_ < 0 || queue_) return;
    queue_ = std::move(queue);
    on_connection_ = std::move(on_connection);
    Poller::shared().add(shared_from_this(), fd_);
    Poller::shared().arm(*this, fd_, EPOLLIN);
    queue_->async([on_state = std::move(on_state)] { on_state(ListenerState::ready, std::nullopt); });
  }

  std::optional<std::uint16_t> port() const override {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return std::nullopt;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return ntohs(address.sin_port);
  }

  void cancel() override {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    if (queue_) Poller::shared().remove(*this, fd_);
    ::close(fd_);
    fd_ = -1;
  }

  void handle(std::uint32_t events) override {
    std::lock_guard guard(lock_);
    if (fd_ < 0 || events == 0) return;
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: leave the peer queued and look again shortly rather than
        // spinning on a listener that stays readable.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      auto connection = std::make_shared<LoopbackConnection>(client, queue_);
      connection->attach();
      queue_->async([handler = on_connection_, connection] { handler(connection); });
    }
    Poller::shared().arm(*this, fd_, EPOLLIN);
  }

 private:
  mutable std::mutex lock_;
  int fd_;
  std::shared_ptr<DispatchQueue> queue_;
  ConnectionHandler on_connection_;
};

}  // namespace

std::variant<std::shared_ptr<INetworkListener>, NetworkError> make_loopback_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    NetworkError error = errno_error("listen");
    ::close(fd);
    return error;
  }
  return std::shared_ptr<INetworkListener>(std::make_shared<LoopbackListener>(fd));
}

}  // namespace qmaudio
