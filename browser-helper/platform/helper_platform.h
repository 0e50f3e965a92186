#pragma once
// The system the program drives. On Linux there is no accessibility interface: the helper is
// untrusted. Tests may have it drive a simulated browser, which runs on the program's clock:
// only when QUILLMARSH_BROWSER_HELPER_TEST_SIMULATION=1 is set as well as
// QUILLMARSH_BROWSER_HELPER_SCENARIO naming a scenario file, so that a stray scenario variable
// can never change what the shipped program reports.
#include <memory>
#include <optional>
#include <string>

#include "browser-helper/src/ax/ax_platform.h"
#include "browser-helper/src/peer/peer_verifier.h"
#include "browser-helper/src/workflow/clock.h"

namespace platform {

inline constexpr const char* kScenarioVariable = "QUILLMARSH_BROWSER_HELPER_SCENARIO";
// Must be exactly "1" for the scenario to be looked at.
inline constexpr const char* kTestSwitchVariable = "QUILLMARSH_BROWSER_HELPER_TEST_SIMULATION";

class HelperPlatform {
 public:
  virtual ~HelperPlatform() = default;
  virtual ax::AxPlatform ax_platform() = 0;
  // Why the scenario named in the environment was not used, when it was not.
  const std::optional<std::string>& problem() const { return problem_; }
  // True when the simulated browser stands in for the system.
  virtual bool simulated() const { return false; }

  // The simulated browser of `scenario_path` (when given and valid), else the untrusted system.
  static std::unique_ptr<HelperPlatform> open(workflow::Clock& clock, const char* scenario_path);
  // As `open`, with the path from the environment when the test switch is on, else with none.
  static std::unique_ptr<HelperPlatform> from_environment(workflow::Clock& clock);

 protected:
  std::optional<std::string> problem_;
};

// The production peer check on this system: the kernel's peer credentials and the code-signing
// stand-in (the process that started the helper, or an allow-listed executable).
std::unique_ptr<peer::PeerVerifier> open_peer_verifier();

}  // namespace platform
