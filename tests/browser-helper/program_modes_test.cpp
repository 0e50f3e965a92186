// The small modes of the program over a simulated system: the permission prompt and the settings
// page, whose opener's outcome decides the exit status.
#include "browser-helper/src/main/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser-helper/platform/sim/manual_clock.h"
#include "browser-helper/platform/sim/sim_chrome.h"

namespace program {
namespace {

class SimulatedSystemHost final : public IProgramHost {
 public:
  workflow::Clock& start_clock() override { return clock_; }
  ax::AxPlatform open_platform(workflow::Clock& clock) override {
    system = std::make_unique<platform::sim::SimSystem>(clock, platform::sim::ChromeScenario{});
    system->world.set_trusted(trusted);
    system->world.set_launcher("/usr/bin/open", [this](const std::vector<std::string>&) { return opener_status; });
    return system->world.platform();
  }
  peer::PeerVerifier& peer_verifier() override { std::abort(); }

  bool trusted = false;
  std::optional<int> opener_status = 0;  // nothing: the opener cannot be started
  std::unique_ptr<platform::sim::SimSystem> system;

 private:
  platform::sim::ManualClock clock_;
};

class ProgramModes : public ::testing::Test {
 protected:
  ProgramModes() {
    options.output = [this](std::string_view text) { output += text; };
    options.errors = [this](std::string_view text) { errors += text; };
  }
  int run(const std::string& mode) { return run_program({mode}, host, options); }

  SimulatedSystemHost host;
  ProgramOptions options;
  std::string output;
  std::string errors;
};

TEST_F(ProgramModes, RequestPromptsOnlyWithoutPermissionAndAlwaysExitsZero) {
  EXPECT_EQ(run("--request"), 0);
  EXPECT_EQ(host.system->world.trust_prompts(), 1);

  host.trusted = true;
  EXPECT_EQ(run("--request"), 0);
  EXPECT_EQ(host.system->world.trust_prompts(), 0);
  EXPECT_EQ(output + errors, "");
}

TEST_F(ProgramModes, OpenSettingsRunsTheOpenerOnTheAccessibilityPage) {
  EXPECT_EQ(run("--open-settings"), 0);
  ASSERT_EQ(host.system->world.runs().size(), 1u);
  EXPECT_EQ(host.system->world.runs().front().program, "/usr/bin/open");
  EXPECT_EQ(host.system->world.runs().front().args,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
  EXPECT_EQ(output + errors, "");

}

TEST_F(ProgramModes, AnOpenerThatFailsIsToldInOneLine) {
  struct Case {
    std::optional<int> opener_status;
    std::string line;
  };
  const Case cases[] = {
      {1, "[browser-helper] cannot open the accessibility settings: /usr/bin/open ended with status 1\n"},
      {std::nullopt,
       "[browser-helper] cannot open the accessibility settings: no settings opener (/usr/bin/open cannot be "
       "started)\n"},
  };
  for (const Case& c : cases) {
    host.opener_status = c.opener_status;
    errors.clear();
    EXPECT_EQ(run("--open-settings"), 1);
    EXPECT_EQ(errors, c.line);
    EXPECT_EQ(output, "");
  }
}

}  // namespace
}  // namespace program
