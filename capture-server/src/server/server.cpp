#include "capture-server/src/server/server.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "capture-server/src/http/http_parser.h"
#include "capture-server/src/os/free_memory.h"
#include "capture-server/src/server/token.h"

namespace qmaudio {

namespace {
constexpr std::size_t kReadSize = 65536;
using Clock = std::chrono::steady_clock;
// A newcomer whose waiting bytes carry the token is looked at again this soon when no stranger
// could give way to it yet (one whose bytes have not been read yet is never put out).
constexpr auto kVouchedLook = std::chrono::milliseconds(2);
// Once this many connections came and all are gone, the memory their crowd left free is handed
// back, a second after the last one left unless another has come meanwhile.
constexpr std::size_t kTrimAfterConnections = 256;
constexpr auto kTrimDelay = std::chrono::seconds(1);
}  // namespace

ServerLimits ServerLimits::for_descriptors(std::uint64_t descriptors) {
  // A limit the system would not tell: the bounds for the usual one.
  if (descriptors == 0) return {};
  const std::uint64_t reserved = std::min(std::max<std::uint64_t>(64, descriptors / 4), descriptors / 2);
  const std::uint64_t budget = std::max<std::uint64_t>(descriptors - reserved, 4);
  ServerLimits limits;
  limits.max_connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 4, 1, 128));
  const auto closing = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 8, 1, 64));
  limits.max_waiting = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(budget - limits.max_connections - closing, 1, 1024));
  limits.max_descriptors = limits.max_connections + closing + limits.max_waiting;
  return limits;
}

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
  // Bytes this queue has received from it.
  std::uint64_t seen = 0;
};


Server::Server(std::string token, Route route, std::shared_ptr<DispatchQueue> queue,
               std::shared_ptr<DispatchQueue> work, ServerLimits limits)
    : token_(std::move(token)),
      route_(std::move(route)),
      queue_(std::move(queue)),
      work_(std::move(work)),
      limits_(limits) {}

std::variant<std::uint16_t, ServerError> Server::start() {
  auto made = make_loopback_listener(limits_.max_descriptors);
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
      },
      [weak] {
        if (auto self = weak.lock()) self->crowded();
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
  ++accepted_since_trim_;
  if (trim_) trim_->cancel();
  // A burst of newcomers is looked at together, once the queue has taken them all in.
  look_again_within(std::chrono::nanoseconds::zero());
}

void Server::crowded() {
  crowded_ = true;
  seat_newcomers();
}

bool Server::carries_token(const HTTPParser::Outcome& outcome) const {
  if (auto* complete = std::get_if<HTTPParser::Complete>(&outcome)) return authorized(complete->request);
  if (auto* incomplete = std::get_if<HTTPParser::Incomplete>(&outcome))
    return incomplete->head && authorized(*incomplete->head);
  return false;
}

void Server::look_at(Newcomer& newcomer) {
  newcomer.activity = newcomer.link->activity();
  // Its bytes are read again only when more have come.
  if (newcomer.vouched || !newcomer.activity.sent_any || newcomer.activity.pending == newcomer.peeked) return;
  newcomer.peeked = newcomer.activity.pending;
  newcomer.vouched = carries_token(HTTPParser::parse(newcomer.link->peek(HTTPParser::kMaxHeaderBytes + 4)));
}

std::list<Server::Newcomer>::iterator Server::first_to_go() {
  const auto grace = limits_.eviction_grace;
  auto silent_past_grace = waiting_.end();
  auto stranger = waiting_.end();
  auto silent = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->vouched) continue;
    if (it->activity.sent_any) {
      // The list is in order of arrival: the first is the one waiting longest.
      if (stranger == waiting_.end()) stranger = it;
    } else if (it->activity.quiet >= grace) {
      if (silent_past_grace == waiting_.end() || it->activity.quiet > silent_past_grace->activity.quiet)
        silent_past_grace = it;
    } else if (silent == waiting_.end() || it->activity.quiet > silent->activity.quiet) {
      silent = it;
    }
  }
  if (silent_past_grace != waiting_.end()) return silent_past_grace;
  return stranger != waiting_.end() ? stranger : silent;
}

