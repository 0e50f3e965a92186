#pragma once

// Who the HTTP front door holds: every connection that has not yet shown a whole request head,
// with no worker of its own, and how many it has handed on to workers. Together they never pass
// the connection bound, which leaves a reserve of descriptors that strangers cannot take.
//
// At the bound a newcomer is taken only in place of a held connection that has had its settle
// time (enough for a client that sends its request at once to have done so): first the one
// that has sent nothing, then one that has sent part of a head, each the longest held first. A
// real client sends its head as it connects, so a connection held longest without one is the
// surest stranger, and the newest arrival, the likeliest real client, goes last. A connection
// handed on is never put out here (its worker has its deadlines). A held connection past its
// patience goes whatever the bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace qmtts {

struct DoorLimits {
    // Held plus handed on.
    std::size_t connections = 0;
    std::chrono::steady_clock::duration settle{};
    std::chrono::steady_clock::duration patience{};
};

// The bounds for a process whose soft descriptor limit is `descriptor_limit`.
DoorLimits door_limits_for(std::uint64_t descriptor_limit);
// Descriptors kept back for the server's own work at that limit.
std::uint64_t reserved_descriptors(std::uint64_t descriptor_limit);

class DoorRoster {
public:
    using Clock = std::chrono::steady_clock;

    explicit DoorRoster(DoorLimits limits) : limits_(limits) {}

    // A connection taken in, holding nothing yet.
    void arrived(int connection, Clock::time_point now);
    // It has sent bytes (not yet a whole head).
    void heard(int connection);
    // It is held no more: closed, or handed on (then counted until handed_closed).
    void left(int connection);
    void handed_on() { ++handed_; }
    void handed_closed() {
        if (handed_ > 0) --handed_;
    }

    bool full() const { return held_.size() + handed_ >= limits_.connections; }
    // The held connection to put out for a newcomer now, if any may go yet.
    std::optional<int> to_shed(Clock::time_point now) const;
    // When one may go at the earliest (its settle time ends); nothing when none is held.
    std::optional<Clock::time_point> next_sheddable() const;
    // The held connections past their patience.
    std::vector<int> past_patience(Clock::time_point now) const;
    // When the next one will be; nothing when none is held.
    std::optional<Clock::time_point> next_patience_end() const;

    std::size_t held() const { return held_.size(); }
    std::size_t handed() const { return handed_; }
    const DoorLimits& limits() const { return limits_; }

private:
    struct Entry {
        Clock::time_point arrived;
        bool heard = false;
    };
    // Ordered by arrival (then descriptor), silent and heard apart: the first of each goes first.
    using Queue = std::set<std::pair<Clock::time_point, int>>;

    // The arrival of the connection held longest.
    std::optional<Clock::time_point> first_arrival() const;

    DoorLimits limits_;
    std::unordered_map<int, Entry> held_;
    Queue silent_;
    Queue heard_;
    std::size_t handed_ = 0;
};

}  // namespace qmtts
