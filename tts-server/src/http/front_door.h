#pragma once

// The HTTP interface's front door: one thread accepts every connection as it comes, never
// waiting for room, and holds it (a descriptor and the bytes it has sent, no worker) until it
// has shown a whole request head. A head with the token goes on to the HTTP library's workers
// with the bytes read so far; one without is answered 401 (a broken or overlong one 400, 414
// or 431) and closed at once. Strangers that send nothing, or a head too slowly, are held
// within the bound and put out by the roster's rules (door_roster.h), so they never keep a
// worker or the real client's requests waiting.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "tts-server/src/http/door_roster.h"
#include "tts-server/src/os/readiness_poller.h"

namespace qmtts {

class FrontDoor {
public:
    // Gives a connection whose head carried the token to a worker, with the bytes read from it
    // (its head and whatever followed); false when it could not (the callee then closed it).
    // Either way the connection is counted until handed_closed.
    using HandOver = std::function<bool(int connection, std::string read_ahead)>;

    FrontDoor(int listener, std::string token, DoorLimits limits, std::unique_ptr<ReadinessPoller> poller,
              HandOver hand_over);
    ~FrontDoor();
    FrontDoor(const FrontDoor&) = delete;
    FrontDoor& operator=(const FrontDoor&) = delete;

    // Serves until stop(); false when the listening socket cannot be watched.
    bool run();
    // From any thread.
    void stop() { stopping_ = true; }
    // A connection handed on has been closed by its worker; from any thread.
    void handed_closed() { ++closed_since_; }

private:
    struct Held {
        std::string bytes;
    };

    void accept_some();
    void take(int connection);
    void look_at(int connection);
    void refuse(int connection, const std::string& reply);
    void drop(int connection);
    void forget(int connection);
    void pause_listening(DoorRoster::Clock::time_point until);
    void resume_listening_when_due(DoorRoster::Clock::time_point now);
    std::chrono::milliseconds next_wait(DoorRoster::Clock::time_point now) const;

    const int listener_;
    const std::string token_;
    DoorRoster roster_;
    std::unique_ptr<ReadinessPoller> poller_;
    HandOver hand_over_;
    std::unordered_map<int, Held> held_;
    bool listening_ = false;
    DoorRoster::Clock::time_point paused_until_{};
    // Memory held for a crowd's heads goes back to the system once the crowd is gone.
    bool crowded_ = false;
    std::atomic<bool> stopping_{false};
    // Connections handed on and closed since the door last counted.
    std::atomic<std::size_t> closed_since_{0};
};

}  // namespace qmtts
