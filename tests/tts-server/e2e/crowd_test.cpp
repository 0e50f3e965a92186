// The shipped speech server under crowds of local strangers, thousands of sockets each, that
// connect again whenever they are put out: silent ones, ones that send a byte, ones that drip a
// head a byte every 50 ms, whole heads without the token, and pipelines of them. Among them the
// real client's requests (/status, /version, a short synthesis, a load and a synthesis with a
// reference WAV) are all answered and none waits long, whatever descriptor limit the server was
// started with; the server never exits, and after the crowds its resident size and thread
// count are back near their idle figures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/descriptor_limit.h"
#include "tests/support/latency_summary.h"
#include "tests/support/process_status.h"
#include "tests/support/resident_size_bound.h"
#include "tests/support/socket_crowd.h"
#include "tests/tts-server/support/demo_model_fixture.h"

namespace tts_server_testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::LatencyRecord;
using test_support::SocketCrowd;

constexpr int k_members = 3000;
// Of each kind: /status, /version and a short synthesis, in turn.
constexpr int k_requests_per_kind = 10;
constexpr milliseconds k_between_requests{100};
constexpr auto k_p90_within = milliseconds(500);
constexpr auto k_every_within = milliseconds(1000);
constexpr std::uint64_t k_resident_growth_allowed = 32U * 1024U * 1024U;

const std::string k_head_without_token = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

class CrowdTest : public DemoModelServerTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    std::optional<DescriptorLimit> descriptor_limit() const override { return DescriptorLimit{GetParam(), GetParam()}; }

    // One request of the real client on a connection of its own, timed from connecting to
    // the whole reply.
    Reply timed(const std::string& method, const std::string& path, const std::string& body, LatencyRecord& record) {
        const Clock::time_point asked = Clock::now();
        // Bounded, so that a server that leaves a request unanswered fails the test, not stalls it.
        const Reply reply = exchange(ready_.port, request_text(method, path, bearer(), body), std::chrono::seconds(10));
        record.add(Clock::now() - asked);
        return reply;
    }

    std::string load_body() const {
        return R"({"family":")" + std::string(k_demo_family) + R"(","path":")" + model_ + R"(","sha256":")" +
               file_sha256(model_) + R"("})";
    }
};

