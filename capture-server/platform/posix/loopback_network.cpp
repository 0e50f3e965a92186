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
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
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
constexpr std::size_t kLargestRead = 65536;
// A listener out of descriptors tries again after this long, unless a connection of its own
// closes first.
constexpr auto kRetryAccept = std::chrono::milliseconds(20);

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

  void arm(const Socket& socket, int fd, std::uint32_t interest) { arm(socket.id, fd, interest); }
  void arm(std::uint64_t id, int fd, std::uint32_t interest) {
    epoll_event event{};
    event.events = interest | EPOLLONESHOT;
    event.data.u64 = id;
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

class LoopbackConnection;

// What one listener's connections hold together: their descriptors, counted against the
// listener's bound, and the queue of those lingering after their reply, the first to be closed
// when a newcomer needs a place. A listener waiting for a place is woken when one is released.
class Gate {
 public:
  std::mutex lock;
  std::size_t held = 0;
  std::size_t bound = 0;
  std::deque<std::weak_ptr<LoopbackConnection>> lingering;
  // The listener's descriptor and poller id while it listens.
  int listener_fd = -1;
  std::uint64_t listener_id = 0;
  // It stopped accepting at the bound: the next release arms it again.
  bool waiting = false;

  void release() {
    std::lock_guard guard(lock);
    --held;
    wake_locked();
  }
  // A connection lingers: its place can be given to a newcomer.
  void lingers(std::weak_ptr<LoopbackConnection> connection) {
    std::lock_guard guard(lock);
    while (!lingering.empty() && lingering.front().expired()) lingering.pop_front();
    lingering.push_back(std::move(connection));
    wake_locked();
  }

 private:
  void wake_locked() {
    if (!waiting || listener_fd < 0) return;
    waiting = false;
    Poller::shared().arm(listener_id, listener_fd, EPOLLIN);
  }
};

class LoopbackConnection final : public Socket,
                                 public INetworkConnection,
                                 public std::enable_shared_from_this<LoopbackConnection> {
 public:
  LoopbackConnection(int fd, std::shared_ptr<DispatchQueue> queue, std::shared_ptr<Gate> gate)
      : fd_(fd), queue_(std::move(queue)), gate_(std::move(gate)), accepted_(Clock::now()) {}
  ~LoopbackConnection() override {
    if (fd_ >= 0) {
      Poller::shared().remove(*this, fd_);
      ::close(fd_);
      gate_->release();
    }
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
    gate_->lingers(weak_from_this());
    arm_locked();
  }

  // Ends a lingering close at once, giving its descriptor to a newcomer.
  void end_lingering() {
    std::lock_guard guard(lock_);
    if (state_ != State::lingering) return;
    close_locked();
    Poller::shared().release(*this);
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
      return {info.tcpi_bytes_received > 0, std::chrono::milliseconds(info.tcpi_last_data_recv), pending_locked(),
              info.tcpi_bytes_received};
    }
#endif
    // Elsewhere: what has been received or waits unread, counted from acceptance.
    const std::size_t pending = pending_locked();
    auto since = received_any_ ? last_received_ : accepted_;
    return {pending > 0 || received_any_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since),
            pending, received_bytes_ + pending};
  }

  std::string peek(std::size_t maximum) const override {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return {};
    std::string bytes(std::min(maximum, pending_locked()), '\0');
    ssize_t got = bytes.empty() ? 0 : ::recv(fd_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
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

  std::size_t pending_locked() const {
    int count = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
  }

  void try_receive_locked() {
    // Read into this thread's buffer and hand on only the bytes that came: a buffer of the
    // largest read for every receive would cost each of thousands of peers 64 KiB per byte sent.
    thread_local std::vector<char> buffer;
    buffer.resize(std::min<std::size_t>(receive_.maximum, kLargestRead));
    ssize_t got;
    do {
      got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    auto handler = std::move(receive_.handler);
    receive_.handler = nullptr;
    if (got < 0) {
      NetworkError error = errno_error("recv");
      post([handler, error] { handler({}, false, error); });
      return;
    }
    std::string data(buffer.data(), static_cast<std::size_t>(got));
    if (got > 0) {
      received_any_ = true;
      received_bytes_ += static_cast<std::uint64_t>(got);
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
    gate_->release();
  }

  mutable std::mutex lock_;
  int fd_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<Gate> gate_;
  Clock::time_point accepted_;
  bool received_any_ = false;
  std::uint64_t received_bytes_ = 0;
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
  LoopbackListener(int fd, std::size_t max_open) : fd_(fd), gate_(std::make_shared<Gate>()) {
    gate_->bound = std::max<std::size_t>(max_open, 1);
  }
  ~LoopbackListener() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start(std::shared_ptr<DispatchQueue> queue, StateHandler on_state, ConnectionHandler on_connection,
             CrowdedHandler on_crowded) override {
    std::lock_guard guard(lock_);
    if (fd_ < 0 || queue_) return;
    queue_ = std::move(queue);
    on_connection_ = std::move(on_connection);
    on_crowded_ = std::move(on_crowded);
    Poller::shared().add(shared_from_this(), fd_);
    {
      std::lock_guard gate(gate_->lock);
      gate_->listener_fd = fd_;
      gate_->listener_id = id;
    }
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
    {
      std::lock_guard gate(gate_->lock);
      gate_->listener_fd = -1;
    }
    if (queue_) {
      Poller::shared().remove(*this, fd_);
      Poller::shared().release(*this);
    }
    ::close(fd_);
    fd_ = -1;
  }

  // Readiness, or (events 0) the poller's regular pass while it waits for descriptors.
  void handle(std::uint32_t events) override {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    if (events == 0 && (!retry_at_ || Clock::now() < *retry_at_)) return;
    if (retry_at_) {
      retry_at_.reset();
      Poller::shared().release(*this);
    }
    for (;;) {
      std::shared_ptr<LoopbackConnection> lingering;
      {
        std::lock_guard gate(gate_->lock);
        if (gate_->held >= gate_->bound) {
          while (!lingering && !gate_->lingering.empty()) {
            lingering = gate_->lingering.front().lock();
            gate_->lingering.pop_front();
          }
          if (!lingering) {
            // Peers still queued: stay unarmed until a place is freed. None: wait for one as usual.
            if (!peers_queued()) break;
            gate_->waiting = true;
            tell_crowded_locked();
            return;
          }
        }
      }
      if (lingering) {
        // An answered peer that has not closed yet gives its place to one still waiting.
        lingering->end_lingering();
        continue;
      }
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The process or the system has no descriptor to give, while the bound still allows
          // one: stay unarmed, try again shortly or when a connection closes, and have a
          // stranger put out meanwhile. Never spin on a listener that stays readable.
          {
            std::lock_guard gate(gate_->lock);
            gate_->waiting = true;
          }
          retry_at_ = Clock::now() + kRetryAccept;
          Poller::shared().keep(shared_from_this());
          tell_crowded_locked();
          return;
        }
        break;
      }
      told_crowded_ = false;
      {
        std::lock_guard gate(gate_->lock);
        ++gate_->held;
      }
      auto connection = std::make_shared<LoopbackConnection>(client, queue_, gate_);
      connection->attach();
      queue_->async([handler = on_connection_, connection] { handler(connection); });
    }
    Poller::shared().arm(*this, fd_, EPOLLIN);
  }

 private:
  bool peers_queued() const {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN);
  }

  void tell_crowded_locked() {
    if (told_crowded_ || !on_crowded_) return;
    told_crowded_ = true;
    queue_->async(on_crowded_);
  }

  mutable std::mutex lock_;
  int fd_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<DispatchQueue> queue_;
  ConnectionHandler on_connection_;
  CrowdedHandler on_crowded_;
  // Told once per time it stops accepting; reset by the next accept.
  bool told_crowded_ = false;
  std::optional<Clock::time_point> retry_at_;
};

}  // namespace

std::variant<std::shared_ptr<INetworkListener>, NetworkError> make_loopback_listener(std::size_t max_open) {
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
  return std::shared_ptr<INetworkListener>(std::make_shared<LoopbackListener>(fd, max_open));
}

}  // namespace qmaudio