void Server::seat_newcomers() {
  const auto now = Clock::now();
  const auto grace = limits_.eviction_grace;
  auto next_look = std::chrono::nanoseconds(grace);
  const bool full = open_connections_.load() >= limits_.max_connections;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    look_at(*it);
    const bool silent_past_grace = full && !it->activity.sent_any && it->activity.quiet >= grace;
    if (silent_past_grace || now - it->accepted >= limits_.read_deadline) {
      it->link->cancel();
      it = waiting_.erase(it);
      continue;
    }
    if (!it->activity.sent_any) next_look = std::min<std::chrono::nanoseconds>(next_look, grace - it->activity.quiet);
    ++it;
  }
  // Over the waiting bound, or peers wait to be accepted that the listener may not take in:
  // strangers make room. While the listener is held at its bound, each look frees a handful of
  // places, and it tells again once it has filled them.
  std::size_t to_shed = waiting_.size() > limits_.max_waiting ? waiting_.size() - limits_.max_waiting : 0;
  if (crowded_) to_shed = std::max<std::size_t>(to_shed, std::max<std::size_t>(limits_.max_descriptors / 32, 1));
  crowded_ = false;
  for (; to_shed > 0; --to_shed) {
    auto out = first_to_go();
    if (out != waiting_.end()) {
      out->link->cancel();
      waiting_.erase(out);
      continue;
    }
    auto seated = yielding(now, next_look, false);
    if (!seated) break;
    close(seated);
  }
  while (!waiting_.empty()) {
    // Those whose bytes carry the token go first, then those that have sent something: their
    // requests are at hand.
    auto chosen = std::find_if(waiting_.begin(), waiting_.end(), [](const Newcomer& newcomer) { return newcomer.vouched; });
    if (chosen == waiting_.end())
      chosen = std::find_if(waiting_.begin(), waiting_.end(),
                            [](const Newcomer& newcomer) { return newcomer.activity.sent_any; });
    if (chosen == waiting_.end()) chosen = waiting_.begin();
    if (open_connections_.load() >= limits_.max_connections) {
      auto out = yielding(now, next_look, chosen->vouched);
      if (!out) {
        // Strangers whose bytes are still on their way give way once read; when every seat is
        // the token's, the next close looks again.
        const bool strangers_seated = std::any_of(reading_.begin(), reading_.end(),
                                                  [](const auto& connection) { return !connection->vouched; });
        if (chosen->vouched && strangers_seated) next_look = std::min<std::chrono::nanoseconds>(next_look, kVouchedLook);
        break;
      }
      close(out);
    }
    Newcomer newcomer = std::move(*chosen);
    waiting_.erase(chosen);
    seat(std::move(newcomer));
  }
  if (!waiting_.empty()) look_again_within(std::max<std::chrono::nanoseconds>(next_look, std::chrono::milliseconds(1)));
  after_departure();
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
  connection->vouched = newcomer.vouched;
  connection->reading = reading_.insert(reading_.end(), connection);
  std::weak_ptr<Server> weak = weak_from_this();
  // The read deadline counts from acceptance, the time spent waiting for a place included.
  connection->deadline = queue_->async_after(limits_.read_deadline - (now - newcomer.accepted), [weak, connection] {
    if (auto self = weak.lock()) self->close(connection);
  });
  receive(connection);
}

