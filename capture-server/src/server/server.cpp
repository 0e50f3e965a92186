#include "capture-server/src/server/server.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "capture-server/src/http/http_parser.h"
#include "capture-server/src/server/token.h"

namespace qmaudio {

namespace {
constexpr std::size_t kReadSize = 65536;
using Clock = std::chrono::steady_clock;
}  // namespace

// One accepted connection. Touched only on the server queue, so it needs no lock.
struct Server::Connection {
  std::shared_ptr<INetworkConnection> link;
  std::string buffer;
  std::shared_ptr<DispatchWorkItem> deadline;
  bool closed = false;
  // Its place among the connections still reading, while it is one.
  std::optional<std::list<std::shared_ptr<Connection>>::iterator> reading;
  Clock::time_point seated;
  // When its client's last byte came, or when it connected while it has sent none.
  Clock::time_point heard;
  bool sent_any = false;
  // It sent bytes while it waited for its place that this queue has not seen yet: like a
  // request that arrived whole, it is read however long that takes.
  bool unread = false;
  // Its request's head carried the token.
  bool vouched = false;
};


Server::Server(std::string token, Route route, std::shared_ptr<DispatchQueue> queue,
               std::shared_ptr<DispatchQueue> work, ServerLimits limits)
    : token_(std::move(token)),
      route_(std::move(route)),
      queue_(std::move(queue)),
      work_(std::move(work)),
      limits_(limits) {}

std::variant<std::uint16_t, ServerError> Server::start() {
  auto made = make_loopback_listener();
  if (auto* error = std::get_if<NetworkError>(&made)) return ServerError{error->description};
  auto listener = std::get<std::shared_ptr<INetworkListener>>(made);

  struct Startup {
    std::mutex lock;
    std::optional<NetworkError> error;
    DispatchSemaphore woken;
  };
  auto startup = std::make_shared<Startup>();
  std::weak_ptr<Server> weak = weak_from_this();
  listener->start(
      queue_,
      [startup](ListenerState state, std::optional<NetworkError> error) {
        if (state == ListenerState::failed) {
          std::lock_guard guard(startup->lock);
          startup->error = error.value_or(NetworkError{"listener failed"});
        }
        startup->woken.signal();
      },
      [weak](std::shared_ptr<INetworkConnection> connection) {
        if (auto self = weak.lock()) self->accept(std::move(connection));
        else connection->cancel();
      });

  if (!startup->woken.wait_for(limits_.start_timeout)) {
    listener->cancel();
    return ServerError{"listener did not become ready"};
  }
  {
    std::lock_guard guard(startup->lock);
    if (startup->error) {
      listener->cancel();
      return ServerError{startup->error->description};
    }
  }
  auto port = listener->port();
  if (!port || *port == 0) {
    listener->cancel();
    return ServerError{"listener has no port"};
  }
  listener_ = std::move(listener);
  return *port;
}

void Server::cancel_listener() {
  if (listener_) listener_->cancel();
  listener_ = nullptr;
}

bool Server::authorized(const HTTPRequest& request) const {
  auto it = request.headers.find("authorization");
  if (it == request.headers.end()) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (!it->second.starts_with(kScheme)) return false;
  return Token::equal(std::string_view(it->second).substr(kScheme.size()), token_);
}

void Server::accept(std::shared_ptr<INetworkConnection> link) {
  waiting_.push_back(Newcomer{std::move(link), Clock::now(), {}});
  // A burst of newcomers is looked at together, once the queue has taken them all in.
  look_again_within(std::chrono::nanoseconds::zero());
}

void Server::seat_newcomers() {
  const auto now = Clock::now();
  const auto grace = limits_.eviction_grace;
  auto next_look = std::chrono::nanoseconds(grace);
  const bool full = open_connections_.load() >= limits_.max_connections;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    it->activity = it->link->activity();
    const bool silent_past_grace = full && !it->activity.sent_any && it->activity.quiet >= grace;
    if (silent_past_grace || now - it->accepted >= limits_.read_deadline) {
      it->link->cancel();
      it = waiting_.erase(it);
      continue;
    }
    if (!it->activity.sent_any) next_look = std::min<std::chrono::nanoseconds>(next_look, grace - it->activity.quiet);
    ++it;
  }
  while (waiting_.size() > limits_.max_waiting) {
    auto out = std::prev(waiting_.end());
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!it->activity.sent_any && (out->activity.sent_any || it->activity.quiet > out->activity.quiet)) out = it;
    }
    out->link->cancel();
    waiting_.erase(out);
  }
  while (!waiting_.empty()) {
    // Those that have sent something go first: their requests are at hand.
    auto chosen = std::find_if(waiting_.begin(), waiting_.end(),
                               [](const Newcomer& newcomer) { return newcomer.activity.sent_any; });
    if (chosen == waiting_.end()) chosen = waiting_.begin();
    if (open_connections_.load() >= limits_.max_connections) {
      auto out = yielding(now, next_look);
      if (!out) break;
      close(out);
    }
    Newcomer newcomer = std::move(*chosen);
    waiting_.erase(chosen);
    seat(std::move(newcomer));
  }
  if (!waiting_.empty()) look_again_within(std::max<std::chrono::nanoseconds>(next_look, std::chrono::milliseconds(1)));
}

