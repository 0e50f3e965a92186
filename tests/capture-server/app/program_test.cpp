// Black-box tests of the built program: started with a temporary root and a parent
// process, talked to over loopback only, stopped by SIGTERM or by its parent's exit.

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture-server/src/json/json_reader.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/loopback_client.h"
#include "tests/support/process_status.h"
#include "tests/capture-server/support/program_runner.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using testing::round_trip;
using testing::get_request;
using testing::LoopbackSocket;
using testing::parse_reply;
using testing::Program;
using testing::ProgramTest;
using testing::gone_pid;
using testing::eventually;
using testing::open_descriptors;
using testing::open_sockets;

namespace fs = std::filesystem;

TEST_F(ProgramTest, ServesOverLoopbackAndStopsOnSigterm) {
  auto program = serve();
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto health = round_trip(port_, get_request("/health", token_));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"version":"0.5.3"})");
  auto refused = round_trip(port_, get_request("/health", std::nullopt));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(round_trip(port_, get_request("/health", token_, "HEAD")).status, 405);
  EXPECT_EQ(round_trip(port_, get_request("/nothing", token_)).status, 404);

  std::string header_16385 = "GET /health HTTP/1.1\r\nX-Pad: ";
  header_16385 += std::string(16385 - header_16385.size(), 'a') + "\r\n\r\n";
  EXPECT_EQ(round_trip(port_, header_16385).status, 431);
  EXPECT_EQ(round_trip(port_, "POST /decode HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").status, 501);
  EXPECT_EQ(round_trip(port_, "GET /health\r\n\r\n").status, 400);
  EXPECT_EQ(round_trip(port_, "POST /decode HTTP/1.1\r\nContent-Length: -3\r\n\r\n").status, 400);
  {
    LoopbackSocket socket(port_);
    ASSERT_TRUE(socket.send_all("POST /decode HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"));
    ASSERT_TRUE(socket.send_all(std::string(1048577, 'z')));
    EXPECT_EQ(parse_reply(socket.read_all()).status, 413);
  }

  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2800ms);
  EXPECT_NE(program->standard_error().find("[audio] listening on 127.0.0.1:" + std::to_string(port_) + ", root " +
                                           root_ + ", parent " + std::to_string(parent_) + "\n"),
            std::string::npos);
  EXPECT_NE(program->standard_error().find("[audio] SIGTERM; finalising 0 capture(s) and 0 video recording(s)\n"),
            std::string::npos)
      << program->standard_error();
  // Standard output carries the READY line and nothing else.
  EXPECT_EQ(std::count(program->standard_output().begin(), program->standard_output().end(), '\n'), 1);
}

// A soft descriptor limit below the hard one is raised to it at start, so connections and the
// server's own files share as many descriptors as the system lets the process have.
TEST_F(ProgramTest, RaisesItsSoftDescriptorLimitToTheHardOne) {
  for (const rlimit given : {rlimit{256, 2048}, rlimit{512, 512}}) {
    auto program = serve({}, given);
    const auto in_force = test_support::open_files_limit_of(program->pid());
    ASSERT_TRUE(in_force);
    EXPECT_EQ(in_force->soft, given.rlim_max) << "soft limit given " << given.rlim_cur;
    EXPECT_EQ(in_force->hard, given.rlim_max);
    EXPECT_EQ(round_trip(port_, get_request("/health", token_)).status, 200);
  }
}

TEST_F(ProgramTest, EndsWhenItsParentExits) {
  auto program = serve();
  EXPECT_EQ(round_trip(port_, get_request("/health", token_)).status, 200);
  ::kill(parent_, SIGKILL);
  ::waitpid(parent_, nullptr, 0);
  EXPECT_EQ(program->wait_exit(5s), 0);
  EXPECT_NE(program->standard_error().find("[audio] parent " + std::to_string(parent_) +
                                           " exited; finalising 0 capture(s) and 0 video recording(s)\n"),
            std::string::npos)
      << program->standard_error();
}

TEST_F(ProgramTest, ClosedStandardOutputDoesNotEndTheServer) {
  Program program({"serve", "--root", root_, "--parent-pid", std::to_string(parent_)}, {}, true);
  std::string log = program.wait_for_error_line("listening on 127.0.0.1:");
  auto at = log.find("listening on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 23)));
  // Still serving after its READY line went into a closed pipe.
  EXPECT_EQ(round_trip(port, get_request("/health", std::nullopt)).status, 401);
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(5s), 0);
}

TEST_F(ProgramTest, ParentGoneBeforeStartEndsRightAfterReady) {
  pid_t gone = gone_pid();
  Program program({"serve", "--root", root_, "--parent-pid", std::to_string(gone)});
  EXPECT_TRUE(program.ready_line().starts_with("QUILLMARSH_AUDIO_READY {"));
  EXPECT_EQ(program.wait_exit(5s), 0);
  EXPECT_NE(program.standard_error().find("[audio] parent " + std::to_string(gone) + " exited;"), std::string::npos);
}

