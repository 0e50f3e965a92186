#include "browser-helper/platform/helper_platform.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "browser-helper/platform/linux/linux_code_signing.h"
#include "browser-helper/platform/linux/linux_peer_credentials.h"
#include "browser-helper/platform/linux/linux_system.h"
#include "browser-helper/platform/sim/chrome_scenario_json.h"
#include "browser-helper/src/peer/code_signature.h"

namespace platform {
namespace {

class UntrustedPlatform final : public HelperPlatform {
 public:
  explicit UntrustedPlatform(std::optional<std::string> problem) { problem_ = std::move(problem); }
  ax::AxPlatform ax_platform() override { return system_.platform(); }

 private:
  linux_os::LinuxSystem system_;
};

class SimulatedPlatform final : public HelperPlatform {
 public:
  SimulatedPlatform(workflow::Clock& clock, sim::ChromeScenario scenario) : system_(clock, std::move(scenario)) {}
  ax::AxPlatform ax_platform() override { return system_.world.platform(); }
  bool simulated() const override { return true; }

 private:
  sim::SimSystem system_;
};

class LinuxPeerVerifier final : public peer::PeerVerifier {
 public:
  peer::PeerVerdict classify(int socket_fd) override { return verifier_.classify(socket_fd); }

 private:
  linux_os::LinuxPeerCredentials credentials_;
  linux_os::LinuxCodeSigning signing_;
  peer::CodeSignature verifier_{credentials_, signing_};
};

// Scenario files are small; anything larger is not one.
constexpr std::size_t kMaxScenarioBytes = 1 << 20;

}  // namespace

std::unique_ptr<HelperPlatform> HelperPlatform::open(workflow::Clock& clock, const char* scenario_path) {
  if (!scenario_path || !*scenario_path) return std::make_unique<UntrustedPlatform>(std::nullopt);
  std::ifstream file(scenario_path, std::ios::binary);
  std::string text;
  if (file) {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (!file.good() && !file.eof()) return std::make_unique<UntrustedPlatform>("scenario unreadable");
  if (text.size() > kMaxScenarioBytes) return std::make_unique<UntrustedPlatform>("scenario too large");
  auto scenario = sim::parse_chrome_scenario(text);
  if (!scenario) return std::make_unique<UntrustedPlatform>("scenario invalid");
  return std::make_unique<SimulatedPlatform>(clock, std::move(*scenario));
}

std::unique_ptr<HelperPlatform> HelperPlatform::from_environment(workflow::Clock& clock) {
  const char* test_switch = std::getenv(kTestSwitchVariable);
  if (!test_switch || std::string_view(test_switch) != "1") return open(clock, nullptr);
  return open(clock, std::getenv(kScenarioVariable));
}

std::unique_ptr<peer::PeerVerifier> open_peer_verifier() { return std::make_unique<LinuxPeerVerifier>(); }

}  // namespace platform
