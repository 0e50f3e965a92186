// The bound on open connections: strangers give way to a newcomer, one that has sent nothing
// before one that has, the one quiet longest first, and the real client's idle connections
// only when no stranger is left; a connection being answered never does, nor one whose request
// head carried the token, nor one whose request arrived whole and waits for a worker, nor one
// whose worker is at work on bytes it has taken. A short quiet is not yet grounds for eviction,
// except for a stranger past its patience; a newcomer that has itself sent nothing for the grace
// is turned away; with nothing to put out a newcomer waits.

#include "tts-server/src/http/connection_roster.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qmtts {
namespace {

using Clock = ConnectionRoster::Clock;
constexpr auto k_grace = std::chrono::milliseconds(40);
constexpr auto k_patience = std::chrono::milliseconds(200);

// A roster over stand-in sockets: the test says what each has sent and when its last byte
// came; the roster's looks see that, and it records whom it put out, and when.
struct Recorded {
    struct Socket {
        bool sent_any = true;
        bool head_arrived = false;
        Clock::time_point last = Clock::now();
        // Its client sends a byte whenever the roster looks.
        bool dribbling = false;
    };

    std::mutex mutex;
    std::vector<int> evicted;
    std::vector<Clock::time_point> at;
    std::map<int, Socket> sockets;
    ConnectionRoster roster;

    explicit Recorded(std::size_t capacity)
        : roster(
              {capacity, k_grace, k_patience},
              [this](int connection) {
                  const std::lock_guard lock(mutex);
                  evicted.push_back(connection);
                  at.push_back(Clock::now());
              },
              // Asked under the roster's own lock, which the test's changes never hold.
              [this](int connection) {
                  const std::lock_guard lock(mutex);
                  Socket& socket = sockets[connection];
                  if (socket.dribbling) socket.last = Clock::now();
                  return ConnectionRoster::Look{socket.head_arrived, socket.sent_any, Clock::now() - socket.last};
              }) {}

    // A socket that connected now, with some bytes of a request (or none).
    void connected(int connection, bool sent_any = true) {
        const std::lock_guard lock(mutex);
        sockets[connection] = Socket{sent_any, false, Clock::now(), false};
    }
    bool admit(int connection, bool sent_any = true) {
        connected(connection, sent_any);
        return roster.admit(connection);
    }
    // Its client sends another byte now.
    void heard(int connection) {
        const std::lock_guard lock(mutex);
        sockets[connection].sent_any = true;
        sockets[connection].last = Clock::now();
    }
    void head_arrived(int connection, bool arrived) {
        const std::lock_guard lock(mutex);
        sockets[connection].head_arrived = arrived;
    }
    // A request of the real client, answered: its connection idles from now.
    void answered(int connection) {
        roster.vouched(connection);
        roster.handling(connection);
        roster.waiting(connection);
    }

    std::vector<int> put_out() {
        const std::lock_guard lock(mutex);
        return evicted;
    }
};

TEST(ConnectionRosterTest, SilentStrangersGoFirstThenDribblingOnesAndTheRealClientsIdleOnesLast) {
    Recorded recorded(4);
    recorded.admit(1);
    recorded.answered(1);  // the real client's, idle
    recorded.admit(2);     // a stranger that sent part of a head
    recorded.admit(3, false);
    recorded.admit(4);
    recorded.roster.handling(4);
    std::this_thread::sleep_for(k_grace);

    recorded.admit(5);
    recorded.admit(6);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{3, 2}));

    // 5 and 6 are strangers still within their grace: the newcomer waits for them rather than
    // put out the real client's idle connection, and the one quiet longest goes.
    recorded.heard(6);
    recorded.admit(7);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{3, 2, 5}));

    // With no stranger left to wait for, the real client's idle one gives way.
    recorded.answered(6);
    recorded.answered(7);
    std::this_thread::sleep_for(k_grace);
    recorded.admit(8);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{3, 2, 5, 1}));
    EXPECT_EQ(recorded.roster.open(), 4U);

    // The evicted ones' workers close them later; the roster has already forgotten them, and
    // their numbers may come back as new connections.
    recorded.roster.closing(3);
    recorded.roster.closing(1);
    EXPECT_EQ(recorded.roster.open(), 4U);
    recorded.roster.closing(8);
    recorded.admit(3);
    EXPECT_EQ(recorded.roster.open(), 4U);
}

TEST(ConnectionRosterTest, ANewcomerPutsOutNoConnectionQuietLessThanTheGrace) {
    Recorded recorded(2);
    const Clock::time_point first = Clock::now();
    recorded.admit(1);
    recorded.admit(2);
    recorded.admit(3);
    ASSERT_EQ(recorded.put_out(), std::vector<int>{1});
    EXPECT_GE(recorded.at[0] - first, k_grace);

    // Waiting age counts from the last byte: 2 has just sent one, 3 has been quiet longer.
    std::this_thread::sleep_for(k_grace);
    recorded.heard(2);
    recorded.admit(4);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{1, 3}));
}

