#pragma once
// The network front: one request per connection on 127.0.0.1, read under a deadline and
// size limits, malformed requests answered here, the token checked, authorised requests
// routed on the concurrent work queue, the reply sent and the connection closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <variant>

#include "capture-server/src/http/http_request.h"
#include "capture-server/src/http/http_response.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/network.h"

namespace qmaudio {

struct ServerError {
  std::string description;
};

struct ServerLimits {
  // Most connections open at once, so clients that never authenticate cannot hold
  // unbounded buffers or threads. At the cap a new connection takes the place of the one
  // that has waited longest for its request to arrive; it is closed only when every open
  // connection's request is already being answered.
  std::size_t max_connections = 128;
  std::int64_t max_drain = 8388608;
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds response_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(5);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Route = std::function<HTTPResponse(const HTTPRequest&)>;

  Server(std::string token, Route route, std::shared_ptr<DispatchQueue> queue, std::shared_ptr<DispatchQueue> work,
         ServerLimits limits = {});

  // Opens the listener and waits for it (at most the start time-out); the bound port.
  std::variant<std::uint16_t, ServerError> start();
  // Stops accepting; connections already accepted are still answered.
  void cancel_listener();

  bool authorized(const HTTPRequest& request) const;
  std::size_t open_connections() const { return open_connections_.load(); }

 private:
  struct Connection;
  void accept(std::shared_ptr<INetworkConnection> connection);
  void receive(const std::shared_ptr<Connection>& connection);
  void drain(const std::shared_ptr<Connection>& connection, std::int64_t remaining, HTTPResponse refusal);
  void dispatch(const std::shared_ptr<Connection>& connection, HTTPRequest request);
  void respond(const std::shared_ptr<Connection>& connection, const HTTPResponse& response);
  void close(const std::shared_ptr<Connection>& connection);
  void stop_reading(Connection& connection);

  std::string token_;
  Route route_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<DispatchQueue> work_;
  ServerLimits limits_;
  std::shared_ptr<INetworkListener> listener_;
  std::atomic<std::size_t> open_connections_{0};
  // Connections whose request is still arriving, oldest first. Server queue only.
  std::list<std::shared_ptr<Connection>> reading_;
};

}  // namespace qmaudio
