#pragma once
// A system whose devices, applications, permissions and version are described by a test:
// set in-process, or read from a scenario file by the built program.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/system_services.h"

namespace qmaudio::platform {

class SimulatedSystem final : public IHostInfo,
                              public IAudioHardware,
                              public IWorkspace,
                              public ICaptureAuthorization,
                              public std::enable_shared_from_this<SimulatedSystem> {
 public:
  // Scenario members (all optional): "os" ("14.2.0"); "microphone" and "camera" (a
  // permission word or raw state); "answers" ({"microphone": bool, "camera": bool}: how a
  // request is answered; absent: never); "inputs" ([{"id", "uid", "name", "transport"
  // (four characters or a number), "nominalRate", "streams" (channels per input
  // stream)}]); "defaultInput" (a device id); "applications" ([{"pid", "bundleId",
  // "name", "policy"}]).
  static std::variant<std::shared_ptr<SimulatedSystem>, std::string> from_scenario(const JsonObject& scenario);

  SystemServices services();

  void set_os_version(OSVersion version);
  void set_devices(std::vector<HardwareDevice> devices);
  void set_default_input(std::optional<std::uint32_t> id);
  void set_applications(std::vector<RunningApplication> applications);
  void set_status(MediaType media, int status);
  // How the user answers a request; nothing: never.
  void set_request_answer(MediaType media, std::optional<bool> granted);
  int requests(MediaType media) const;

  OSVersion os_version() const override;
  std::vector<HardwareDevice> devices() const override;
  std::optional<std::uint32_t> default_input_device() const override;
  std::vector<RunningApplication> running_applications() const override;
  int status(MediaType media) const override;
  void request(MediaType media, std::function<void(bool)> answer) override;

 private:
  mutable std::mutex lock_;
  OSVersion version_{14, 2, 0};
  std::vector<HardwareDevice> devices_;
  std::optional<std::uint32_t> default_input_;
  std::vector<RunningApplication> applications_;
  std::map<MediaType, int> status_{{MediaType::audio, authorization_authorized},
                                   {MediaType::video, authorization_authorized}};
  std::map<MediaType, std::optional<bool>> answers_;
  std::map<MediaType, int> requests_;
};

// Reads a scenario file; an error text when it cannot be read or is not a scenario.
std::variant<std::shared_ptr<SimulatedSystem>, std::string> load_scenario_file(const std::string& path);

}  // namespace qmaudio::platform