TEST(ConnectionRosterTest, AStrangerThatKeepsDribblingGivesWayAfterItsPatience) {
    Recorded recorded(1);
    const Clock::time_point admitted = Clock::now();
    recorded.admit(1);
    {
        const std::lock_guard lock(recorded.mutex);
        recorded.sockets[1].dribbling = true;
    }
    recorded.admit(2);
    ASSERT_EQ(recorded.put_out(), std::vector<int>{1});
    EXPECT_GE(recorded.at[0] - admitted, k_patience);
}

TEST(ConnectionRosterTest, ANewcomerThatSentNothingForTheGraceIsTurnedAwayAtTheBound) {
    Recorded recorded(1);
    recorded.admit(1);
    recorded.roster.handling(1);
    // It waited that long in the listen queue.
    recorded.connected(2, false);
    std::this_thread::sleep_for(k_grace);
    EXPECT_FALSE(recorded.roster.admit(2));
    // One that waits at the bound is turned away once its grace has passed.
    const Clock::time_point asked = Clock::now();
    EXPECT_FALSE(recorded.admit(3, false));
    EXPECT_GE(Clock::now() - asked, k_grace - std::chrono::milliseconds(5));
    EXPECT_EQ(recorded.put_out(), std::vector<int>{});
    // Below the bound a silent newcomer is taken like any other.
    recorded.roster.closing(1);
    EXPECT_TRUE(recorded.roster.admit(2));
}

TEST(ConnectionRosterTest, ARequestWhoseHeadCarriedTheTokenIsEndedOnlyByItsOwnDeadlines) {
    // 1's head carried the token and its worker waits for the body: however long it takes,
    // strangers give way around it.
    Recorded recorded(2);
    recorded.admit(1);
    recorded.roster.vouched(1);
    recorded.roster.awaiting(1);
    recorded.admit(2);
    std::this_thread::sleep_for(k_grace);
    recorded.admit(3);
    recorded.admit(4);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{2, 3}));

    // Answered, it is the real client's idle connection: the stranger still goes first.
    recorded.roster.handling(1);
    recorded.roster.waiting(1);
    std::this_thread::sleep_for(k_grace);
    recorded.admit(5);
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{2, 3, 4}));
}

TEST(ConnectionRosterTest, WithEveryConnectionBeingAnsweredANewcomerWaitsForOneToEnd) {
    Recorded recorded(2);
    recorded.admit(1);
    recorded.admit(2);
    recorded.roster.handling(1);
    recorded.roster.handling(2);
    auto newcomer = std::async(std::launch::async, [&] { return recorded.admit(3); });
    EXPECT_EQ(newcomer.wait_for(4 * k_grace), std::future_status::timeout);

    // Answered, 2 waits again: after its grace the newcomer takes its place.
    recorded.roster.waiting(2);
    EXPECT_TRUE(newcomer.get());
    EXPECT_EQ(recorded.put_out(), std::vector<int>{2});

    recorded.roster.handling(3);
    auto next = std::async(std::launch::async, [&] { return recorded.admit(4); });
    EXPECT_EQ(next.wait_for(4 * k_grace), std::future_status::timeout);
    recorded.roster.closing(1);
    EXPECT_TRUE(next.get());
    EXPECT_EQ(recorded.put_out(), std::vector<int>{2});
}

TEST(ConnectionRosterTest, ARequestThatArrivedWholeIsReadHoweverLongItWaitsForAWorker) {
    Recorded recorded(2);
    recorded.admit(1);
    recorded.admit(2);
    recorded.head_arrived(1, true);
    recorded.head_arrived(2, true);
    std::this_thread::sleep_for(k_grace);
    auto newcomer = std::async(std::launch::async, [&] { return recorded.admit(3); });
    EXPECT_EQ(newcomer.wait_for(4 * k_grace), std::future_status::timeout);
    EXPECT_EQ(recorded.put_out(), std::vector<int>{});

    // A worker took 1's head, and the head did not carry the token: 1 may go, and it is found
    // without any word from the connections.
    recorded.head_arrived(1, false);
    EXPECT_TRUE(newcomer.get());
    EXPECT_EQ(recorded.put_out(), std::vector<int>{1});
}

TEST(ConnectionRosterTest, AConnectionWhoseWorkerIsAtWorkOnItsBytesIsNeverPutOut) {
    // A worker took 1's request whole from the socket and is slow to see it through: nothing of
    // it is left to look at, yet it waits on nobody. 2's worker waits for the rest of its head.
    Recorded recorded(2);
    recorded.admit(1);
    recorded.admit(2);
    recorded.roster.reading(1);
    recorded.roster.reading(2);
    recorded.roster.awaiting(2);
    std::this_thread::sleep_for(k_grace);
    recorded.admit(3);
    EXPECT_EQ(recorded.put_out(), std::vector<int>{2});

    // With every worker at work the newcomer waits until one of them waits on its client again.
    recorded.roster.reading(3);
    auto newcomer = std::async(std::launch::async, [&] { return recorded.admit(4); });
    EXPECT_EQ(newcomer.wait_for(4 * k_grace), std::future_status::timeout);
    recorded.roster.awaiting(1);
    EXPECT_TRUE(newcomer.get());
    EXPECT_EQ(recorded.put_out(), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace qmtts
