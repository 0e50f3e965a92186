#pragma once
// The system the program drives. On Linux there is no accessibility interface: the helper is
// untrusted, unless QUILLMARSH_BROWSER_HELPER_SCENARIO names a scenario file for the simulated
// browser, which then runs on the program's clock.
#include <memory>
#include <optional>
#include <string>

#include "browser-helper/src/ax/ax_platform.h"
#include "browser-helper/src/peer/peer_verifier.h"
#include "browser-helper/src/workflow/clock.h"

namespace platform {

inline constexpr const char* kScenarioVariable = "QUILLMARSH_BROWSER_HELPER_SCENARIO";

class HelperPlatform {
 public:
  virtual ~HelperPlatform() = default;
  virtual ax::AxPlatform ax_platform() = 0;
  // Why the scenario named in the environment was not used, when it was not.
  const std::optional<std::string>& problem() const { return problem_; }

  // The simulated browser of `scenario_path` (when given and valid), else the untrusted system.
  static std::unique_ptr<HelperPlatform> open(workflow::Clock& clock, const char* scenario_path);
  // As `open`, with the path from the environment.
  static std::unique_ptr<HelperPlatform> from_environment(workflow::Clock& clock);

 protected:
  std::optional<std::string> problem_;
};

// The production peer check on this system: the kernel's peer credentials and the code-signing
// stand-in (the process that started the helper, or an allow-listed executable).
std::unique_ptr<peer::PeerVerifier> open_peer_verifier();

}  // namespace platform
