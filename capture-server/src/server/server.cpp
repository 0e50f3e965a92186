#include "capture-server/src/server/server.h"

#include <mutex>
#include <optional>

#include "capture-server/src/http/http_parser.h"
#include "capture-server/src/server/token.h"

namespace qmaudio {

namespace {
constexpr std::size_t kReadSize = 65536;
}

// One accepted connection. Touched only on the server queue, so it needs no lock.
struct Server::Connection {
  std::shared_ptr<INetworkConnection> link;
  std::string buffer;
  std::shared_ptr<DispatchWorkItem> deadline;
  bool closed = false;
  // Its place among the connections still reading, while it is one.
  std::optional<std::list<std::shared_ptr<Connection>>::iterator> reading;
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
  if (open_connections_.load() >= limits_.max_connections) {
    // Idle clients must not lock out the ones that speak: the longest waiter gives way.
    if (reading_.empty()) {
      link->cancel();
      return;
    }
    const auto oldest = reading_.front();  // a copy: closing takes it off the list
    close(oldest);
  }
  ++open_connections_;
  auto connection = std::make_shared<Connection>();
  connection->link = std::move(link);
  connection->reading = reading_.insert(reading_.end(), connection);
  std::weak_ptr<Server> weak = weak_from_this();
  connection->deadline = queue_->async_after(limits_.read_deadline, [weak, connection] {
    if (auto self = weak.lock()) self->close(connection);
  });
  receive(connection);
}

void Server::receive(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<Server> weak = weak_from_this();
  connection->link->receive(1, kReadSize, [weak, connection](std::string data, bool complete,
                                                              std::optional<NetworkError> error) {
    auto self = weak.lock();
    if (!self || connection->closed) return;
    connection->buffer += data;
    auto outcome = HTTPParser::parse(connection->buffer);
    if (std::holds_alternative<HTTPParser::Incomplete>(outcome)) {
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
}

void Server::stop_reading(Connection& connection) {
  if (!connection.reading) return;
  reading_.erase(*connection.reading);
  connection.reading.reset();
}

}  // namespace qmaudio
