// A request must arrive whole soon after its first byte, however slowly a client dribbles it;
// a body over the limit is refused at once, unread; refused clients lose their connection
// while well-behaved ones keep theirs for the next request.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The server's deadlines are 5 s for the head and 5 s more for the body; a client that keeps
// dribbling is cut off well before this, and without deadlines would go on to it.
constexpr seconds k_dribble_for{16};
constexpr seconds k_cut_off_within{12};
// What "at once" allows on a loaded machine; the library's per-read time-out is 5 s.
constexpr seconds k_at_once{3};

using RequestDeadlineTest = SpeechServerTest;

// Sends opening, then one `drop` every 250 ms until the server ends the connection or
// k_dribble_for has passed; how long the server let it go on.
Clock::duration dribble(int port, const std::string& opening, const std::string& drop) {
    LoopbackConnection connection(port, seconds(2));
    const Clock::time_point start = Clock::now();
    if (!connection.send_all(opening)) return Clock::duration::zero();
    while (Clock::now() - start < k_dribble_for && connection.send_all(drop)) {
        std::this_thread::sleep_for(milliseconds(250));
    }
    return Clock::now() - start;
}

TEST_F(RequestDeadlineTest, ADribbledHeadOrBodyIsCutOffWhateverItsPace) {
    const std::string auth = "Authorization: " + bearer() + "\r\n";
    const struct {
        const char* what;
        std::string opening;
        std::string drop;
    } cases[] = {
        {"head without the token", "GET /status HTTP/1.1\r\nX-A: ", "a"},
        {"head with the token", "GET /status HTTP/1.1\r\n" + auth + "X-A: ", "a"},
        {"body of a stated length", "POST /load HTTP/1.1\r\n" + auth + "Content-Length: 100000\r\n\r\n", " "},
        {"chunked body", "POST /synthesize HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", "1\r\n \r\n"},
    };
    std::vector<std::future<Clock::duration>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&] { return dribble(ready_.port, c.opening, c.drop); }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Clock::duration lasted = runs[i].get();
        EXPECT_GT(lasted, Clock::duration::zero()) << cases[i].what;
        EXPECT_LT(lasted, k_cut_off_within) << cases[i].what;
    }
    EXPECT_EQ(get("/status").status, 200);
}

TEST_F(RequestDeadlineTest, ABodyOverTheLimitIsRefusedAtOnceUnread) {
    const std::string head = "POST /load HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() + "\r\n";
    std::string chunked_past_limit;
    for (int i = 0; i < 17; ++i) chunked_past_limit += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    const struct {
        const char* what;
        std::string sent;  // the client sends this and then nothing, without ending the body
    } cases[] = {
        {"a length of 4 GiB and no body yet", head + "Content-Length: 4294967296\r\n\r\n"},
        {"a length of 2 MiB and its first half", head + "Content-Length: 2097152\r\n\r\n" + std::string(1048576, ' ')},
        {"chunks past 1 MiB, no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_past_limit},
    };
    for (const auto& c : cases) {
        LoopbackConnection connection(ready_.port, seconds(10));
        const Clock::time_point start = Clock::now();
        // Refused unread, the rest may meet a closed connection: sending may fail.
        connection.send_all(c.sent);
        const Reply reply = connection.read_reply();
        EXPECT_EQ(reply.status, 413) << c.what;
        EXPECT_LT(Clock::now() - start, k_at_once) << c.what;
    }
}

TEST_F(RequestDeadlineTest, AWellBehavedClientKeepsItsConnectionAndARefusedOneLosesIt) {
    const std::string version = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string with_token = version + "Authorization: " + bearer() + "\r\n\r\n";
    const struct {
        const char* what;
        std::string first;
        std::vector<int> statuses;  // of the first request and of one with the token after it; 0: closed
    } cases[] = {
        {"with the token", with_token, {200, 200}},
        {"without the token", version + "\r\n", {401, 0}},
        {"with a bad head", "GARBAGE\r\n\r\n", {400, 0}},
    };
    for (const auto& c : cases) {
        LoopbackConnection connection(ready_.port, seconds(10));
        std::vector<int> statuses;
        ASSERT_TRUE(connection.send_all(c.first)) << c.what;
        statuses.push_back(connection.read_framed_reply().status);
        connection.send_all(with_token);
        statuses.push_back(connection.read_framed_reply().status);
        EXPECT_EQ(statuses, c.statuses) << c.what;
    }
}

}  // namespace
}  // namespace tts_server_testing
