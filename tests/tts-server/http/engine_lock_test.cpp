// Requests around a long synthesis: /status and /version answer while it holds the engine
// lock, /unload waits for it, and a client that leaves gets no output file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class EngineLockTest : public SpeechServerTest {
protected:
    // A model whose every run takes delay_ms, recording its request before it starts.
    void load_slow_model(int delay_ms) {
        ASSERT_EQ(load_model("qwen3_tts", "slow.json",
                             R"({"family":"qwen3_tts","frames":2400,"delay_ms":)" + std::to_string(delay_ms) + "}")
                      .status,
                  200);
    }

    std::string synthesis_body(const std::string& text, const std::string& out) const {
        return R"({"text":")" + text + R"(","language":"en","out":")" + root() + "/" + out + R"("})";
    }

    // True once the run of this text has begun (its request was recorded), within patience.
    bool wait_for_run(const std::string& text) const {
        const auto deadline = Clock::now() + k_patience;
        while (Clock::now() < deadline) {
            if (recorded_request("slow.json").find("\"text\":\"" + text + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(EngineLockTest, StatusAnswersWhileASynthesisHoldsTheEngine) {
    load_slow_model(3000);
    auto synthesis = std::async(std::launch::async, [this] {
        const Reply reply = post("/synthesize", synthesis_body("long", "long.wav"));
        return std::make_pair(reply, Clock::now());
    });
    ASSERT_TRUE(wait_for_run("long"));
    const Clock::time_point run_seen = Clock::now();
    auto unload = std::async(std::launch::async, [this] {
        const Reply reply = post("/unload", "");
        return std::make_pair(reply, Clock::now());
    });

    std::vector<std::future<std::pair<Reply, Clock::duration>>> statuses;
    for (int i = 0; i < 20; ++i) {
        statuses.push_back(std::async(std::launch::async, [this, i] {
            const auto sent = Clock::now();
            const Reply reply = get(i % 2 == 0 ? "/status" : "/version");
            return std::make_pair(reply, Clock::now() - sent);
        }));
    }
    std::vector<Clock::duration> waits;
    for (auto& status : statuses) {
        const auto [reply, waited] = status.get();
        EXPECT_EQ(reply.status, 200);
        waits.push_back(waited);
    }
    const Clock::time_point answered = Clock::now();
    const auto [synthesized, synthesized_at] = synthesis.get();
    const auto [unloaded, unloaded_at] = unload.get();
    EXPECT_EQ(synthesized.body, R"({"durationMs":100,"sampleRate":24000})");
    EXPECT_EQ(unloaded.body, R"({"ok":true})");
    // All twenty answered before the synthesis let go of the engine, and the unload waited
    // for the run's three seconds. The time limit is far above the goal of a few
    // milliseconds, for slow machines.
    EXPECT_LT(answered, synthesized_at);
    EXPECT_GE(unloaded_at - run_seen, std::chrono::milliseconds(2500));
    for (const Clock::duration waited : waits) EXPECT_LT(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(loaded_record(), "null");
}

TEST_F(EngineLockTest, AClientThatLeavesDuringTheRunGetsNoFile) {
    load_slow_model(1500);
    {
        LoopbackConnection connection(ready_.port);
        ASSERT_TRUE(connection.send_all(request_text("POST", "/synthesize", bearer(), synthesis_body("gone", "gone.wav"))));
        ASSERT_TRUE(wait_for_run("gone"));
        connection.close();
    }
    const std::string& log = server_->error_text_containing("synthesis failed: cancelled\n");
    EXPECT_NE(log.find("quillmarsh-tts: synthesis failed: cancelled\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root() + "/gone.wav"));
    EXPECT_FALSE(fs::exists(root() + "/gone.wav.partial"));
    // The model stays loaded and serves the next client.
    EXPECT_EQ(post("/synthesize", synthesis_body("next", "next.wav")).status, 200);
    EXPECT_TRUE(fs::exists(root() + "/next.wav"));
}

TEST_F(EngineLockTest, AClientThatLeavesWhileWaitingIsNeverRun) {
    load_slow_model(1500);
    auto first = std::async(std::launch::async, [this] {
        return post("/synthesize", synthesis_body("first", "first.wav"));
    });
    ASSERT_TRUE(wait_for_run("first"));
    {
        // Queued behind the first run; gone long before the engine is free.
        LoopbackConnection connection(ready_.port);
        ASSERT_TRUE(connection.send_all(request_text("POST", "/synthesize", bearer(), synthesis_body("queued", "q.wav"))));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(first.get().status, 200);
    const std::string& log = server_->error_text_containing("synthesis failed: cancelled\n");
    EXPECT_NE(log.find("quillmarsh-tts: synthesis failed: cancelled\n"), std::string::npos) << log;
    EXPECT_EQ(recorded_request("slow.json").find("queued"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() + "/q.wav"));
}

}  // namespace
}  // namespace tts_server_testing