std::shared_ptr<Server::Connection> Server::yielding(Clock::time_point now, std::chrono::nanoseconds& next_look,
                                                     bool at_once) {
  const auto grace = limits_.eviction_grace;
  // Those whose first bytes are on their way to this queue stay for this look.
  std::vector<const Connection*> spared;
  for (;;) {
    std::shared_ptr<Connection> out;
    // Lower goes first: those past their grace or patience (the silent before the rest), then,
    // when a place is needed at once, strangers that sent something before those silent so far.
    int out_rank = 0;
    std::chrono::nanoseconds out_quiet{};
    for (const auto& connection : reading_) {
      if (connection->vouched || connection->unread ||
          std::find(spared.begin(), spared.end(), connection.get()) != spared.end())
        continue;
      std::chrono::nanoseconds quiet = now - connection->heard;
      std::chrono::nanoseconds left = grace - quiet;
      if (connection->sent_any) {
        const std::chrono::nanoseconds patience_left = limits_.stranger_patience - (now - connection->seated);
        if (patience_left <= std::chrono::nanoseconds::zero()) quiet = std::max(quiet, grace);
        left = std::min(left, patience_left);
      }
      int rank;
      if (quiet >= grace) {
        rank = connection->sent_any ? 1 : 0;
      } else {
        next_look = std::min(next_look, left);
        if (!at_once) continue;
        rank = connection->sent_any ? 2 : 3;
      }
      if (!out || rank < out_rank || (rank == out_rank && quiet > out_quiet)) {
        out = connection;
        out_rank = rank;
        out_quiet = quiet;
      }
    }
    if (!out) return out;
    // Its first bytes may have come without this queue having seen them yet: they could be a
    // whole head carrying the token, as a real client sends it. Once bytes have been seen from
    // it without one, more on their way do not save it.
    const INetworkConnection::Activity activity = out->link->activity();
    if (out->seen > 0 || activity.received <= out->seen) return out;
    out->heard = std::max(out->heard, now - std::chrono::duration_cast<Clock::duration>(activity.quiet));
    out->sent_any = true;
    spared.push_back(out.get());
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
    connection->seen += data.size();
    if (!data.empty()) {
      connection->sent_any = true;
      connection->heard = Clock::now();
    }
    connection->buffer += data;
    auto outcome = HTTPParser::parse(connection->buffer);
    if (auto* incomplete = std::get_if<HTTPParser::Incomplete>(&outcome)) {
      if (self->carries_token(outcome)) connection->vouched = true;
      if (complete || error) {
        self->close(connection);
      } else if (incomplete->head && !connection->vouched) {
        // A head without the token is refused as it stands: a stranger's body is never kept.
        connection->buffer.clear();
        self->respond(connection, HTTPResponse::error(401, "unauthorized"));
      } else {
        self->receive(connection);
      }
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
    HTTPRequest request = std::move(std::get<HTTPParser::Complete>(outcome).request);
    // Answered here rather than on the work queue: strangers cost no worker thread.
    if (!self->authorized(request)) self->respond(connection, HTTPResponse::error(401, "unauthorized"));
    else self->dispatch(connection, std::move(request));
  });
}

void Server::drain(const std::shared_ptr<Connection>& connection, std::int64_t remaining, HTTPResponse refusal) {
  std::weak_ptr<Server> weak = weak_from_this();
  connection->link->receive(1, kReadSize, [weak, connection, remaining, refusal = std::move(refusal)](
                                              std::string data, bool complete, std::optional<NetworkError> error) {
    auto self = weak.lock();
    if (!self || connection->closed) return;
    connection->seen += data.size();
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
    HTTPResponse response = self->route_(request);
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
  after_departure();
}

void Server::after_departure() {
  if (open_connections_.load() > 0 || !waiting_.empty() || accepted_since_trim_ < kTrimAfterConnections) return;
  if (trim_ && !trim_->is_cancelled()) return;
  std::weak_ptr<Server> weak = weak_from_this();
  trim_ = queue_->async_after(kTrimDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->trim_.reset();
    if (self->open_connections_.load() > 0 || !self->waiting_.empty()) return;
    self->accepted_since_trim_ = 0;
    self->work_->async(return_free_memory);
  });
}

void Server::stop_reading(Connection& connection) {
  if (!connection.reading) return;
  reading_.erase(*connection.reading);
  connection.reading.reset();
}

}  // namespace qmaudio
