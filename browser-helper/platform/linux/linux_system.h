#pragma once
// The system services on Linux, where no accessibility interface exists: the program is never
// trusted and every accessibility call fails as an untrusted macOS helper's would. The process
// list comes from /proc and programs are started for real.
#include "browser-helper/src/ax/ax_platform.h"

namespace platform::linux_os {

class LinuxSystem final : public ax::IAccessibilityApi,
                          public ax::IGraphicsServices,
                          public ax::ILaunchServices,
                          public ax::IWorkspace,
                          public ax::IProcessTable,
                          public ax::IProgramRunner {
 public:
  ax::AxPlatform platform();

  bool is_trusted() override { return false; }
  bool is_trusted_with_prompt() override { return false; }
  ax::ElementRef create_application(std::int32_t) override { return {}; }
  ax::ElementRef create_system_wide() override { return {}; }
  Copied copy_attribute(ax::ElementRef, std::string_view) override { return {ax::kApiDisabled, std::nullopt}; }
  ax::Status set_attribute(std::optional<ax::ElementRef>, std::string_view, const ax::AxValue&) override {
    return ax::kApiDisabled;
  }
  ax::Status perform_action(std::optional<ax::ElementRef>, std::string_view) override { return ax::kApiDisabled; }
  Pid get_pid(ax::ElementRef) override { return {ax::kApiDisabled, 0}; }
  ax::Status set_messaging_timeout(std::optional<ax::ElementRef>, float) override { return ax::kApiDisabled; }
  bool equal(ax::ElementRef, ax::ElementRef) override { return false; }

  bool post_key_to_pid(std::int32_t, const KeyEvent&) override { return false; }
  std::optional<std::vector<WindowDescription>> on_screen_windows() override { return std::nullopt; }

  std::vector<std::string> application_urls(std::string_view) override { return {}; }

  void run_loop_once(double) override {}
  std::optional<std::int64_t> frontmost_pid() override { return std::nullopt; }

  std::vector<std::int32_t> list_pids(std::size_t capacity) override;
  std::optional<std::string> pid_path(std::int32_t pid, std::size_t capacity) override;
  bool has_responsibility_lookup() override { return false; }
  std::int32_t responsible_pid(std::int32_t pid) override { return pid; }

  std::optional<int> run(std::string_view program, const std::vector<std::string>& args, Streams streams) override;
};

}  // namespace platform::linux_os