TEST_P(CrowdTest, TheRealClientIsAnsweredInTimeAndTheServerKeepsWithinItsBounds) {
    ASSERT_TRUE(test_support::raise_descriptor_limit(k_members + 1024)) << "the test needs its own descriptors";
    const pid_t pid = static_cast<pid_t>(ready_.pid);
    ASSERT_EQ(load_demo().status, 200);
    const std::string reference = root() + "/reference.wav";
    ASSERT_EQ(synthesize("A voice to follow.", reference, 4).status, 200);
    const std::string load = load_body();

    // Idle: the model loaded, a synthesis done, the workers started.
    std::this_thread::sleep_for(milliseconds(500));
    const std::uint64_t idle_resident = server_->resident_bytes();
    const std::uint64_t idle_threads = test_support::thread_count_of(pid);
    ASSERT_GT(idle_resident, 0U);
    std::printf("descriptor limit %llu: idle %.1f MB resident, %llu threads, %llu descriptors\n",
                static_cast<unsigned long long>(GetParam()), megabytes(idle_resident),
                static_cast<unsigned long long>(idle_threads),
                static_cast<unsigned long long>(test_support::open_descriptors_of(pid)));

    std::uint64_t last_resident = idle_resident;
    for (const test_support::StrangerCrowd& crowd_kind : test_support::stranger_crowds(k_head_without_token)) {
        SCOPED_TRACE(crowd_kind.name);
        std::uint64_t peak_resident = 0;
        std::uint64_t peak_descriptors = 0;
        LatencyRecord all;
        LatencyRecord syntheses;
        int answered = 0;
        int total = 0;
        {
            SocketCrowd crowd(ready_.port, std::vector<SocketCrowd::Member>(k_members, crowd_kind.member),
                              crowd_kind.drop_interval);
            // Every stranger has been let in at least once, and the crowd goes on coming.
            ASSERT_TRUE(crowd.wait_for_openings(k_members, std::chrono::seconds(30)));
            std::this_thread::sleep_for(milliseconds(500));

            const auto count = [&](const Reply& reply, const std::string& what) {
                ++total;
                if (reply.status == 200) {
                    ++answered;
                } else {
                    ADD_FAILURE() << what << ": " << reply.status << " " << reply.body;
                }
                peak_resident = std::max(peak_resident, server_->resident_bytes());
                peak_descriptors = std::max(peak_descriptors, test_support::open_descriptors_of(pid));
            };
            for (int k = 0; k < 3 * k_requests_per_kind; ++k) {
                if (k % 3 == 0) count(timed("GET", "/status", "", all), "/status");
                if (k % 3 == 1) count(timed("GET", "/version", "", all), "/version");
                if (k % 3 == 2) {
                    const Clock::time_point asked = Clock::now();
                    const std::string out = root() + "/crowd" + std::to_string(k) + ".wav";
                    count(timed("POST", "/synthesize", synthesis_body("Still here.", out, 4), all), "/synthesize");
                    syntheses.add(Clock::now() - asked);
                }
                std::this_thread::sleep_for(k_between_requests);
            }
            // The server's own work needs descriptors the strangers must not have taken: a
            // model file, a reference WAV, an output WAV and its temporary.
            count(timed("POST", "/load", load, all), "/load");
            count(timed("POST", "/synthesize",
                        R"({"text":"Like this.","language":"English","out":")" + root() +
                            R"(/followed.wav","reference":{"path":")" + reference +
                            R"("},"options":{"seed":7,"max_tokens":4}})",
                        all),
                  "/synthesize with a reference");
            EXPECT_GT(crowd.openings(), k_members);
        }
        // The crowd has gone (its sockets reset); what it held is given back.
        std::this_thread::sleep_for(milliseconds(1500));
        ASSERT_FALSE(server_->wait_exit(milliseconds(0))) << server_->standard_error();
        last_resident = server_->resident_bytes();
        const std::uint64_t threads = test_support::thread_count_of(pid);

        const test_support::LatencySummary summary = all.summary();
        const test_support::LatencySummary synthesis = syntheses.summary();
        std::printf(
            "limit %llu, %-30s answered %d/%d, %s; synthesis max %.3fs; peak %.1f MB, %llu descriptors; after "
            "%.1f MB, %llu threads\n",
            static_cast<unsigned long long>(GetParam()), crowd_kind.name, answered, total,
            test_support::describe(summary).c_str(), static_cast<double>(synthesis.max.count()) / 1e6,
            megabytes(peak_resident), static_cast<unsigned long long>(peak_descriptors), megabytes(last_resident),
            static_cast<unsigned long long>(threads));
        EXPECT_EQ(answered, total);
        EXPECT_LE(summary.p90, k_p90_within);
        EXPECT_LE(summary.max, k_every_within);
        EXPECT_LE(synthesis.max, k_every_within);
        EXPECT_LE(peak_descriptors, GetParam());
        // The workers are started once; a crowd adds none.
        EXPECT_LE(threads, idle_threads);
        server_->collect_standard_error();
    }
    if (test_support::k_resident_size_is_bounded) {
        EXPECT_LE(last_resident, idle_resident + k_resident_growth_allowed)
            << megabytes(idle_resident) << " MB idle, " << megabytes(last_resident) << " MB after the crowds";
    }
}

INSTANTIATE_TEST_SUITE_P(SoftAndHardDescriptorLimits, CrowdTest, ::testing::Values(256U, 1024U),
                         [](const ::testing::TestParamInfo<std::uint64_t>& limit) {
                             return "limit_" + std::to_string(limit.param);
                         });

}  // namespace
}  // namespace tts_server_testing
