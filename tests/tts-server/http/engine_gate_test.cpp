// The engine gate: one holder at a time, bounded rooms that refuse at once, loads and unloads
// ahead of waiting syntheses, and waiters that leave when their client has gone.

#include "tts-server/src/http/engine_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qmtts {
namespace {

using Use = EngineGate::Use;
using Outcome = EngineGate::Outcome;

// Starting an async task does not say when it has queued, so the tests wait for the gate's own
// count. The count must be met exactly, and there is no time limit.
void wait_until_waiting(EngineGate& gate, Use use, std::size_t count) {
    while (gate.waiting(use) != count) std::this_thread::yield();
}

TEST(EngineGateTest, FullRoomsRefuseAtOnceWhileTheEngineIsHeld) {
    // One place for syntheses and two for loads and unloads. The holder takes up a control place
    // although waiting() does not count it, so holder plus one waiter fill the two and the next
    // control entry is busy.
    EngineGate gate(1, 2);
    // The optional lets the test give the engine back at a chosen moment: reset() destroys the
    // pass.
    std::optional<EngineGate::Pass> holder(gate.enter(Use::control));
    ASSERT_EQ(holder->outcome(), Outcome::held);
    // The pass is a temporary that dies at the end of this expression, so each task releases the
    // engine as soon as it has read the outcome.
    auto synthesis = std::async(std::launch::async, [&] { return gate.enter(Use::synthesis).outcome(); });
    auto control = std::async(std::launch::async, [&] { return gate.enter(Use::control).outcome(); });
    wait_until_waiting(gate, Use::synthesis, 1);
    wait_until_waiting(gate, Use::control, 1);
    EXPECT_EQ(gate.enter(Use::synthesis).outcome(), Outcome::busy);
    EXPECT_EQ(gate.enter(Use::control).outcome(), Outcome::busy);
    holder.reset();
    EXPECT_EQ(control.get(), Outcome::held);
    EXPECT_EQ(synthesis.get(), Outcome::held);
    // Every pass is gone: both rooms take entries again.
    EXPECT_EQ(gate.enter(Use::synthesis).outcome(), Outcome::held);
    EXPECT_EQ(gate.enter(Use::control).outcome(), Outcome::held);
}

TEST(EngineGateTest, LoadsAndUnloadsGoAheadOfWaitingSyntheses) {
    EngineGate gate(4, 2);
    std::mutex order_lock;
    std::vector<Use> order;
    // The use is noted while the pass is still alive, so the order recorded is the order in which
    // the engine was held.
    const auto enter_and_note = [&](Use use) {
        const EngineGate::Pass pass = gate.enter(use);
        const std::lock_guard lock(order_lock);
        order.push_back(use);
        return pass.outcome();
    };
    std::optional<EngineGate::Pass> holder(gate.enter(Use::synthesis));
    std::vector<std::future<Outcome>> entries;
    // With the holder these three fill the four synthesis places. They are queued before any
    // control entry, so a gate that served first come, first served would fail the order below.
    for (int i = 0; i < 3; ++i) entries.push_back(std::async(std::launch::async, enter_and_note, Use::synthesis));
    wait_until_waiting(gate, Use::synthesis, 3);
    for (int i = 0; i < 2; ++i) entries.push_back(std::async(std::launch::async, enter_and_note, Use::control));
    wait_until_waiting(gate, Use::control, 2);
    holder.reset();
    for (auto& entry : entries) EXPECT_EQ(entry.get(), Outcome::held);
    EXPECT_EQ(order, (std::vector<Use>{Use::control, Use::control, Use::synthesis, Use::synthesis, Use::synthesis}));
}

TEST(EngineGateTest, AWaiterWhoseClientLeftGivesUpItsRoom) {
    EngineGate gate(1, 1);
    std::optional<EngineGate::Pass> holder(gate.enter(Use::control));
    std::atomic<bool> gone{false};
    auto leaving = std::async(std::launch::async, [&] {
        // The gate learns of the departure only by calling this predicate: setting the flag
        // notifies nobody, so a waiting entry has to ask again by itself.
        return gate.enter(Use::synthesis, [&] { return gone.load(); }).outcome();
    });
    wait_until_waiting(gate, Use::synthesis, 1);
    gone = true;
    EXPECT_EQ(leaving.get(), Outcome::abandoned);
    // Its room takes the next synthesis although the engine is still held.
    auto next = std::async(std::launch::async, [&] { return gate.enter(Use::synthesis).outcome(); });
    // With a single synthesis place, the count can reach one again only if the abandoned entry
    // gave its place back.
    wait_until_waiting(gate, Use::synthesis, 1);
    holder.reset();
    EXPECT_EQ(next.get(), Outcome::held);
}

}  // namespace
}  // namespace qmtts
