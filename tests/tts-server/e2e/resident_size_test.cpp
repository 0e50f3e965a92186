// The shipped speech server's resident size over many requests, each taken by whichever HTTP
// worker is free: after failed loads of the demo model's damaged copies, what each failure used is
// given back, as an unload gives back a model; after many syntheses, what each freed is reused by
// the next, so the resident size with the model loaded stays near where the first left it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/model_writers/gguf_package_mutation.h"
#include "tests/support/resident_size_bound.h"
#include "tests/tts-server/support/demo_model_fixture.h"

namespace tts_server_testing {
namespace {

class ResidentSizeTest : public DemoModelServerTest {
protected:
    // The "rssBytes" that GET /status reports.
    std::uint64_t status_resident_bytes() const {
        const std::string body = get("/status").body;
        const std::size_t at = body.find("\"rssBytes\":");
        if (at == std::string::npos) return 0;
        return std::stoull(body.substr(at + 11));
    }
};

TEST_F(ResidentSizeTest, FailedLoadsGiveBackWhatTheyUsed) {
    if (!test_support::k_resident_size_is_bounded) GTEST_SKIP() << "a sanitizer's own memory grows the resident size";
    // Any of the HTTP workers may take a request, and what a thread allocates comes from its
    // own arena of the allocator (at most eight per processor): the rounds reach most of them.
    constexpr int k_rounds = 30;
    // Well below what a kept 4 MiB hash block in each of the arenas of a two-processor machine
    // would add, and several times what the allocator keeps of the small blocks the rounds freed.
    constexpr std::uint64_t k_allowed_growth = 16U * 1024U * 1024U;

    struct Case {
        std::string damage;
        std::string path;
        std::string sha256;  // empty: the file's own
        int status;
    };
    std::vector<Case> cases;
    for (const auto& copy : model_writers::write_damaged_packages(model_, root() + "/damaged")) {
        cases.push_back({copy.damage, copy.path.string(), "", 500});
    }
    cases.push_back({"a digest that does not match", model_, std::string(64, '0'), 409});

    // Settled after one successful load and unload: the registry and what the engine keeps
    // for the life of the process exist from then on.
    ASSERT_EQ(load_demo().status, 200);
    ASSERT_EQ(post("/unload", "").status, 200);
    const std::uint64_t baseline = status_resident_bytes();
    ASSERT_GT(baseline, 0U);

    for (int round = 0; round < k_rounds; ++round) {
        for (const auto& c : cases) {
            const std::string digest = c.sha256.empty() ? file_sha256(c.path) : c.sha256;
            const Reply reply = post("/load", R"({"family":"qwen3_tts","path":")" + c.path + R"(","sha256":")" +
                                                  digest + R"("})");
            ASSERT_EQ(reply.status, c.status) << c.damage << ": " << reply.body;
        }
    }
    EXPECT_EQ(loaded_record(), "null");
    const std::uint64_t after = status_resident_bytes();
    EXPECT_LE(after, baseline + k_allowed_growth)
        << "resident " << baseline / 1024 << " KiB before the failed loads, " << after / 1024 << " KiB after";
    // The server still loads.
    EXPECT_EQ(load_demo().status, 200);
}

TEST_F(ResidentSizeTest, SynthesesOnWhicheverWorkerReuseWhatTheFirstFreed) {
    if (!test_support::k_resident_size_is_bounded) GTEST_SKIP() << "a sanitizer's own memory grows the resident size";
    // Enough rounds to reach most of the workers: each synthesis of the demo model used to leave
    // about 2 MB in the arena of the worker that took it (some 60 MB over these rounds).
    constexpr int k_rounds = 30;
    constexpr std::uint64_t k_allowed_growth = 16U * 1024U * 1024U;
    const std::string text = "Every request may land on another worker of the server.";
    const std::string out = root() + "/resident.wav";

    ASSERT_EQ(load_demo().status, 200);
    // Settled after two syntheses: graphs built and buffers sized for this length.
    for (int warm = 0; warm < 2; ++warm) ASSERT_EQ(synthesize(text, out, 100).status, 200);
    const std::uint64_t baseline = status_resident_bytes();
    ASSERT_GT(baseline, 0U);

    for (int round = 0; round < k_rounds; ++round) {
        const Reply reply = synthesize(text, out, 100);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    const std::uint64_t after = status_resident_bytes();
    EXPECT_LE(after, baseline + k_allowed_growth)
        << "resident " << baseline / 1024 << " KiB after the first syntheses, " << after / 1024 << " KiB after "
        << k_rounds << " more";
}

}  // namespace
}  // namespace tts_server_testing
