#include "tts-server/src/http/front_door.h"

#include <algorithm>

#include "tts-server/src/http/request_head.h"
#include "tts-server/src/os/memory_footprint.h"
#include "tts-server/src/os/stream_socket.h"

namespace qmtts {
namespace {

using Clock = DoorRoster::Clock;
using std::chrono::milliseconds;

// Accepts per turn before the held connections' bytes are looked at again.
constexpr int k_accepts_per_turn = 64;
// The longest wait of a turn: connections handed on close on other threads and may make room.
constexpr milliseconds k_longest_wait{20};
// With no descriptor left to accept with and nobody to put out, the door waits this long.
constexpr milliseconds k_out_of_descriptors_pause{20};
// What is read of a refused client's further bytes before its connection is closed, so that
// the close does not reset the refusal on its way.
constexpr std::size_t k_drain_max = 64U * 1024U;
constexpr std::size_t k_crowd = 64;

}  // namespace

FrontDoor::FrontDoor(int listener, std::string token, DoorLimits limits, std::unique_ptr<ReadinessPoller> poller,
                     HandOver hand_over)
    : listener_(listener),
      token_(std::move(token)),
      roster_(limits),
      poller_(std::move(poller)),
      hand_over_(std::move(hand_over)) {}

FrontDoor::~FrontDoor() {
    for (const auto& [connection, held] : held_) {
        if (poller_) poller_->forget(connection);
        close_socket(connection, true);
    }
}

bool FrontDoor::run() {
    // Accepting goes on until the system's queue is empty, and must then not wait.
    if (!poller_ || !set_blocking(listener_, false) || !poller_->watch(listener_)) return false;
    listening_ = true;
    std::vector<int> ready;
    while (!stopping_) {
        for (std::size_t closed = closed_since_.exchange(0); closed > 0; --closed) roster_.handed_closed();
        Clock::time_point now = Clock::now();
        for (const int connection : roster_.past_patience(now)) drop(connection);
        if (crowded_ && held_.empty()) {
            crowded_ = false;
            release_freed_memory();
        }
        resume_listening_when_due(now);
        if (!poller_->wait(next_wait(now), ready)) return false;
        for (const int fd : ready) {
            if (fd == listener_) {
                accept_some();
            } else if (held_.contains(fd)) {
                look_at(fd);
            }
        }
    }
    return true;
}

void FrontDoor::accept_some() {
    for (int turn = 0; turn < k_accepts_per_turn && listening_; ++turn) {
        const Clock::time_point now = Clock::now();
        if (roster_.full()) {
            const std::optional<int> out = roster_.to_shed(now);
            // Nobody may give way yet: newcomers wait in the system's queue until one may.
            if (!out) return pause_listening(now);
            drop(*out);
        }
        const Accepted accepted = accept_connection(listener_);
        if (accepted.fd >= 0) {
            take(accepted.fd);
            continue;
        }
        if (!accepted.out_of_descriptors) return;
        // The reserve is the server's own; a stranger gives way, or the door waits.
        if (const std::optional<int> out = roster_.to_shed(now)) {
            drop(*out);
            continue;
        }
        return pause_listening(now + k_out_of_descriptors_pause);
    }
}

void FrontDoor::take(int connection) {
    roster_.arrived(connection, Clock::now());
    held_[connection];
    if (held_.size() > k_crowd) crowded_ = true;
    if (!poller_->watch(connection)) return drop(connection);
    // A client that sends its request as it connects has usually sent it by now.
    look_at(connection);
}

void FrontDoor::look_at(int connection) {
    Held& held = held_[connection];
    const std::size_t room = k_request_head_max - std::min(k_request_head_max, held.bytes.size());
    const Received received = receive_now(connection, held.bytes, room);
    if (received == Received::some) roster_.heard(connection);
    const HeadVerdict verdict = examine_head(held.bytes, token_);
    if (verdict == HeadVerdict::incomplete) {
        if (received == Received::ended) drop(connection);
        return;
    }
    if (verdict != HeadVerdict::vouched) return refuse(connection, refusal_reply(verdict));
    std::string read_ahead = std::move(held.bytes);
    forget(connection);
    roster_.handed_on();
    if (!set_blocking(connection, true)) {
        close_socket(connection, true);
        roster_.handed_closed();
        return;
    }
    hand_over_(connection, std::move(read_ahead));
}

void FrontDoor::refuse(int connection, const std::string& reply) {
    forget(connection);
    send_now(connection, reply);
    std::string drained;
    receive_now(connection, drained, k_drain_max);
    end_sending(connection);
    close_socket(connection, false);
}

void FrontDoor::drop(int connection) {
    forget(connection);
    close_socket(connection, true);
}

void FrontDoor::forget(int connection) {
    poller_->forget(connection);
    roster_.left(connection);
    held_.erase(connection);
}

void FrontDoor::pause_listening(Clock::time_point until) {
    if (listening_) poller_->forget(listener_);
    listening_ = false;
    paused_until_ = until;
}

void FrontDoor::resume_listening_when_due(Clock::time_point now) {
    if (listening_ || now < paused_until_) return;
    if (roster_.full() && !roster_.to_shed(now)) return;
    listening_ = poller_->watch(listener_);
}

milliseconds FrontDoor::next_wait(Clock::time_point now) const {
    Clock::duration wait = k_longest_wait;
    const auto not_after = [&wait, now](std::optional<Clock::time_point> at) {
        if (at) wait = std::min(wait, *at - now);
    };
    not_after(roster_.next_patience_end());
    if (!listening_) {
        not_after(paused_until_);
        not_after(roster_.next_sheddable());
    }
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(wait));
}

}  // namespace qmtts
