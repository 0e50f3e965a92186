#pragma once

// Admission to the engine for the requests that use it: load, unload and synthesis hold the
// engine one at a time. The HTTP library hands each connection a worker from a fixed pool
// before its request is read, so every request waiting here holds a worker; with all of them
// waiting, /status and /version would find none. The gate bounds the waiting instead: it
// admits at most a fixed number of syntheses (waiting or running) and a few loads and unloads
// besides, and refuses the rest at once, so the workers beyond those numbers stay free. A
// load or unload goes ahead of every waiting synthesis: it waits only for the one request
// that holds the engine, never for the queue behind it.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace qmtts {

class EngineGate {
public:
    enum class Use { control, synthesis };  // control: load and unload
    enum class Outcome { held, busy, abandoned };

    // Holds the engine while it lives, when its outcome is held.
    class Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass();
        Outcome outcome() const { return outcome_; }

    private:
        friend class EngineGate;
        Pass(EngineGate* gate, Use use, Outcome outcome) : gate_(gate), use_(use), outcome_(outcome) {}

        EngineGate* gate_;
        Use use_;
        Outcome outcome_;
    };

    // At most synthesis_room syntheses and control_room loads and unloads are admitted at a
    // time, each counted from its entry until its pass is released.
    EngineGate(std::size_t synthesis_room, std::size_t control_room);

    // Waits until the engine is free for this use and returns the pass that holds it. Busy, at
    // once, when the room of this use is full; abandoned when `abandoned` answers true while
    // waiting (asked every k_abandon_check_ms), so a client that left frees its worker early.
    Pass enter(Use use, const std::function<bool()>& abandoned = {});

    static constexpr int k_abandon_check_ms = 100;

    // Entries of this use admitted and waiting for the engine now.
    std::size_t waiting(Use use);

private:
    // Per use, indexed by the enumeration's value.
    struct Count {
        std::size_t room = 0;
        std::size_t admitted = 0;  // from entry until the pass is released
        std::size_t waiting = 0;   // admitted, engine not yet held
    };

    void release(Use use);
    Count& count(Use use) { return counts_[use == Use::control ? 0 : 1]; }

    std::mutex mutex_;
    std::condition_variable changed_;
    Count counts_[2];
    bool held_ = false;
};

}  // namespace qmtts
