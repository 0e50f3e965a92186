// The bound on open connections: the longest waiter gives way to a newcomer, a connection being
// answered never does, nor one whose request arrived whole and waits for a worker, nor one whose
// worker is at work on bytes it has taken; a short wait is not yet grounds for eviction, and
// with nothing to put out a newcomer waits for a connection to end.

#include "tts-server/src/http/connection_roster.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qmtts {
namespace {

using Clock = ConnectionRoster::Clock;
constexpr auto k_grace = std::chrono::milliseconds(40);

// A roster that records whom it put out, and when; `whole` are the connections whose request
// has arrived whole, unread.
struct Recorded {
    std::mutex mutex;
    std::vector<int> evicted;
    std::vector<Clock::time_point> at;
    std::set<int> whole;
    ConnectionRoster roster;

    explicit Recorded(std::size_t capacity)
        : roster(
              capacity, k_grace,
              [this](int connection) {
                  const std::lock_guard lock(mutex);
                  evicted.push_back(connection);
                  at.push_back(Clock::now());
              },
              // Asked under the roster's own lock, which the test's changes to `whole` never hold.
              [this](int connection) {
                  const std::lock_guard lock(mutex);
                  return whole.contains(connection);
              }) {}

    void arrived_whole(int connection, bool is_whole) {
        const std::lock_guard lock(mutex);
        if (is_whole) {
            whole.insert(connection);
        } else {
            whole.erase(connection);
        }
    }

    std::vector<int> put_out() {
        const std::lock_guard lock(mutex);
        return evicted;
    }
};

TEST(ConnectionRosterTest, TheLongestWaiterGivesWayAndAConnectionBeingAnsweredNever) {
    Recorded recorded(3);
    for (int connection : {1, 2, 3}) recorded.roster.admit(connection);
    EXPECT_EQ(recorded.put_out(), std::vector<int>{});
    recorded.roster.handling(2);
    // 1 was answered and waits for its next request from now: 3 has waited longer.
    recorded.roster.handling(1);
    recorded.roster.waiting(1);
    std::this_thread::sleep_for(k_grace);

    recorded.roster.admit(4);
    recorded.roster.admit(5);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{3, 1}));
    EXPECT_EQ(recorded.roster.open(), 3U);

    // The evicted ones' workers close them later; the roster has already forgotten them, and
    // their numbers may come back as new connections.
    recorded.roster.closing(3);
    recorded.roster.closing(1);
    EXPECT_EQ(recorded.roster.open(), 3U);
    recorded.roster.closing(4);
    recorded.roster.admit(3);
    EXPECT_EQ(recorded.roster.open(), 3U);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{3, 1}));
}

TEST(ConnectionRosterTest, ANewcomerPutsOutNoConnectionThatHasWaitedLessThanTheGrace) {
    Recorded recorded(2);
    const Clock::time_point first = Clock::now();
    recorded.roster.admit(1);
    recorded.roster.admit(2);
    recorded.roster.admit(3);
    ASSERT_EQ(recorded.put_out(), std::vector<int>{1});
    EXPECT_GE(recorded.at[0] - first, k_grace);
}

TEST(ConnectionRosterTest, WithEveryConnectionBeingAnsweredANewcomerWaitsForOneToEnd) {
    Recorded recorded(2);
    recorded.roster.admit(1);
    recorded.roster.admit(2);
    recorded.roster.handling(1);
    recorded.roster.handling(2);
    auto newcomer = std::async(std::launch::async, [&] { recorded.roster.admit(3); });
    EXPECT_EQ(newcomer.wait_for(4 * k_grace), std::future_status::timeout);

    // Answered, 2 waits again: after its grace the newcomer takes its place.
    recorded.roster.waiting(2);
    newcomer.get();
    EXPECT_EQ(recorded.put_out(), std::vector<int>{2});

    recorded.roster.handling(3);
    auto next = std::async(std::launch::async, [&] { recorded.roster.admit(4); });
    EXPECT_EQ(next.wait_for(4 * k_grace), std::future_status::timeout);
    recorded.roster.closing(1);
    next.get();
    EXPECT_EQ(recorded.put_out(), std::vector<int>{2});
}

TEST(ConnectionRosterTest, ARequestThatArrivedWholeIsReadHoweverLongItWaitsForAWorker) {
    Recorded recorded(2);
    recorded.roster.admit(1);
    recorded.roster.admit(2);
    recorded.arrived_whole(1, true);
    recorded.arrived_whole(2, true);
    std::this_thread::sleep_for(k_grace);
    auto newcomer = std::async(std::launch::async, [&] { recorded.roster.admit(3); });
    EXPECT_EQ(newcomer.wait_for(4 * k_grace), std::future_status::timeout);
    EXPECT_EQ(recorded.put_out(), std::vector<int>{});

    // A worker took 1's head and now waits for the rest of its body: 1 may go, and it is found
    // without any word from the connections.
    recorded.arrived_whole(1, false);
    newcomer.get();
    EXPECT_EQ(recorded.put_out(), std::vector<int>{1});
}

TEST(ConnectionRosterTest, AConnectionWhoseWorkerIsAtWorkOnItsBytesIsNeverPutOut) {
    // A worker took 1's request whole from the socket and is slow to see it through: nothing of
    // it is left to look at, yet it waits on nobody. 2's worker waits for the rest of its head.
    Recorded recorded(2);
    recorded.roster.admit(1);
    recorded.roster.admit(2);
    recorded.roster.reading(1);
    recorded.roster.reading(2);
    recorded.roster.awaiting(2);
    std::this_thread::sleep_for(k_grace);
    recorded.roster.admit(3);
    EXPECT_EQ(recorded.put_out(), std::vector<int>{2});

    // With every worker at work the newcomer waits until one of them waits on its client again.
    recorded.roster.reading(3);
    auto newcomer = std::async(std::launch::async, [&] { recorded.roster.admit(4); });
    EXPECT_EQ(newcomer.wait_for(4 * k_grace), std::future_status::timeout);
    recorded.roster.awaiting(1);
    newcomer.get();
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace qmtts
