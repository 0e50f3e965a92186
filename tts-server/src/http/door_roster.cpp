#include "tts-server/src/http/door_roster.h"

#include <algorithm>

namespace qmtts {
namespace {

using Clock = DoorRoster::Clock;

// Past this many held connections a crowd is only held longer, not served better; the bound
// also caps the memory of the heads held (8 KiB each at most).
constexpr std::size_t k_connections_cap = 2048;
// The server's own descriptors: its standard streams, the listening socket and the poller,
// model files (a model may be several), reference and output WAVs with their temporaries, the
// root it holds, and what the system's libraries open when first used. A few dozen at most;
// a quarter of a small limit keeps well clear of that.
constexpr std::uint64_t k_reserve_min = 64;
constexpr std::uint64_t k_reserve_max = 256;
constexpr std::size_t k_connections_min = 16;

// A client that connects to send a request it has at hand has sent it long before this.
constexpr auto k_settle = std::chrono::milliseconds(10);
// A real client's head comes in one piece; one that has not come whole this long after the
// connection is a stranger's, whatever its pace (the same allowance a head has once a worker
// reads it).
constexpr auto k_patience = std::chrono::seconds(5);

}  // namespace

std::uint64_t reserved_descriptors(std::uint64_t descriptor_limit) {
    return std::clamp(descriptor_limit / 4, k_reserve_min, k_reserve_max);
}

DoorLimits door_limits_for(std::uint64_t descriptor_limit) {
    const std::uint64_t reserve = reserved_descriptors(descriptor_limit);
    const std::uint64_t room = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
    const std::size_t connections =
        std::max(k_connections_min, static_cast<std::size_t>(std::min<std::uint64_t>(room, k_connections_cap)));
    return {connections, k_settle, k_patience};
}

void DoorRoster::arrived(int connection, Clock::time_point now) {
    left(connection);
    held_[connection] = Entry{now, false};
    silent_.emplace(now, connection);
}

void DoorRoster::heard(int connection) {
    const auto found = held_.find(connection);
    if (found == held_.end() || found->second.heard) return;
    found->second.heard = true;
    silent_.erase({found->second.arrived, connection});
    heard_.emplace(found->second.arrived, connection);
}

void DoorRoster::left(int connection) {
    const auto found = held_.find(connection);
    if (found == held_.end()) return;
    (found->second.heard ? heard_ : silent_).erase({found->second.arrived, connection});
    held_.erase(found);
}

std::optional<int> DoorRoster::to_shed(Clock::time_point now) const {
    for (const Queue* queue : {&silent_, &heard_}) {
        if (!queue->empty() && now - queue->begin()->first >= limits_.settle) return queue->begin()->second;
    }
    return std::nullopt;
}

std::optional<Clock::time_point> DoorRoster::first_arrival() const {
    std::optional<Clock::time_point> first;
    for (const Queue* queue : {&silent_, &heard_}) {
        if (!queue->empty() && (!first || queue->begin()->first < *first)) first = queue->begin()->first;
    }
    return first;
}

std::optional<Clock::time_point> DoorRoster::next_sheddable() const {
    const std::optional<Clock::time_point> first = first_arrival();
    if (!first) return std::nullopt;
    return *first + limits_.settle;
}

std::vector<int> DoorRoster::past_patience(Clock::time_point now) const {
    std::vector<int> past;
    for (const Queue* queue : {&silent_, &heard_}) {
        for (const auto& [arrived, connection] : *queue) {
            if (now - arrived < limits_.patience) break;
            past.push_back(connection);
        }
    }
    return past;
}

std::optional<Clock::time_point> DoorRoster::next_patience_end() const {
    const std::optional<Clock::time_point> first = first_arrival();
    if (!first) return std::nullopt;
    return *first + limits_.patience;
}

}  // namespace qmtts