void Server::seat(Newcomer newcomer) {
  const auto now = Clock::now();
  ++open_connections_;
  auto connection = std::make_shared<Connection>();
  connection->link = std::move(newcomer.link);
  connection->seated = now;
  connection->heard = now;
  connection->sent_any = newcomer.activity.sent_any;
  connection->unread = newcomer.activity.sent_any;
  connection->reading = reading_.insert(reading_.end(), connection);
  std::weak_ptr<Server> weak = weak_from_this();
  // The read deadline counts from acceptance, the time spent waiting for a place included.
  connection->deadline = queue_->async_after(limits_.read_deadline - (now - newcomer.accepted), [weak, connection] {
    if (auto self = weak.lock()) self->close(connection);
  });
  receive(connection);
}

std::shared_ptr<Server::Connection> Server::yielding(Clock::time_point now, std::chrono::nanoseconds& next_look) {
  const auto grace = limits_.eviction_grace;
  for (;;) {
    std::shared_ptr<Connection> out;
    std::chrono::nanoseconds out_quiet{};
    for (const auto& connection : reading_) {
      if (connection->vouched || connection->unread) continue;
      std::chrono::nanoseconds quiet = now - connection->heard;
      std::chrono::nanoseconds left = grace - quiet;
      if (connection->sent_any) {
        const std::chrono::nanoseconds patience_left = limits_.stranger_patience - (now - connection->seated);
        if (patience_left <= std::chrono::nanoseconds::zero()) quiet = std::max(quiet, grace);
        left = std::min(left, patience_left);
      }
      if (quiet < grace) {
        next_look = std::min(next_look, left);
        continue;
      }
      const bool first = !out || (out->sent_any != connection->sent_any ? !connection->sent_any : quiet > out_quiet);
      if (first) {
        out = connection;
        out_quiet = quiet;
      }
    }
    if (!out) return out;
    // Bytes may have come that this queue has not seen yet: ask the system before it goes.
    const INetworkConnection::Activity activity = out->link->activity();
    const auto heard = now - std::chrono::duration_cast<Clock::duration>(activity.quiet);
    if (heard <= out->heard && (out->sent_any || !activity.sent_any)) return out;
    out->heard = std::max(out->heard, heard);
    out->sent_any = out->sent_any || activity.sent_any;
  }
}

void Server::look_again_within(std::chrono::nanoseconds delay) {
  const auto at = Clock::now() + delay;
  if (look_again_ && !look_again_->is_cancelled() && look_again_at_ <= at) return;
  if (look_again_) look_again_->cancel();
  std::weak_ptr<Server> weak = weak_from_this();
  auto look = [weak] {
    if (auto self = weak.lock()) {
      self->look_again_.reset();
      self->seat_newcomers();
    }
  };
  look_again_at_ = at;
  if (delay <= std::chrono::nanoseconds::zero()) {
    look_again_ = std::make_shared<DispatchWorkItem>(std::move(look));
    queue_->async_item(look_again_);
  } else {
    look_again_ = queue_->async_after(delay, std::move(look));
  }
}

