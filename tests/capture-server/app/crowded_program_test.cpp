// The built program under crowds of local strangers, at the descriptor limits a desktop gives
// (macOS's 256, Linux's usual 1,024, soft and hard alike): thousands of sockets that send nothing,
// one byte, a byte every 50 ms, whole heads or pipelines without the token, reconnecting whenever
// they are put out. The real client's requests, a decode that loads the decoding module among
// them, are all answered and soon; the server's own work never runs out of descriptors; and once
// each crowd has gone, memory and threads are back near their idle figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "tests/capture-server/support/loopback_client.h"
#include "tests/capture-server/support/program_runner.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/latency_summary.h"
#include "tests/support/process_status.h"
#include "tests/support/socket_crowd.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using test_support::LatencyRecord;
using test_support::SocketCrowd;
using test_support::StrangerCrowd;
using testing::get_request;
using testing::post_request;
using testing::ProgramTest;
using testing::round_trip;

constexpr int kSockets = 3000;
constexpr int kRounds = 5;
constexpr int kRequestsPerRound = 6;
constexpr std::uint64_t kResidentAllowance = 32u << 20;
// The program's own threads (main, poller, timers, watches) and a few workers: strangers must
// not add any.
constexpr std::uint64_t kThreadBound = 24;

const std::string kHeadWithoutToken = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Case {
  StrangerCrowd crowd;
  rlim_t descriptor_limit;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Peaks of the program's resident size, threads and descriptors, sampled while it lives.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            resident_ = std::max<std::uint64_t>(resident_, test_support::resident_bytes_of(pid));
            threads_ = std::max<std::uint64_t>(threads_, test_support::thread_count_of(pid));
            const std::uint64_t descriptors = test_support::open_descriptors_of(pid);
            descriptors_ = std::max(descriptors_.load(), descriptors);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t resident() const { return resident_; }
  std::uint64_t threads() const { return threads_; }
  std::uint64_t descriptors() const { return descriptors_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> resident_{0};
  std::atomic<std::uint64_t> threads_{0};
  std::atomic<std::uint64_t> descriptors_{0};
  std::thread thread_;
};

class CrowdedProgramTest : public ProgramTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Times one request of the real client; whether it was answered 200.
  bool timed(const std::string& request, LatencyRecord& times) {
    const auto begun = LatencyRecord::Clock::now();
    const int status = round_trip(port_, request).status;
    times.add(LatencyRecord::Clock::now() - begun);
    return status == 200;
  }
};

TEST_P(CrowdedProgramTest, TheRealClientIsAnsweredAndTheCrowdLeavesNothingBehind) {
  const Case& c = GetParam();
  ASSERT_TRUE(test_support::raise_descriptor_limit(kSockets + 512)) << "the crowd needs descriptors of its own";
  // A real file that takes the decoding module to read.
  const std::string input = root_ + "/input.flac";
  {
    const char* argv[] = {"sox", "-n", "-r", "44100", "-c", "2", input.c_str(), "synth", "2", "sine", "440", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "sox", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sox makes the test input";
  }

  const rlimit limit{c.descriptor_limit, c.descriptor_limit};
  const auto decode_request = [&](const std::string& output) {
    return post_request("/decode", token_, "{\"input\":" + quoted(input) + ",\"output\":" + quoted(output) + "}");
  };
  // The idle figure: a server of its own that has done the same work without a crowd.
  std::uint64_t idle = 0;
  {
    auto quiet = serve({}, limit);
    ASSERT_EQ(round_trip(port_, decode_request(root_ + "/quiet.wav")).status, 200);
    std::this_thread::sleep_for(300ms);
    idle = test_support::resident_bytes_of(quiet->pid());
  }

  auto program = serve({}, limit);
  ASSERT_NE(port_, 0);
  PeakSampler peaks(program->pid());

  LatencyRecord times;
  int answered = 0;
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    SocketCrowd crowd(port_, std::vector<SocketCrowd::Member>(kSockets, c.crowd.member), c.crowd.drop_interval);
    crowd.wait_for_openings(kSockets);
    std::this_thread::sleep_for(500ms);
    for (int k = 0; k < kRequestsPerRound; ++k) {
      // The first request of all is a decode: a fresh server loads its decoding module amid the crowd.
      const bool decode = k % 2 == 0;
      const std::string output = root_ + "/out-" + std::to_string(round) + "-" + std::to_string(k) + ".wav";
      const std::string request = decode ? decode_request(output) : get_request("/health", token_);
      ++sent;
      if (timed(request, times)) ++answered;
      else ADD_FAILURE() << "round " << round << ", request " << k << (decode ? " (decode)" : " (health)");
      std::this_thread::sleep_for(100ms);
    }
  }

  // Once the crowd has gone the server hands back what it held for it.
  std::uint64_t after = test_support::resident_bytes_of(program->pid());
  for (int k = 0; k < 100 && after > idle + kResidentAllowance; ++k) {
    std::this_thread::sleep_for(50ms);
    after = test_support::resident_bytes_of(program->pid());
  }
  const std::uint64_t threads_after = test_support::thread_count_of(program->pid());
  EXPECT_EQ(program->wait_exit(20ms), -1) << "the server exited: " << program->standard_error();

  const test_support::LatencySummary latency = times.summary();
  const auto seconds = [](std::chrono::microseconds wait) { return static_cast<double>(wait.count()) / 1e6; };
  std::printf("[crowd] %s, limit %llu: answered %d/%d, p50 %.3f s, p90 %.3f s, max %.3f s; peak resident %.1f MB, "
              "descriptors %llu, threads %llu; resident idle %.1f MB, after %d rounds %.1f MB; threads after %llu\n",
              c.crowd.name, static_cast<unsigned long long>(c.descriptor_limit), answered, sent, seconds(latency.p50),
              seconds(latency.p90), seconds(latency.max), peaks.resident() / 1048576.0,
              static_cast<unsigned long long>(peaks.descriptors()), static_cast<unsigned long long>(peaks.threads()),
              idle / 1048576.0, kRounds, after / 1048576.0, static_cast<unsigned long long>(threads_after));
  std::fflush(stdout);

  EXPECT_EQ(answered, sent);
  EXPECT_LE(latency.p90, std::chrono::milliseconds(500));
  EXPECT_LE(latency.max, std::chrono::milliseconds(1000));
  EXPECT_LE(after, idle + kResidentAllowance) << "idle " << idle;
  EXPECT_LE(peaks.threads(), kThreadBound);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdedProgramTest,
    ::testing::ValuesIn([] {
      std::vector<Case> cases;
      for (rlim_t limit : {rlim_t{256}, rlim_t{1024}})
        for (const StrangerCrowd& crowd : test_support::stranger_crowds(kHeadWithoutToken)) cases.push_back({crowd, limit});
      return cases;
    }()),
    [](const ::testing::TestParamInfo<Case>& param) {
      return std::string(param.param.crowd.name) + "AtLimit" + std::to_string(param.param.descriptor_limit);
    });

}  // namespace
}  // namespace qmaudio
