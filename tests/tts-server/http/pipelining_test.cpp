// Requests sent one after another in one write on one connection (pipelined) are all answered,
// in order, bodies and all, and the connection stays open for the next. A request whose target
// is too long is answered 414 at once and ends its connection: what follows it is never read as
// a request of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

using PipeliningTest = SpeechServerTest;

TEST_F(PipeliningTest, EveryRequestOfOneWriteIsAnsweredInOrder) {
    const std::string auth = "Authorization: " + bearer() + "\r\n";
    const std::string version = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    // A refused load names the family it was sent, so each reply shows which request it answers.
    const auto load = [&auth](int k) {
        const std::string body = R"({"family":"f)" + std::to_string(k) + R"(","path":"m.json","sha256":""})";
        return "POST /load HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    for (const int count : {2, 5, 50}) {
        LoopbackConnection connection(ready_.port, std::chrono::seconds(10));
        std::string pipelined;
        for (int k = 0; k < count; ++k) pipelined += k % 2 == 0 ? version : load(k);
        ASSERT_TRUE(connection.send_all(pipelined)) << count;
        for (int k = 0; k < count; ++k) {
            const Reply reply = connection.read_framed_reply();
            if (k % 2 == 0) {
                EXPECT_EQ(reply.status, 200) << count << " requests, reply " << k;
                EXPECT_NE(reply.body.find(R"("build":)"), std::string::npos) << reply.body;
            } else {
                EXPECT_EQ(reply.status, 400) << count << " requests, reply " << k;
                EXPECT_EQ(reply.body, R"({"error":"bad_family","detail":"f)" + std::to_string(k) + R"("})");
            }
        }
        ASSERT_TRUE(connection.send_all(version));
        EXPECT_EQ(connection.read_framed_reply().status, 200) << count;
    }
}

TEST_F(PipeliningTest, ATooLongTargetIsAnsweredAtOnceAndEndsItsConnection) {
    const std::string auth = "Authorization: " + bearer() + "\r\n";
    const std::string version = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    const std::string too_long = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    const struct {
        const char* what;
        std::string sent;
        std::vector<int> statuses;  // in order; 0: the connection ended
    } cases[] = {
        {"alone", too_long, {414, 0}},
        {"followed by a valid request", too_long + version, {414, 0}},
        {"after a valid request", version + too_long, {200, 414, 0}},
        {"between valid requests", version + too_long + version, {200, 414, 0}},
    };
    for (const auto& c : cases) {
        LoopbackConnection connection(ready_.port, std::chrono::seconds(10));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(connection.send_all(c.sent)) << c.what;
        std::vector<int> statuses;
        for (std::size_t k = 0; k < c.statuses.size(); ++k) statuses.push_back(connection.read_framed_reply().status);
        EXPECT_EQ(statuses, c.statuses) << c.what;
        // Not at the head deadline of a next request that never comes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    }
}

}  // namespace
}  // namespace tts_server_testing
