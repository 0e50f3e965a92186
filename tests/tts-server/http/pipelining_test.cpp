// Requests sent one after another in one write on one connection (pipelined) are all answered,
// in order, bodies and all, and the connection stays open for the next.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tts_server_testing
