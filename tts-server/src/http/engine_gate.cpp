/*
 * Lets one request at a time hold the engine, with one mutex over the counts and the held flag.
 * enter counts a request in and sleeps until its turn. The destructor of a held pass calls
 * release, which wakes the waiters to test again.
 */
#include "tts-server/src/http/engine_gate.h"

#include <chrono>
#include <utility>

namespace qmtts {

// The source loses its gate, so only one of the two passes releases.
EngineGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), use_(other.use_), outcome_(other.outcome_) {}

EngineGate::Pass::~Pass() {
    if (gate_ != nullptr && outcome_ == Outcome::held) gate_->release(use_);
}

EngineGate::EngineGate(std::size_t synthesis_room, std::size_t control_room) {
    count(Use::control).room = control_room;
    count(Use::synthesis).room = synthesis_room;
}

EngineGate::Pass EngineGate::enter(Use use, const std::function<bool()>& abandoned) {
    std::unique_lock lock(mutex_);
    Count& own = count(use);
    if (own.admitted >= own.room) return Pass(this, use, Outcome::busy);
    ++own.admitted;
    ++own.waiting;
    const auto free_for_use = [&] { return !held_ && (use == Use::control || count(Use::control).waiting == 0); };
    while (!free_for_use()) {
        changed_.wait_for(lock, std::chrono::milliseconds(k_abandon_check_ms));
        if (free_for_use() || !abandoned) continue;
        // The client's state is asked outside the gate's lock.
        lock.unlock();
        const bool gone = abandoned();
        lock.lock();
        // The engine may have been freed or taken while the lock was open, so a client still there
        // goes back to the loop's test.
        if (gone) {
            --own.admitted;
            --own.waiting;
            // A synthesis may have waited for this control entry to go first.
            changed_.notify_all();
            return Pass(this, use, Outcome::abandoned);
        }
    }
    --own.waiting;
    held_ = true;
    return Pass(this, use, Outcome::held);
}

std::size_t EngineGate::waiting(Use use) {
    const std::lock_guard lock(mutex_);
    return count(use).waiting;
}

void EngineGate::release(Use use) {
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
        --count(use).admitted;
    }
    // Wakes all, since a lone wake-up could reach a synthesis that must still yield to a waiting
    // control entry.
    changed_.notify_all();
}

}  // namespace qmtts
