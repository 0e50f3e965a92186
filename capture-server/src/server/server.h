#pragma once
// The network front: one request per connection on 127.0.0.1, read under a deadline and
// size limits, malformed requests answered here, the token checked, authorised requests
// routed on the concurrent work queue, the reply sent and the connection closed. A head
// without the token is answered 401 here as soon as it is whole, its body never kept, so
// strangers cost no worker thread and no more than a head's bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "capture-server/src/http/http_parser.h"
#include "capture-server/src/http/http_request.h"
#include "capture-server/src/http/http_response.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/network.h"

namespace qmaudio {

struct ServerError {
  std::string description;
};

struct ServerLimits {
  // Most connections being read or answered at once, so clients that never authenticate cannot
  // hold unbounded buffers. At the cap a newcomer waits, holding nothing but its socket, until
  // one still reading gives way to it: one that has been quiet (no byte from its client) for the
  // grace at least, one that has sent nothing at all before one that has, each the one quiet
  // longest first. A connection whose request head carried the token is ended only by its own
  // deadlines, and neither is a request that arrived whole; a stranger that has not shown the
  // token within its patience gives way however it dribbles, since a real client sends its head
  // at once. A newcomer whose waiting bytes already form a head carrying the token is seated
  // before any other, and any stranger gives way to it at once. A newcomer that has itself sent
  // nothing for the grace (in the listen queue, or waiting here) is the one put out.
  std::size_t max_connections = 128;
  // Far longer than a client takes between connecting and sending the request it has at
  // hand, short enough that a client behind a crowd of silent sockets is seated at once.
  std::chrono::nanoseconds eviction_grace = std::chrono::milliseconds(100);
  std::chrono::nanoseconds stranger_patience = std::chrono::milliseconds(500);
  // Most newcomers waiting for a place. Beyond it, and whenever the listener has peers it may
  // not take in, strangers are put out: those silent past the grace (quiet longest first), then
  // those whose bytes do not carry the token (longest waiting first), then the silent; never
  // one whose bytes carry the token.
  std::size_t max_waiting = 576;
  // Most descriptors all connections hold at once: seated, waiting, and those closing after
  // their reply. What the process may open beyond it stays for its own work.
  std::size_t max_descriptors = 768;
  std::int64_t max_drain = 8388608;
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds response_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(5);

  // The bounds for a process that may hold `descriptors` open (the defaults are those for 1,024).
  // A quarter of them, at least 64 (but never more than half), are never given to connections:
  // they stay for recordings and their segment files, decoding and speech modules and the
  // libraries they load, input and output files. Of the rest a quarter is seated (at most 128),
  // an eighth kept for connections closing after their reply (at most 64), and the remainder
  // waits (at most 1,024, so a look over the waiting stays cheap).
  static ServerLimits for_descriptors(std::uint64_t descriptors);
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
  // An accepted connection waiting for a place, holding only its socket.
  struct Newcomer {
    std::shared_ptr<INetworkConnection> link;
    std::chrono::steady_clock::time_point accepted;
    INetworkConnection::Activity activity;
    // Its waiting bytes form a whole head carrying the token; how many bytes waited when they
    // were last looked at.
    bool vouched = false;
    std::size_t peeked = 0;
  };
  void accept(std::shared_ptr<INetworkConnection> connection);
  // The listener has peers it may not take in: strangers make room at the next look.
  void crowded();
  void seat_newcomers();
  // Takes in what the system says of a waiting newcomer, and reads its waiting bytes when
  // more have come, to see whether they form a head carrying the token.
  void look_at(Newcomer& newcomer);
  // Whether what was parsed shows a head, whole request or not, with our token.
  bool carries_token(const HTTPParser::Outcome& outcome) const;
  // The waiting stranger to put out first; end() when none may go.
  std::list<Newcomer>::iterator first_to_go();
  void seat(Newcomer newcomer);
  // The seated stranger to give way: with `at_once`, any that has not shown the token, else
  // only those quiet past the grace or past their patience.
  std::shared_ptr<Connection> yielding(std::chrono::steady_clock::time_point now,
                                       std::chrono::nanoseconds& next_look, bool at_once);
  // Once a crowd has gone, hands the memory it left free back to the system.
  void after_departure();
  void look_again_within(std::chrono::nanoseconds delay);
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
  // Connections whose request is still arriving, oldest first; newcomers waiting for a
  // place; the pending look at them. Server queue only.
  std::list<std::shared_ptr<Connection>> reading_;
  std::list<Newcomer> waiting_;
  std::shared_ptr<DispatchWorkItem> look_again_;
  std::chrono::steady_clock::time_point look_again_at_;
  // The listener has peers it may not take in until a connection closes.
  bool crowded_ = false;
  // Connections accepted since free memory was last handed back; the pending hand-back.
  std::size_t accepted_since_trim_ = 0;
  std::shared_ptr<DispatchWorkItem> trim_;
};

}  // namespace qmaudio
