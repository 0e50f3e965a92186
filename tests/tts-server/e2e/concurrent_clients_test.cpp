// The shipped speech server under many clients at once while it synthesises: every request
// gets a well-formed answer, the synthesis still writes its file, the resident size does not
// grow with the number of requests, and the server answers afterwards. Loopback only.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/resident_size_bound.h"
#include "tests/tts-server/support/demo_model_fixture.h"

namespace tts_server_testing {
namespace {

constexpr int k_clients = 16;
constexpr int k_requests = 200;
// Over the body limit of 1 MiB.
constexpr std::size_t k_oversized_body = 2U * 1024U * 1024U;
// Allowed growth of the resident size over a warmed-up server: far below what keeping even a
// few hundred bytes per request, or one oversized body, would add.
constexpr std::uint64_t k_resident_slack = 8U * 1024U * 1024U;

using test_support::k_resident_size_is_bounded;

struct Expected {
    int status;
    std::string body;
    bool body_is_prefix = false;  // for replies that carry a changing number at the end
};

class ConcurrentClientsTest : public DemoModelServerTest {
protected:
    // The mix the clients send, one kind after another, and what each must be answered.
    std::pair<std::string, Expected> mixed_request(int index) const {
        switch (index % 5) {
        case 0:
            return {request_text("GET", "/status", bearer()),
                    {200, R"({"loaded":{"family":"qwen3_tts","path":")" + model_ + R"("},"rssBytes":)", true}};
        case 1:
            return {request_text("GET", "/version", bearer()),
                    {200, R"({"build":"0.9.5-qm.3","vocalith":"0.9.5","abi":768})"}};
        case 2:
            return {request_text("POST", "/load", bearer(), "{\"family\":"),
                    {400, R"({"error":"bad_request","detail":"family, path and sha256 are required"})"}};
        case 3:
            // The library's own refusal, with a body of its choosing.
            return {request_text("POST", "/load", bearer(), std::string(k_oversized_body, ' ')), {413, "", true}};
        default:
            return {request_text("GET", "/status", std::nullopt), {401, R"({"error":"unauthorized"})"}};
        }
    }

    // Sends `count` mixed requests from k_clients threads; returns the descriptions of the
    // answers that were not the expected ones.
    std::vector<std::string> flood(int count) const {
        std::atomic<int> next{0};
        std::mutex guard;
        std::vector<std::string> wrong;
        std::vector<std::thread> clients;
        for (int c = 0; c < k_clients; ++c) {
            clients.emplace_back([&] {
                for (int i = next++; i < count; i = next++) {
                    const auto [raw, expected] = mixed_request(i);
                    const Reply reply = exchange(ready_.port, raw);
                    const bool right = reply.status == expected.status &&
                                       (expected.body_is_prefix ? reply.body.starts_with(expected.body)
                                                                : reply.body == expected.body);
                    if (!right) {
                        const std::lock_guard lock(guard);
                        wrong.push_back("request " + std::to_string(i) + ": " + std::to_string(reply.status) + " " +
                                        reply.body.substr(0, 200));
                    }
                }
            });
        }
        for (std::thread& client : clients) client.join();
        return wrong;
    }
};

TEST_F(ConcurrentClientsTest, ManyClientsDuringASynthesisAllGetAnswersAndMemoryStaysBounded) {
    ASSERT_EQ(load_demo().status, 200);
    // Warm up every path once (the engine's graphs, the workers, the allocator's arenas), so the
    // bound measures growth per request rather than first use.
    const std::string reference = root() + "/reference.wav";
    ASSERT_EQ(synthesize("Many clients at once.", reference, 3).status, 200);
    ASSERT_EQ(flood(k_clients * 5), std::vector<std::string>{});
    const std::uint64_t before = server_->resident_bytes();
    ASSERT_GT(before, 0U);

    const std::string out = root() + "/during.wav";
    Reply synthesis;
    std::thread speaker([&] { synthesis = synthesize("Many clients at once.", out, 3); });
    const std::vector<std::string> wrong = flood(k_requests);
    speaker.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
    ASSERT_EQ(synthesis.status, 200) << synthesis.body;
    // The same request with the same seed: the same file as before the traffic.
    EXPECT_EQ(read_file(out), read_file(reference));

    const std::uint64_t after = server_->resident_bytes();
    if (k_resident_size_is_bounded) {
        EXPECT_LE(after, before + k_resident_slack) << "before " << before << ", after " << after;
    }
    EXPECT_EQ(get("/version").status, 200);
    EXPECT_EQ(synthesize("Many clients at once.", root() + "/after.wav", 3).status, 200);
}

}  // namespace
}  // namespace tts_server_testing
