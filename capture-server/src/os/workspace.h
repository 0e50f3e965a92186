#pragma once
// The desktop's running applications, and opening locations such as settings panes.

#include <optional>
#include <string>
#include <vector>

namespace qmaudio {

enum ActivationPolicy : int { activation_regular = 0, activation_accessory = 1, activation_prohibited = 2 };

struct RunningApplication {
  int pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> localized_name;
  int activation_policy = activation_regular;
};

class IWorkspace {
 public:
  virtual ~IWorkspace() = default;
  // In the system's order.
  virtual std::vector<RunningApplication> running_applications() const = 0;
  // Opens a location (a settings pane) with the application that handles it; false when
  // none does or the system refused.
  virtual bool open_location(const std::string& location) = 0;
};

}  // namespace qmaudio
