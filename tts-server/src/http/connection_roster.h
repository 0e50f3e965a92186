#pragma once

// The open connections of the HTTP interface, bounded. Each one is either handling a request it
// has sent whole (its handler runs or its reply is written), or is in a request whose head
// carried the token, or waits: for its request, or idle between requests. At the bound a
// newcomer takes the place of a waiting connection that has been quiet (no byte from its
// client) for the grace at least, so clients that connect and then dribble or idle cannot lock
// out the ones that speak.
//
// Who gives way, cheapest first: a connection that has sent nothing at all, then one that has
// sent something but not yet shown the token, each the one quiet longest first; only when no
// such stranger is left, the real client's idle keep-alive connections. A stranger that has not
// shown the token within its patience is put out however it dribbles: a real client sends its
// head at once. Never put out: a connection handling its request, one whose request head
// carried the token (until it is answered only its own deadlines end it), one whose request
// has arrived whole and only waits for a worker to read it, and one whose worker is at work on
// bytes it has taken (it waits on nobody but itself). A newcomer that has itself sent nothing
// for the grace (it waited that long in the listen queue) is the one turned away. With nobody
// to put out the newcomer waits: for a stranger's grace to pass, or for a connection to end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace qmtts {

class ConnectionRoster {
public:
    using Clock = std::chrono::steady_clock;

    // What a look at a connection's socket shows.
    struct Look {
        // A whole request head has arrived and nobody has read it yet.
        bool head_arrived = false;
        bool sent_any = false;
        // Since its client's last byte, or since it connected when it has sent none.
        Clock::duration quiet{};
    };

    struct Limits {
        std::size_t capacity = 0;
        Clock::duration grace{};
        Clock::duration stranger_patience{};
    };

    // evict ends a connection that the roster gives up (for a socket: shutdown); it is called
    // while the connection is still open, before the roster forgets it. look looks at a
    // connection's socket.
    ConnectionRoster(Limits limits, std::function<void(int)> evict, std::function<Look(int)> look);

    // Takes a new connection, waiting, and returns true once there is room for it; false when
    // the newcomer itself gives way, and the caller closes it.
    bool admit(int connection);
    // Its worker waits for more of its request's bytes / has bytes of it to work on again.
    void awaiting(int connection);
    void reading(int connection);
    // The head of its request carries the token.
    void vouched(int connection);
    // Its request has been read whole.
    void handling(int connection);
    // Answered; idle until its next request from now.
    void waiting(int connection);
    // It is about to be closed. A connection evicted earlier is already forgotten.
    void closing(int connection);

    std::size_t open();

private:
    struct State {
        bool handling = false;
        // Its worker works on bytes it has taken: it does not wait for the client.
        bool at_work = false;
        // In a request whose head carried the token.
        bool vouched = false;
        // Has shown the token before: idle, it is the real client's.
        bool known = false;
        Clock::time_point admitted;
        // Since it was admitted or last answered.
        Clock::time_point since;
    };

    void update(int connection, const std::function<void(State&)>& change, bool wakes);

    const Limits limits_;
    const std::function<void(int)> evict_;
    const std::function<Look(int)> look_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<int, State> open_;
};

}  // namespace qmtts