void Server::receive(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<Server> weak = weak_from_this();
  connection->link->receive(1, kReadSize, [weak, connection](std::string data, bool complete,
                                                              std::optional<NetworkError> error) {
    auto self = weak.lock();
    if (!self || connection->closed) return;
    connection->unread = false;
    if (!data.empty()) {
      connection->sent_any = true;
      connection->heard = Clock::now();
    }
    connection->buffer += data;
    auto outcome = HTTPParser::parse(connection->buffer);
    if (auto* incomplete = std::get_if<HTTPParser::Incomplete>(&outcome)) {
      if (incomplete->head && self->authorized(*incomplete->head)) connection->vouched = true;
      if (complete || error) self->close(connection);
      else self->receive(connection);
      return;
    }
    if (auto* refuse = std::get_if<HTTPParser::Refuse>(&outcome)) {
      connection->buffer.clear();
      auto refusal = HTTPResponse::error(refuse->status, HTTPResponse::refusal_code(refuse->status));
      // Reading what the peer still sends lets it finish sending and read the answer.
      if (refuse->drain >= 1 && refuse->drain <= self->limits_.max_drain && !complete && !error)
        self->drain(connection, refuse->drain, std::move(refusal));
      else
        self->respond(connection, refusal);
      return;
    }
    connection->buffer.clear();
    connection->buffer.shrink_to_fit();
    self->dispatch(connection, std::move(std::get<HTTPParser::Complete>(outcome).request));
  });
}

void Server::drain(const std::shared_ptr<Connection>& connection, std::int64_t remaining, HTTPResponse refusal) {
  std::weak_ptr<Server> weak = weak_from_this();
  connection->link->receive(1, kReadSize, [weak, connection, remaining, refusal = std::move(refusal)](
                                              std::string data, bool complete, std::optional<NetworkError> error) {
    auto self = weak.lock();
    if (!self || connection->closed) return;
    if (!data.empty()) connection->heard = Clock::now();
    std::int64_t left = remaining - static_cast<std::int64_t>(data.size());
    if (left > 0 && !complete && !error) self->drain(connection, left, refusal);
    else self->respond(connection, refusal);
  });
}

void Server::dispatch(const std::shared_ptr<Connection>& connection, HTTPRequest request) {
  stop_reading(*connection);
  connection->deadline->cancel();
  std::weak_ptr<Server> weak = weak_from_this();
  connection->deadline = queue_->async_after(limits_.response_limit, [weak, connection] {
    if (auto self = weak.lock()) self->close(connection);
  });
  work_->async([weak, connection, request = std::move(request)] {
    auto self = weak.lock();
    if (!self) return;
    HTTPResponse response = self->authorized(request) ? self->route_(request) : HTTPResponse::error(401, "unauthorized");
    self->queue_->async([weak, connection, response = std::move(response)] {
      if (auto server = weak.lock()) server->respond(connection, response);
    });
  });
}

void Server::respond(const std::shared_ptr<Connection>& connection, const HTTPResponse& response) {
  // A reply that comes after the connection was closed has nowhere to go.
  if (connection->closed) return;
  stop_reading(*connection);
  std::weak_ptr<Server> weak = weak_from_this();
  connection->link->send(response.serialized(), [weak, connection](std::optional<NetworkError>) {
    if (auto self = weak.lock()) self->close(connection);
  });
}

void Server::close(const std::shared_ptr<Connection>& connection) {
  if (connection->closed) return;
  connection->closed = true;
  stop_reading(*connection);
  connection->deadline->cancel();
  connection->link->cancel();
  --open_connections_;
  if (!waiting_.empty()) look_again_within(std::chrono::nanoseconds::zero());
}

void Server::stop_reading(Connection& connection) {
  if (!connection.reading) return;
  reading_.erase(*connection.reading);
  connection.reading.reset();
}

}  // namespace qmaudio
