#include "tts-server/src/http/connection_roster.h"

#include <utility>

namespace qmtts {

ConnectionRoster::ConnectionRoster(std::size_t capacity, Clock::duration grace, std::function<void(int)> evict,
                                   std::function<bool(int)> arrived_whole)
    : capacity_(capacity), grace_(grace), evict_(std::move(evict)), arrived_whole_(std::move(arrived_whole)) {}

void ConnectionRoster::admit(int connection) {
    std::unique_lock lock(mutex_);
    while (open_.size() >= capacity_) {
        auto longest = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            const State& state = it->second;
            if (state.handling || state.at_work || (longest != open_.end() && state.since >= longest->second.since)) {
                continue;
            }
            if (!arrived_whole_(it->first)) longest = it;
        }
        if (longest == open_.end()) {
            // A request that arrived whole is read without a word to the roster; look again
            // soon, as well as when a connection is answered or ends.
            changed_.wait_for(lock, grace_);
            continue;
        }
        const Clock::time_point due = longest->second.since + grace_;
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        evict_(longest->first);
        open_.erase(longest);
    }
    open_[connection] = State{false, false, Clock::now()};
}

void ConnectionRoster::awaiting(int connection) {
    set_at_work(connection, false);
}

void ConnectionRoster::reading(int connection) {
    set_at_work(connection, true);
}

void ConnectionRoster::set_at_work(int connection, bool at_work) {
    {
        const std::lock_guard lock(mutex_);
        const auto it = open_.find(connection);
        if (it == open_.end()) return;
        it->second.at_work = at_work;
    }
    // A newcomer may be waiting for this one to wait on its client.
    if (!at_work) changed_.notify_all();
}

void ConnectionRoster::handling(int connection) {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_.find(connection); it != open_.end()) it->second.handling = true;
}

void ConnectionRoster::waiting(int connection) {
    {
        const std::lock_guard lock(mutex_);
        const auto it = open_.find(connection);
        if (it == open_.end()) return;
        it->second = State{false, false, Clock::now()};
    }
    changed_.notify_all();
}

void ConnectionRoster::closing(int connection) {
    {
        const std::lock_guard lock(mutex_);
        if (open_.erase(connection) == 0) return;
    }
    changed_.notify_all();
}

std::size_t ConnectionRoster::open() {
    const std::lock_guard lock(mutex_);
    return open_.size();
}

}  // namespace qmtts
