/*
 * Keeps the number of open connections within a capacity by choosing which quiet one to evict when
 * a newcomer finds the roster full. The state reports set flags that shield a connection or expose
 * it, and admit scans them again whenever it is woken or a deadline passes. One mutex guards the
 * map.
 */
#include "tts-server/src/http/connection_roster.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qmtts {
namespace {

using Clock = ConnectionRoster::Clock;

// Lower gives way first.
enum class Rank { silent, stranger, idle_client };

struct Candidate {
    int connection;
    Rank rank;
    Clock::duration quiet;

    // A silent connection quiet for 6 s goes before a stranger quiet for 20 s; within one rank the
    // longer quiet goes first.
    bool before(const Candidate& other) const {
        return rank != other.rank ? rank < other.rank : quiet > other.quiet;
    }
};

void keep_best(std::optional<Candidate>& best, const Candidate& candidate) {
    if (!best || candidate.before(*best)) best = candidate;
}

}  // namespace

ConnectionRoster::ConnectionRoster(Limits limits, std::function<void(int)> evict, std::function<Look(int)> look)
    : limits_(limits), evict_(std::move(evict)), look_(std::move(look)) {}

bool ConnectionRoster::admit(int connection) {
    std::unique_lock lock(mutex_);
    while (open_.size() >= limits_.capacity) {
        const Clock::time_point now = Clock::now();
        // Bytes that arrive and answers that go change who may give way: look again by then
        // at the latest.
        Clock::time_point next = now + limits_.grace;
        const auto not_before = [&next, now](Clock::duration left) { next = std::min(next, now + left); };

        const Look newcomer = look_(connection);
        // A newcomer still silent after the grace period is refused and not entered in the map;
        // one that has sent something keeps waiting for a place.
        if (!newcomer.sent_any) {
            if (newcomer.quiet >= limits_.grace) return false;
            not_before(limits_.grace - newcomer.quiet);
        }

        std::optional<Candidate> stranger;
        std::optional<Candidate> client;
        bool strangers_waiting = false;
        for (const auto& [open, state] : open_) {
            if (state.handling || state.at_work || state.vouched) continue;
            const Look look = look_(open);
            if (look.head_arrived) continue;
            // Quiet since its client's last byte or its own admission or answer, the later.
            Clock::duration quiet = std::min(look.quiet, now - state.since);
            if (state.known) {
                if (quiet >= limits_.grace) keep_best(client, {open, Rank::idle_client, quiet});
                continue;
            }
            strangers_waiting = true;
            Clock::duration left = limits_.grace - quiet;
            if (look.sent_any) {
                // Patience runs from admission, so trickling bytes cannot hold a place for ever.
                // With a grace of 5 s and a patience of 30 s, a stranger admitted 30 s ago whose
                // last byte came 1 s ago counts as quiet for 5 s and may go; at 28 s the next look
                // comes within 2 s.
                const Clock::duration patience_left = limits_.stranger_patience - (now - state.admitted);
                if (patience_left <= Clock::duration::zero()) quiet = std::max(quiet, limits_.grace);
                left = std::min(left, patience_left);
            }
            if (quiet >= limits_.grace) {
                keep_best(stranger, {open, look.sent_any ? Rank::stranger : Rank::silent, quiet});
            } else {
                not_before(left);
            }
        }
        // The real client's idle connections give way only when no stranger is left to wait for.
        const std::optional<Candidate> out = stranger ? stranger : strangers_waiting ? std::nullopt : client;
        if (out) {
            // Called with the mutex held. The entry goes at once, so the loop can check the
            // capacity again without waiting for closing.
            evict_(out->connection);
            open_.erase(out->connection);
            continue;
        }
        // Sleeps at least 1 ms, so a deadline almost due does not become a busy loop.
        changed_.wait_until(lock, std::max(next, now + std::chrono::milliseconds(1)));
    }
    const Clock::time_point now = Clock::now();
    open_[connection] = State{false, false, false, false, now, now};
    return true;
}

// A report for a connection already evicted finds no entry and is ignored.
void ConnectionRoster::update(int connection, const std::function<void(State&)>& change, bool wakes) {
    {
        const std::lock_guard lock(mutex_);
        const auto it = open_.find(connection);
        if (it == open_.end()) return;
        change(it->second);
    }
    // A newcomer may be waiting for this one to wait on its client, or to be answered.
    if (wakes) changed_.notify_all();
}

void ConnectionRoster::awaiting(int connection) {
    update(connection, [](State& state) { state.at_work = false; }, true);
}

void ConnectionRoster::reading(int connection) {
    update(connection, [](State& state) { state.at_work = true; }, false);
}

// A later waiting clears vouched but leaves known set, so between requests the connection ranks as
// an idle client, not a stranger.
void ConnectionRoster::vouched(int connection) {
    update(
        connection,
        [](State& state) {
            state.vouched = true;
            state.known = true;
        },
        false);
}

void ConnectionRoster::handling(int connection) {
    update(connection, [](State& state) { state.handling = true; }, false);
}

// Resetting since makes quiet count from the answer: after 40 s of handling it begins at zero, not
// at 40 s.
void ConnectionRoster::waiting(int connection) {
    update(
        connection,
        [](State& state) {
            state.handling = false;
            state.at_work = false;
            state.vouched = false;
            state.since = Clock::now();
        },
        true);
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
