#pragma once
// TCP on the loopback interface: the listener and connections the server drives. Every
// callback arrives on the queue the listener was started on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture-server/src/os/dispatch.h"

namespace qmaudio {

struct NetworkError {
  std::string description;
};

class INetworkConnection {
 public:
  virtual ~INetworkConnection() = default;
  // Reads between `minimum` and `maximum` bytes; `complete` says the peer has finished
  // sending. At most one receive is outstanding.
  using ReceiveHandler =
      std::function<void(std::string data, bool complete, std::optional<NetworkError> error)>;
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
  // Sends the bytes as the connection's final message; the handler runs once they were
  // processed, successfully or not.
  virtual void send(std::string bytes, std::function<void(std::optional<NetworkError>)> done) = 0;
  // Closes the connection; pending handlers are dropped. Later calls do nothing.
  virtual void cancel() = 0;

  // What the peer has sent as the system saw it, bytes not yet received included: whether
  // any byte came, and how long ago the last one did (or the connection was made, when none
  // has), so time spent waiting to be accepted counts.
  struct Activity {
    bool sent_any = false;
    std::chrono::milliseconds quiet{0};
    // Bytes that came and wait to be received; all bytes that came so far, those included.
    std::size_t pending = 0;
    std::uint64_t received = 0;
  };
  virtual Activity activity() const = 0;
  // A copy of at most `maximum` of the bytes waiting to be received, which stay where they are.
  virtual std::string peek(std::size_t maximum) const = 0;
};

enum class ListenerState { ready, failed };

class INetworkListener {
 public:
  virtual ~INetworkListener() = default;
  using StateHandler = std::function<void(ListenerState, std::optional<NetworkError>)>;
  using ConnectionHandler = std::function<void(std::shared_ptr<INetworkConnection>)>;
  // Called when peers wait to be accepted but the listener holds as many connections as it may,
  // or the system has no descriptor left: closing a connection lets the next one in.
  using CrowdedHandler = std::function<void()>;
  virtual void start(std::shared_ptr<DispatchQueue> queue, StateHandler on_state, ConnectionHandler on_connection,
                     CrowdedHandler on_crowded) = 0;
  // The bound port; nothing before start or after a failure.
  virtual std::optional<std::uint16_t> port() const = 0;
  // Stops accepting; connections already accepted stay open.
  virtual void cancel() = 0;
};

// A listener on 127.0.0.1 at a port the system chooses, accepting local peers only. Its
// connections hold at most `max_open` descriptors at once, those still closing after their
// final message included (the oldest of these is closed first when a newcomer needs its place),
// so whatever peers do, the rest of the process keeps the descriptors it needs.
std::variant<std::shared_ptr<INetworkListener>, NetworkError> make_loopback_listener(std::size_t max_open);

}  // namespace qmaudio