TEST_F(ProgramTest, CommandLineErrorsExitWithTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "quillmarsh-audio: usage: quillmarsh-audio serve --root <abs dir> --parent-pid <pid>\n"},
      {{"serve", "--root", "rel", "--parent-pid", "2"}, "quillmarsh-audio: --root must be an absolute directory\n"},
      {{"serve", "--root", root_, "--parent-pid", "1"}, "quillmarsh-audio: --parent-pid must be a pid\n"},
  };
  for (const auto& [args, message] : cases) {
    Program program(args);
    EXPECT_EQ(program.wait_exit(5s), 2);
    EXPECT_EQ(program.standard_error(), message);
    EXPECT_EQ(program.standard_output(), "");
  }
}

TEST_F(ProgramTest, VoicesPrintsOneObjectWithoutLineFeed) {
  Program program({"voices"});
  EXPECT_EQ(program.wait_exit(5s), 0);
  const std::string& out = program.standard_output();
  EXPECT_FALSE(out.ends_with("\n"));
  auto listed = read_json_object(out);
  ASSERT_TRUE(listed) << out.substr(0, 200);
  ASSERT_EQ(listed->size(), 1u);
  const JsonArray* voices = listed->at("voices").as_array();
  ASSERT_TRUE(voices);
  ASSERT_FALSE(voices->empty());
  for (const JsonValue& voice : *voices) {
    const JsonObject* record = voice.as_object();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 5u);
    EXPECT_TRUE(record->at("id").as_string() && record->at("name").as_string() && record->at("language").as_string());
    EXPECT_TRUE(record->at("novelty").as_bool());
    EXPECT_EQ(record->at("quality"), JsonValue("default"));
  }
}

TEST_F(ProgramTest, ScenarioFileDescribesTheSystemInTestMode) {
  std::string scenario = root_ + "/scenario.json";
  std::ofstream(scenario) << R"({"os": "14.2.0", "microphone": "denied",
      "inputs": [{"id": 3, "uid": "sim-mic", "name": "Sim Mic", "transport": "usb ", "nominalRate": 48000, "streams": [1]}],
      "defaultInput": 3,
      "applications": [{"pid": 77, "bundleId": "com.example.call", "name": "Call", "policy": 0}]})";
  {
    auto program = serve({"QUILLMARSH_AUDIO_TEST_STRATEGIES=1", "QUILLMARSH_AUDIO_SCENARIO=" + scenario});
    auto capabilities = read_json_object(round_trip(port_, get_request("/capabilities", token_)).body);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->at("os"), JsonValue("14.2.0"));
    EXPECT_EQ(capabilities->at("systemAudio"), JsonValue(true));
    EXPECT_EQ(round_trip(port_, get_request("/sources", token_)).body,
              R"({"applications":[{"bundleId":"com.example.call","name":"Call","pids":[77]}],)"
              R"("inputs":[{"isDefault":true,"name":"Sim Mic","transport":"usb","uid":"sim-mic"}]})");
    EXPECT_EQ(round_trip(port_, get_request("/permissions", token_)).body,
              R"({"microphone":"denied","systemAudio":"unknown"})");
  }
  {
    // Outside test mode the scenario is ignored and the real system answers.
    auto program = serve({"QUILLMARSH_AUDIO_SCENARIO=" + scenario});
    auto capabilities = read_json_object(round_trip(port_, get_request("/capabilities", token_)).body);
    ASSERT_TRUE(capabilities);
    EXPECT_NE(capabilities->at("os"), JsonValue("14.2.0"));
    EXPECT_EQ(round_trip(port_, get_request("/sources", token_)).body, R"({"applications":[],"inputs":[]})");
  }
  Program broken({"serve", "--root", root_, "--parent-pid", std::to_string(parent_)},
                 {"QUILLMARSH_AUDIO_TEST_STRATEGIES=1", "QUILLMARSH_AUDIO_SCENARIO=" + root_ + "/missing.json"});
  EXPECT_EQ(broken.wait_exit(5s), 2);
}

TEST_F(ProgramTest, ConcurrentClientsAreAllAnsweredAndNothingLeaks) {
  auto program = serve();
  const std::size_t sockets = open_sockets(program->pid());
  EXPECT_EQ(round_trip(port_, get_request("/health", token_)).status, 200);
  // The first request made whatever the server makes once; its connection is closed again.
  ASSERT_TRUE(eventually([&] { return open_sockets(program->pid()) == sockets; }));
  std::size_t descriptors_before = open_descriptors(program->pid());

  constexpr int kClients = 100;
  constexpr int kRequestsEach = 5;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      int answered = 0;
      for (int r = 0; r < kRequestsEach; ++r)
        if (round_trip(port_, get_request(r % 2 ? "/capabilities" : "/health", token_)).status == 200) ++answered;
      return answered;
    }));
  }
  int answered = 0;
  for (auto& client : clients) answered += client.get();
  EXPECT_EQ(answered, kClients * kRequestsEach);

  std::size_t descriptors_after = 0;
  for (int k = 0; k < 100; ++k) {
    descriptors_after = open_descriptors(program->pid());
    if (descriptors_after <= descriptors_before) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(descriptors_after, descriptors_before);
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait_exit(5s), 0);
}

}  // namespace
}  // namespace qmaudio
