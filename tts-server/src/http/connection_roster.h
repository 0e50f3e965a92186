#pragma once

// The open connections of the HTTP interface, bounded. Each one is either handling a request it
// has sent whole (its handler runs or its reply is written) or waiting: for the rest of its
// request, or idle between requests. At the bound a new connection takes the place of the one
// that has waited longest, so clients that connect and then dribble or idle cannot lock out
// the ones that speak; a connection handling its request is never put out. One that has waited
// less than the grace is not put out either, nor one whose request has arrived whole and only
// waits for a worker to read it, nor one whose worker is at work on bytes it has taken (it
// waits on nobody but itself, and only a slow machine makes that take long): a burst of clients
// that send their requests at once gets them read instead of evicting one another, however
// slowly the workers get to them. With no connection to put out the newcomer waits for one to
// finish or to become one.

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

    // evict ends a connection that the roster gives up (for a socket: shutdown); it is called
    // while the connection is still open, before the roster forgets it. arrived_whole tells
    // whether a waiting connection holds a whole request not yet read (for a socket: a look at
    // its received bytes).
    ConnectionRoster(std::size_t capacity, Clock::duration grace, std::function<void(int)> evict,
                     std::function<bool(int)> arrived_whole);

    // Takes a new connection, waiting, from now. Returns once there is room for it.
    void admit(int connection);
    // Its worker waits for more of its request's bytes / has bytes of it to work on again.
    void awaiting(int connection);
    void reading(int connection);
    // Its request has been read whole.
    void handling(int connection);
    // Answered; waiting for its next request from now.
    void waiting(int connection);
    // It is about to be closed. A connection evicted earlier is already forgotten.
    void closing(int connection);

    std::size_t open();

private:
    struct State {
        bool handling = false;
        // Its worker works on bytes it has taken: it does not wait for the client.
        bool at_work = false;
        Clock::time_point since;
    };

    void set_at_work(int connection, bool at_work);

    const std::size_t capacity_;
    const Clock::duration grace_;
    const std::function<void(int)> evict_;
    const std::function<bool(int)> arrived_whole_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<int, State> open_;
};

}  // namespace qmtts
