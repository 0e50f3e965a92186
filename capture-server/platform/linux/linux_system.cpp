#include "capture-server/platform/linux/linux_system.h"

#include <cctype>
#include <sys/utsname.h>

namespace qmaudio::platform {

namespace {

class LinuxHostInfo final : public IHostInfo {
 public:
  OSVersion os_version() const override {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return parse_kernel_release(names.release);
  }
};

class NoAudioHardware final : public IAudioHardware {
 public:
  std::vector<HardwareDevice> devices() const override { return {}; }
  std::optional<std::uint32_t> default_input_device() const override { return std::nullopt; }
};

class NoWorkspace final : public IWorkspace {
 public:
  std::vector<RunningApplication> running_applications() const override { return {}; }
};

// Linux asks no user before a program captures, so access is always granted.
class OpenCaptureAuthorization final : public ICaptureAuthorization {
 public:
  int status(MediaType) const override { return authorization_authorized; }
  void request(MediaType, std::function<void(bool)> answer) override { answer(true); }
};

}  // namespace

OSVersion parse_kernel_release(const std::string& release) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    if (at >= release.size() || !std::isdigit(static_cast<unsigned char>(release[at]))) break;
    int value = 0;
    while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])) && value < 100000)
      value = value * 10 + (release[at++] - '0');
    parts[k] = value;
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return {parts[0], parts[1], parts[2]};
}

SystemServices make_linux_services() {
  return {std::make_shared<LinuxHostInfo>(), std::make_shared<NoAudioHardware>(), std::make_shared<NoWorkspace>(),
          std::make_shared<OpenCaptureAuthorization>()};
}

}  // namespace qmaudio::platform
