// Requests around a held synthesis: /status and /version answer while it holds the engine,
// also with more syntheses queued than the server has workers; /unload waits for the run that
// holds the engine but not for the queue behind it; a client that leaves gets no output file
// and stops its run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tts-server/src/http/http_interface.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class EngineLockTest : public SpeechServerTest {
protected:
    std::string synthesis_body(const std::string& text, const std::string& out) const {
        return R"({"text":")" + text + R"(","language":"en","out":")" + root() + "/" + out + R"("})";
    }

    // A model whose runs wait while root/hold exists, and end early only when cancelled.
    void load_held_model() {
        root_->write("hold", "");
        ASSERT_EQ(load_model("qwen3_tts", "slow.json", R"({"family":"qwen3_tts","frames":2400,"hold_file":"hold"})")
                      .status,
                  200);
    }

    // The texts of every run so far, one per line.
    std::string runs() const {
        std::ifstream in(root() + "/slow.json.request.runs", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    load_held_model();
    auto synthesis = std::async(std::launch::async, [this] { return post("/synthesize", synthesis_body("long", "long.wav")); });
    ASSERT_TRUE(wait_for_run("long"));
    auto unload = std::async(std::launch::async, [this] { return post("/unload", ""); });

    // The run goes on only once all twenty are answered: none of them waits for the engine.
    std::vector<std::future<Reply>> statuses;
    for (int i = 0; i < 20; ++i) {
        statuses.push_back(std::async(std::launch::async, [this, i] { return get(i % 2 == 0 ? "/status" : "/version"); }));
    }
    for (auto& status : statuses) EXPECT_EQ(status.get().status, 200);
    // The unload waits for the run that holds the engine.
    EXPECT_EQ(unload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    fs::remove(root() + "/hold");
    EXPECT_EQ(synthesis.get().body, R"({"durationMs":100,"sampleRate":24000})");
    EXPECT_EQ(unload.get().body, R"({"ok":true})");
    EXPECT_EQ(loaded_record(), "null");
}

TEST_F(EngineLockTest, AClientThatLeavesDuringTheRunGetsNoFile) {
    load_held_model();
    {
        LoopbackConnection connection(ready_.port);
        ASSERT_TRUE(connection.send_all(request_text("POST", "/synthesize", bearer(), synthesis_body("gone", "gone.wav"))));
        ASSERT_TRUE(wait_for_run("gone"));
        connection.close();
    }
    // The run would go on for as long as the hold file exists: it stopped when its client left.
    const std::string& log = server_->error_text_containing("synthesis failed: cancelled\n");
    EXPECT_NE(log.find("quillmarsh-tts: synthesis failed: cancelled\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root() + "/gone.wav"));
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    // The model stays loaded and serves the next client.
    fs::remove(root() + "/hold");
    EXPECT_EQ(post("/synthesize", synthesis_body("next", "next.wav")).status, 200);
    EXPECT_TRUE(fs::exists(root() + "/next.wav"));
}

TEST_F(EngineLockTest, QueuedSynthesesBeyondTheWorkersStarveNothing) {
    load_held_model();
    auto held = std::async(std::launch::async, [this] { return post("/synthesize", synthesis_body("held", "held.wav")); });
    ASSERT_TRUE(wait_for_run("held"));

    // Every connection is made and its request sent before /status connects, so without a
    // bound the server's queue of connections holds them all ahead of it.
    const std::size_t queued = qmtts::http_worker_count() + 8;
    std::vector<std::unique_ptr<LoopbackConnection>> connections;
    for (std::size_t i = 0; i < queued; ++i) {
        connections.push_back(std::make_unique<LoopbackConnection>(ready_.port));
        ASSERT_TRUE(connections.back()->send_all(
            request_text("POST", "/synthesize", bearer(), synthesis_body("queued", "q" + std::to_string(i) + ".wav"))));
    }
    std::vector<std::future<Reply>> replies;
    for (auto& connection : connections) {
        replies.push_back(std::async(std::launch::async, [&connection] { return connection->read_reply(); }));
    }

    // Far below the patience of a queued request: none of these waits for the queue. The
    // unload is connected and sent from this thread before /status connects, so the server
    // takes it up first and it waits at the engine by the time the held run lets go (sent
    // from another thread, it could reach the server after /status and the hold's removal).
    patience_ = std::chrono::seconds(20);
    LoopbackConnection unload_connection(ready_.port, patience_);
    ASSERT_TRUE(unload_connection.send_all(request_text("POST", "/unload", bearer(), "")));
    auto unload = std::async(std::launch::async, [&unload_connection] { return unload_connection.read_reply(); });
    EXPECT_EQ(get("/status").status, 200);
    EXPECT_EQ(get("/version").status, 200);
    std::filesystem::remove(root() + "/hold");

    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(unload.get().body, R"({"ok":true})");
    int busy = 0;
    int unloaded = 0;
    for (auto& reply : replies) {
        const Reply answer = reply.get();
        if (answer.status == 503) {
            EXPECT_EQ(answer.body, R"({"error":"busy","detail":"too many requests are waiting for the engine"})");
            ++busy;
        } else {
            EXPECT_EQ(answer.body, R"({"error":"no_model"})");
            ++unloaded;
        }
    }
    // More came than may wait, and the unload went ahead of every one that waited.
    EXPECT_GT(busy, 0);
    EXPECT_GT(unloaded, 0);
    EXPECT_EQ(runs(), "held\n");
}

TEST_F(EngineLockTest, AClientThatLeavesWhileWaitingIsNeverRun) {
    load_held_model();
    auto first = std::async(std::launch::async, [this] {
        return post("/synthesize", synthesis_body("first", "first.wav"));
    });
    ASSERT_TRUE(wait_for_run("first"));
    {
        // Queued behind the first run, which goes on only once the queued one has been given up.
        LoopbackConnection connection(ready_.port);
        ASSERT_TRUE(connection.send_all(request_text("POST", "/synthesize", bearer(), synthesis_body("queued", "q.wav"))));
    }
    const std::string& log = server_->error_text_containing("synthesis failed: cancelled\n");
    EXPECT_NE(log.find("quillmarsh-tts: synthesis failed: cancelled\n"), std::string::npos) << log;
    fs::remove(root() + "/hold");
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(recorded_request("slow.json").find("queued"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() + "/q.wav"));
}

}  // namespace
}  // namespace tts_server_testing
