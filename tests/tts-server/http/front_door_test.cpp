// The front door's rules without a server: what a first look at a connection's bytes decides,
// who gives way at the connection bound and when, and the door itself on loopback sockets with
// either waiting facility: heads with the token handed on with every byte read, others answered
// and closed, silent strangers put out for a newcomer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tts-server/src/http/door_roster.h"
#include "tts-server/src/http/front_door.h"
#include "tts-server/src/http/request_head.h"
#include "tts-server/src/os/readiness_poller.h"

namespace qmtts {
namespace {

using Clock = DoorRoster::Clock;
using std::chrono::milliseconds;

// The token the examined heads and the running door below are checked against. All its characters
// are alike, so a case that appends one more keeps the whole token as its beginning and differs
// only in length.
const std::string k_token(64, 'c');

// Each case is what has been read from a connection so far. The request line is judged as soon as
// it ends, before the rest of the head is there, while a missing token counts only once the blank
// line has come: until then a later line could still bring it.
TEST(RequestHeadTest, AHeadIsHandedOnOnlyWholeAndWithTheToken) {
    // Both pieces end with their own CR LF, so a case that adds one more "\r\n" adds the blank
    // line that ends the head.
    const std::string line = "GET /status HTTP/1.1\r\n";
    const std::string auth = "Authorization: Bearer " + k_token + "\r\n";
    const struct {
        const char* what;
        std::string bytes;
        HeadVerdict verdict;
    } cases[] = {
        {"nothing", "", HeadVerdict::incomplete},
        {"part of the request line", "GET /sta", HeadVerdict::incomplete},
        {"no blank line yet", line + auth, HeadVerdict::incomplete},
        {"whole, with the token", line + auth + "\r\n", HeadVerdict::vouched},
        {"whole, with a body after it", "POST /load HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}",
         HeadVerdict::vouched},
        {"the header name in other letters", line + "authorization: Bearer " + k_token + "\r\n\r\n",
         HeadVerdict::vouched},
        {"blanks around the value", line + "Authorization: \t Bearer " + k_token + " \r\n\r\n", HeadVerdict::vouched},
        {"the token on a later line", line + "Authorization: Basic x\r\n" + auth + "\r\n", HeadVerdict::vouched},
        {"HTTP/1.0", "GET /status HTTP/1.0\r\n" + auth + "\r\n", HeadVerdict::vouched},
        {"whole, without a token", line + "Host: 127.0.0.1\r\n\r\n", HeadVerdict::unauthorized},
        {"no header lines", line + "\r\n", HeadVerdict::unauthorized},
        {"a token one longer", line + "Authorization: Bearer " + k_token + "0\r\n\r\n", HeadVerdict::unauthorized},
        {"another scheme word", line + "Authorization: bearer " + k_token + "\r\n\r\n", HeadVerdict::unauthorized},
        {"two blanks after the scheme", line + "Authorization: Bearer  " + k_token + "\r\n\r\n",
         HeadVerdict::unauthorized},
        {"in another header", line + "X-Authorization: Bearer " + k_token + "\r\n\r\n", HeadVerdict::unauthorized},
        {"in the target", "GET /?Authorization:%20Bearer%20" + k_token + " HTTP/1.1\r\n\r\n",
         HeadVerdict::unauthorized},
        {"in the body", "POST /load HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + auth, HeadVerdict::unauthorized},
        {"no request line", "GARBAGE\r\n\r\n", HeadVerdict::bad_request},
        {"two words, before the head ends", "GET /status\r\nHost: x", HeadVerdict::bad_request},
        {"an unknown method", "FETCH /status HTTP/1.1\r\n" + auth + "\r\n", HeadVerdict::bad_request},
        {"another version", "GET /status HTTP/2.0\r\n" + auth + "\r\n", HeadVerdict::bad_request},
        {"an empty target", "GET  HTTP/1.1\r\n" + auth + "\r\n", HeadVerdict::bad_request},
        {"a request line ended by a bare LF", "GET /status HTTP/1.1\n" + auth + "\r\n", HeadVerdict::bad_request},
        {"a head of bare LFs", "GET /status HTTP/1.1\nAuthorization: Bearer " + k_token + "\n\n",
         HeadVerdict::bad_request},
        {"noise with a line feed", std::string("\x16\x03\x01\x02\x00\n\x01", 7), HeadVerdict::bad_request},
        {"a request line split between CR and LF", "GET /status HTTP/1.1\r", HeadVerdict::incomplete},
        {"a request line one short of the bound", "GET /" + std::string(k_request_head_max - 6, 'a'),
         HeadVerdict::incomplete},
        {"a request line at the bound", "GET /" + std::string(k_request_head_max - 5, 'a'), HeadVerdict::uri_too_long},
        {"header lines to the bound", line + "X-A: " + std::string(k_request_head_max, 'a'),
         HeadVerdict::head_too_large},
    };
    // "GET /" is five characters, so k_request_head_max - 6 letters make a line one short of the
    // bound, still incomplete, and k_request_head_max - 5 letters reach it. The noise case gives
    // its length, 7, because it holds a NUL at which a plain literal would be cut.
    for (const auto& c : cases) EXPECT_EQ(examine_head(c.bytes, k_token), c.verdict) << c.what;

    // A head of exactly the bound is looked at; one byte more is refused.
    const std::string padding_line = "X-A: \r\n";
    // Everything in the head but the filling: the two lines, "X-A: " with its CR LF, and 2 for the
    // blank line. The padding line is only counted here; the head is put together from its parts
    // below.
    const std::size_t fixed = line.size() + auth.size() + padding_line.size() + 2;
    std::string exact = line + auth + "X-A: " + std::string(k_request_head_max - fixed, 'a') + "\r\n\r\n";
    // If this sum were off, the two checks after it would no longer stand on either side of the
    // bound.
    ASSERT_EQ(exact.size(), k_request_head_max);
    EXPECT_EQ(examine_head(exact, k_token), HeadVerdict::vouched);
    // The extra byte lands before "Authorization" and makes it "bAuthorization", so this head has
    // no token either. That the verdict is head_too_large and not unauthorized shows that the size
    // is decided first.
    exact.insert(line.size(), "b");
    EXPECT_EQ(examine_head(exact, k_token), HeadVerdict::head_too_large);
}

// The reply is checked as text, since the door sends it on the bare socket without an HTTP library
// to complete it.
TEST(RequestHeadTest, EachRefusalIsAWholeReplyThatClosesTheConnection) {
    const struct {
        HeadVerdict verdict;
        std::string status_line;
        std::string body;
    } cases[] = {
        {HeadVerdict::unauthorized, "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
        {HeadVerdict::bad_request, "HTTP/1.1 400 Bad Request", R"({"error":"bad_request"})"},
        {HeadVerdict::uri_too_long, "HTTP/1.1 414 URI Too Long", R"({"error":"uri_too_long"})"},
        {HeadVerdict::head_too_large, "HTTP/1.1 431 Request Header Fields Too Large",
         R"({"error":"request_header_fields_too_large"})"},
    };
    for (const auto& c : cases) {
        const std::string reply = refusal_reply(c.verdict);
        EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
        // The length is worked out from the expected body, 24 for {"error":"unauthorized"}, so a
        // reply whose header and body disagree fails here or at the next check.
        EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
        // The blank line and the body must be the very end: a byte after them would lie outside
        // the announced length.
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
    }
    // A vouched head is handed on, and whoever takes it answers, so there is nothing to say here.
    EXPECT_EQ(refusal_reply(HeadVerdict::vouched), "");
}

// The reserve is what the server keeps for its own files and sockets; the connections and the
// reserve together have to fit into the descriptor limit.
TEST(DoorRosterTest, TheBoundLeavesTheServerAReserveAtEveryLimit) {
    // The list goes from a small limit to the largest value the type holds, which is how Linux
    // reports no limit at all.
    for (const std::uint64_t limit : std::initializer_list<std::uint64_t>{128, 256, 1024, 10240, 1048576, UINT64_MAX}) {
        const DoorLimits limits = door_limits_for(limit);
        // At a limit of 128 this leaves at most 64 connections, and the check below asks for at
        // least 16. At 256 at least 128 are asked for, which with the smallest reserve still
        // leaves 64 to spare.
        EXPECT_GE(reserved_descriptors(limit), 64U) << limit;
        EXPECT_LE(limits.connections + reserved_descriptors(limit), limit) << limit;
        // Room for the real client's requests and a crowd besides.
        EXPECT_GE(limits.connections, limit >= 256 ? 128U : 16U) << limit;
        // With the two the other way round, a held connection would reach the end of its patience
        // before it could ever give way to a newcomer.
        EXPECT_GT(limits.patience, limits.settle);
    }
}

// The roster is given its times as arguments, so this test and the next two never sleep and do not
// depend on how fast they run.
TEST(DoorRosterTest, SilentStrangersGiveWayFirstThenTheLongestHeldAndNoneBeforeItSettles) {
    // Room for 4 connections, 10 ms to settle before one may be shed, and 5 s of patience.
    DoorRoster roster({4, milliseconds(10), std::chrono::seconds(5)});
    const Clock::time_point start = Clock::now();
    roster.arrived(10, start);
    roster.arrived(11, start + milliseconds(1));
    // From here on 11 counts as having sent something, as 13 does below; 10 and 12 stay silent.
    roster.heard(11);
    roster.arrived(12, start + milliseconds(2));
    roster.arrived(13, start + milliseconds(3));
    roster.heard(13);
    EXPECT_TRUE(roster.full());

    // Not yet: the first arrived 5 ms ago.
    EXPECT_FALSE(roster.to_shed(start + milliseconds(5)));
    // The door can sleep until this moment: the oldest arrival plus the 10 ms it needs to settle.
    EXPECT_EQ(roster.next_sheddable(), start + milliseconds(10));

    std::vector<int> order;
    // At 50 ms even the last arrival, settled at 13 ms, may go, so the order below comes from
    // silence and age alone.
    const Clock::time_point later = start + milliseconds(50);
    while (const std::optional<int> out = roster.to_shed(later)) {
        order.push_back(*out);
        // The roster is told of each departure before it is asked again, as the door has to do
        // when it closes a connection.
        roster.left(*out);
    }
    // The silent ones go first, 10 before 12, although 11 came between them; then those heard
    // from, again the oldest first.
    EXPECT_EQ(order, (std::vector<int>{10, 12, 11, 13}));
    EXPECT_EQ(roster.held(), 0U);
    EXPECT_FALSE(roster.next_sheddable());
}

TEST(DoorRosterTest, ConnectionsHandedOnCountUntilClosedAndAreNeverShed) {
    DoorRoster roster({2, milliseconds(10), std::chrono::seconds(5)});
    const Clock::time_point start = Clock::now();
    roster.arrived(10, start);
    // Handing on takes two steps: the connection leaves the held ones, then it is counted among
    // those handed on.
    roster.left(10);
    roster.handed_on();
    roster.arrived(11, start);
    // One handed on and one held make up the bound of 2.
    EXPECT_TRUE(roster.full());
    // 10 arrived no later than 11 and would go first if it were still held, but a worker may be
    // using it, so only 11 is offered.
    EXPECT_EQ(roster.to_shed(start + std::chrono::seconds(1)), 11);
    // Only this call gives the place back; without it the door would stay fuller with each request
    // served.
    roster.handed_closed();
    EXPECT_FALSE(roster.full());
    EXPECT_EQ(roster.handed(), 0U);
}

TEST(DoorRosterTest, AHeldConnectionGoesAtItsPatienceWhateverItSent) {
    // A bound of 100 keeps crowding out of the test: only patience counts here.
    DoorRoster roster({100, milliseconds(10), std::chrono::seconds(5)});
    const Clock::time_point start = Clock::now();
    roster.arrived(10, start);
    roster.heard(10);
    roster.arrived(11, start + std::chrono::seconds(1));
    roster.arrived(12, start + std::chrono::seconds(2));
    roster.heard(12);
    // 10 has been heard from and still ends at 5 s: sending bytes does not buy more time, or a
    // slow sender could keep its place for good.
    EXPECT_EQ(roster.next_patience_end(), start + std::chrono::seconds(5));
    EXPECT_TRUE(roster.past_patience(start + milliseconds(4999)).empty());
    // At 6.5 s the patience of 10 (5 s) and of 11 (6 s) is over and that of 12 (7 s) is not. The
    // silent 11 is listed before 10, although it came later.
    EXPECT_EQ(roster.past_patience(start + milliseconds(6500)), (std::vector<int>{11, 10}));
    roster.left(10);
    roster.left(11);
    EXPECT_EQ(roster.next_patience_end(), start + std::chrono::seconds(7));
}

// A loopback client of the door.
class Client {
public:
    // Connected at once, or only by connect() (its socket is open already).
    explicit Client(int port, bool connect_now = true) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(port) {
        // A failed connect does not stop the constructor; it shows when send() returns false.
        if (connect_now) connect();
    }
    bool connect() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The system completes a connection to a listening socket by itself, so this can succeed
        // before the door has accepted anything.
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        return connected_;
    }
    ~Client() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after its number had gone to
    // another socket.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(const std::string& bytes) {
        // A send that takes only part of the bytes counts as failed. MSG_NOSIGNAL turns a
        // connection closed by the door into an error instead of a signal that would end the test
        // process.
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the door closes (or 2 s pass); ended tells whether it closed.
    std::string read_to_end(bool& ended) {
        std::string bytes;
        ended = false;
        const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until) {
            pollfd entry{fd_, POLLIN, 0};
            // The short wait lets the loop look at its deadline again; a timeout leaves ended
            // false.
            if (::poll(&entry, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result may be a reset, as when the door
            // closes with bytes still unread. Both mean that the connection is over.
            if (got <= 0) {
                ended = true;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    int fd_;
    int port_;
    bool connected_ = false;
};

// Lowers this process's soft descriptor limit to what it holds open now and `more`, for as
// long as it lives.
class FewDescriptorsLeft {
public:
    explicit FewDescriptorsLeft(std::uint64_t more) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Every entry of this folder is an open descriptor of the process, the one used for the
        // listing among them.
        const auto open = static_cast<std::uint64_t>(
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
        // Only the soft limit changes. The hard one stays as it was, so the destructor may raise
        // the soft limit again without privileges.
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(open + more);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FewDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    FewDescriptorsLeft(const FewDescriptorsLeft&) = delete;
    FewDescriptorsLeft& operator=(const FewDescriptorsLeft&) = delete;

private:
    rlimit saved_{};
};

struct Handed {
    // Already closed when it is recorded, so it is a bare number that must not be read from or
    // closed again.
    int connection;
    std::string read_ahead;
};

// A door on a loopback listener, run on its own thread; what it hands on is answered "handed"
// and closed here, as a worker would.
class RunningDoor {
public:
    RunningDoor(DoorLimits limits, std::unique_ptr<ReadinessPoller> poller)
        : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays zero, so the system picks a free one, and getsockname below tells which.
        // Test runs side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        door_ = std::make_unique<FrontDoor>(listener_, k_token, limits, std::move(poller),
                                            [this](int connection, std::string read_ahead) {
                                                ::send(connection, "handed", 6, MSG_NOSIGNAL);
                                                ::close(connection);
                                                // Without this call each connection handed on would
                                                // go on counting against the door's bound.
                                                door_->handed_closed();
                                                // The record is made on the door's side while a test
                                                // may be reading it through handed(), hence the
                                                // lock.
                                                const std::lock_guard lock(mutex_);
                                                handed_.push_back({connection, std::move(read_ahead)});
                                                return true;
                                            });
        // Started last, when the door and the port it serves are in place.
        thread_ = std::thread([this] { ran_ = door_->run(); });
    }
    ~RunningDoor() {
        // The order matters: stop() lets run() return, without which join() would wait for ever.
        // The handler uses door_, so the door may go only after its thread, and the listener it
        // was given is closed last.
        door_->stop();
        thread_.join();
        door_.reset();
        ::close(listener_);
    }
    RunningDoor(const RunningDoor&) = delete;
    RunningDoor& operator=(const RunningDoor&) = delete;

    int port() const { return port_; }
    std::vector<Handed> handed() {
        // Returns a copy made under the lock, so the caller can walk through it while the door
        // goes on recording.
        const std::lock_guard lock(mutex_);
        return handed_;
    }

private:
    int listener_;
    int port_ = 0;
    std::unique_ptr<FrontDoor> door_;
    std::thread thread_;
    bool ran_ = false;
    std::mutex mutex_;
    std::vector<Handed> handed_;
};

// The parameter chooses the waiting facility: true for the portable one, false for the system's
// own.
class FrontDoorTest : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<ReadinessPoller> poller() const {
        // A new one for each door, which takes it over.
        return GetParam() ? open_portable_readiness_poller() : open_readiness_poller();
    }
};

TEST_P(FrontDoorTest, TheTokensHeadGoesOnWithEveryByteReadAndOthersAreAnsweredAndClosed) {
    // A bound of 16 is more than the six cases need, so no client is put out to make room.
    RunningDoor door({16, milliseconds(10), std::chrono::seconds(5)}, poller());
    // The body and the beginning of a second request travel with the head. Bytes read past the
    // head cannot be read from the socket again, so they have to go along.
    const std::string with_token = "POST /load HTTP/1.1\r\nAuthorization: Bearer " + k_token +
                                   "\r\nContent-Length: 2\r\n\r\n{}GET /status HTTP/1.1\r\n";
    const struct {
        const char* what;
        std::vector<std::string> pieces;  // sent 20 ms apart
        std::string reply_starts;
    } cases[] = {
        {"with the token, a body and more", {with_token}, "handed"},
        {"with the token in pieces", {with_token.substr(0, 30), with_token.substr(30)}, "handed"},
        {"without the token", {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 401 "},
        {"a pipeline without the token", {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 401 "},
        {"no request line", {"GARBAGE\r\n\r\n"}, "HTTP/1.1 400 "},
        {"a target too long", {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"}, "HTTP/1.1 414 "},
    };
    for (const auto& c : cases) {
        Client client(door.port());
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(client.send(piece)) << c.what;
            // The pause gives the door time to read the first piece by itself. Cut at 30, that
            // piece ends within the word Authorization: 21 bytes of request line and 9 of the
            // name.
            std::this_thread::sleep_for(milliseconds(20));
        }
        bool ended = false;
        EXPECT_TRUE(client.read_to_end(ended).starts_with(c.reply_starts)) << c.what;
        EXPECT_TRUE(ended) << c.what;
    }
    const std::vector<Handed> handed = door.handed();
    // Two of the cases carry the token; the refused ones must not have reached the handler.
    ASSERT_EQ(handed.size(), 2U);
    // This holds for the request sent in two pieces as well: the door joined what it read.
    for (const Handed& h : handed) EXPECT_EQ(h.read_ahead, with_token);
}

TEST_P(FrontDoorTest, AtTheBoundASilentStrangerGivesWayToANewcomer) {
    constexpr std::size_t k_bound = 4;
    RunningDoor door({k_bound, milliseconds(10), std::chrono::seconds(5)}, poller());
    std::vector<std::unique_ptr<Client>> strangers;
    for (std::size_t k = 0; k < k_bound; ++k) strangers.push_back(std::make_unique<Client>(door.port()));
    // Longer than the 10 ms to settle, so the strangers can be shed when the client comes.
    std::this_thread::sleep_for(milliseconds(50));

    Client client(door.port());
    ASSERT_TRUE(client.send("GET /status HTTP/1.1\r\nAuthorization: Bearer " + k_token + "\r\n\r\n"));
    bool ended = false;
    EXPECT_EQ(client.read_to_end(ended), "handed");
    // The first stranger went for it; the others are still held.
    EXPECT_TRUE((strangers.front()->read_to_end(ended), ended));
    // The handler closes the connection before it records it, so the client can see the end a
    // moment earlier than the record is there.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(door.handed().size(), 1U);
}

// Whatever the bound, the system may have no descriptor left to accept with (the server's own
// work took them, or the limit is lower than thought): a stranger gives way, and the door does
// not wait for one to leave by itself.
TEST_P(FrontDoorTest, WithNoDescriptorLeftAStrangerGivesWayToANewcomer) {
    // Nine connections never come near a bound of 1000, so the door can only learn of the shortage
    // when it accepts.
    RunningDoor door({1000, milliseconds(10), std::chrono::seconds(5)}, poller());
    constexpr int k_strangers = 8;
    // Every socket of this process is opened before the limit comes down.
    std::vector<std::unique_ptr<Client>> strangers;
    // The sockets exist but are not connected: opening one under the lowered limit could itself
    // fail.
    for (int k = 0; k < k_strangers; ++k) strangers.push_back(std::make_unique<Client>(door.port(), false));
    Client client(door.port(), false);
    Clock::time_point asked;
    {
        // Fewer than the eight strangers, so the door runs out while some of them are still
        // waiting to be accepted.
        const FewDescriptorsLeft few(3);
        for (const auto& stranger : strangers) ASSERT_TRUE(stranger->connect());
        // Time for the door to accept what it can and for those connections to settle.
        std::this_thread::sleep_for(milliseconds(100));
        asked = Clock::now();
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send("GET /status HTTP/1.1\r\nAuthorization: Bearer " + k_token + "\r\n\r\n"));
        bool ended = false;
        EXPECT_EQ(client.read_to_end(ended), "handed");
    }
    // The strangers have 5 s of patience, so an answer within one second means that one was put
    // out rather than waited for.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
}

TEST_P(FrontDoorTest, AStrangerThatNeverEndsItsHeadIsPutOutAtItsPatience) {
    RunningDoor door({16, milliseconds(10), milliseconds(300)}, poller());
    Client stranger(door.port());
    // A header line is begun and never ended, so the stranger has been heard from but its head
    // stays incomplete.
    ASSERT_TRUE(stranger.send("GET /status HTTP/1.1\r\nX-A: "));
    const Clock::time_point start = Clock::now();
    bool ended = false;
    // It is closed without a reply: there was no whole request to answer.
    EXPECT_EQ(stranger.read_to_end(ended), "");
    EXPECT_TRUE(ended);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // The patience of 300 ms runs from the arrival and the clock here starts only after the send,
    // hence the margin of 50 ms.
    EXPECT_GE(Clock::now() - start, milliseconds(250));
}

// Each test above that takes the parameter runs once with either facility, and the name of the run
// tells which.
INSTANTIATE_TEST_SUITE_P(Pollers, FrontDoorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& portable) {
                             return portable.param ? std::string("portable") : std::string("system");
                         });

}  // namespace
}  // namespace qmtts
