#include "capture-server/platform/simulated/simulated_system.h"

#include <fstream>
#include <sstream>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio::platform {

namespace {

using ScenarioError = std::string;

std::optional<int> permission_state(const JsonValue& value) {
  if (auto number = value.as_integer()) return static_cast<int>(*number);
  const std::string* word = value.as_string();
  if (!word) return std::nullopt;
  static const std::map<std::string, int> kWords{{"not_determined", authorization_not_determined},
                                                 {"restricted", authorization_restricted},
                                                 {"denied", authorization_denied},
                                                 {"granted", authorization_authorized}};
  auto it = kWords.find(*word);
  if (it == kWords.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> transport_code(const JsonValue& value) {
  if (auto number = value.as_integer()) return static_cast<std::uint32_t>(*number);
  const std::string* text = value.as_string();
  if (!text || text->size() != 4) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : *text) code = (code << 8) | static_cast<unsigned char>(c);
  return code;
}

std::optional<ScenarioError> read_inputs(const JsonArray& list, std::vector<HardwareDevice>& devices) {
  for (const JsonValue& entry : list) {
    const JsonObject* object = entry.as_object();
    if (!object) return "every input must be an object";
    HardwareDevice device;
    if (auto* id = find_member(*object, "id")) device.id = static_cast<std::uint32_t>(id->as_integer().value_or(0));
    if (auto* uid = find_member(*object, "uid"); uid && uid->as_string()) device.uid = *uid->as_string();
    if (auto* name = find_member(*object, "name"); name && name->as_string()) device.name = *name->as_string();
    if (auto* transport = find_member(*object, "transport")) device.transport = transport_code(*transport);
    if (auto* rate = find_member(*object, "nominalRate")) device.nominal_rate = rate->as_double();
    if (auto* streams = find_member(*object, "streams"); streams && streams->as_array()) {
      for (const JsonValue& channels : *streams->as_array())
        device.input_stream_channels.push_back(static_cast<int>(channels.as_integer().value_or(0)));
    }
    devices.push_back(std::move(device));
  }
  return std::nullopt;
}

std::optional<ScenarioError> read_applications(const JsonArray& list, std::vector<RunningApplication>& apps) {
  for (const JsonValue& entry : list) {
    const JsonObject* object = entry.as_object();
    if (!object) return "every application must be an object";
    RunningApplication app;
    if (auto* pid = find_member(*object, "pid")) app.pid = static_cast<int>(pid->as_integer().value_or(0));
    if (auto* bundle = find_member(*object, "bundleId"); bundle && bundle->as_string())
      app.bundle_id = *bundle->as_string();
    if (auto* name = find_member(*object, "name"); name && name->as_string()) app.localized_name = *name->as_string();
    if (auto* policy = find_member(*object, "policy"))
      app.activation_policy = static_cast<int>(policy->as_integer().value_or(activation_regular));
    apps.push_back(std::move(app));
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::shared_ptr<SimulatedSystem>, std::string> SimulatedSystem::from_scenario(const JsonObject& scenario) {
  auto system = std::make_shared<SimulatedSystem>();
  if (auto* os = find_member(scenario, "os")) {
    if (!os->as_string()) return ScenarioError("\"os\" must be a version text");
    system->version_ = parse_kernel_release(*os->as_string());
  }
  const std::pair<const char*, MediaType> kinds[] = {{"microphone", MediaType::audio}, {"camera", MediaType::video}};
  for (const auto& [key, media] : kinds) {
    if (auto* state = find_member(scenario, key)) {
      auto value = permission_state(*state);
      if (!value) return ScenarioError(std::string("\"") + key + "\" must be a permission word");
      system->status_[media] = *value;
    }
  }
  if (auto* answers = find_member(scenario, "answers")) {
    if (!answers->as_object()) return ScenarioError("\"answers\" must be an object");
    for (const auto& [key, media] : kinds) {
      if (auto* answer = find_member(*answers->as_object(), key); answer && answer->as_bool())
        system->answers_[media] = *answer->as_bool();
    }
  }
  if (auto* inputs = find_member(scenario, "inputs")) {
    if (!inputs->as_array()) return ScenarioError("\"inputs\" must be a list");
    if (auto error = read_inputs(*inputs->as_array(), system->devices_)) return *error;
  }
  if (auto* default_input = find_member(scenario, "defaultInput")) {
    if (auto id = default_input->as_integer()) system->default_input_ = static_cast<std::uint32_t>(*id);
  }
  if (auto* applications = find_member(scenario, "applications")) {
    if (!applications->as_array()) return ScenarioError("\"applications\" must be a list");
    if (auto error = read_applications(*applications->as_array(), system->applications_)) return *error;
  }
  return system;
}

std::variant<std::shared_ptr<SimulatedSystem>, std::string> load_scenario_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return ScenarioError("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  auto scenario = read_json_object(text.str());
  if (!scenario) return ScenarioError(path + " is not a JSON object");
  return SimulatedSystem::from_scenario(*scenario);
}

SystemServices SimulatedSystem::services() {
  auto self = shared_from_this();
  return {self, self, self, self};
}

void SimulatedSystem::set_os_version(OSVersion version) {
  std::lock_guard guard(lock_);
  version_ = version;
}
void SimulatedSystem::set_devices(std::vector<HardwareDevice> devices) {
  std::lock_guard guard(lock_);
  devices_ = std::move(devices);
}
void SimulatedSystem::set_default_input(std::optional<std::uint32_t> id) {
  std::lock_guard guard(lock_);
  default_input_ = id;
}
void SimulatedSystem::set_applications(std::vector<RunningApplication> applications) {
  std::lock_guard guard(lock_);
  applications_ = std::move(applications);
}
void SimulatedSystem::set_status(MediaType media, int status) {
  std::lock_guard guard(lock_);
  status_[media] = status;
}
void SimulatedSystem::set_request_answer(MediaType media, std::optional<bool> granted) {
  std::lock_guard guard(lock_);
  answers_[media] = granted;
}
int SimulatedSystem::requests(MediaType media) const {
  std::lock_guard guard(lock_);
  auto it = requests_.find(media);
  return it == requests_.end() ? 0 : it->second;
}

OSVersion SimulatedSystem::os_version() const {
  std::lock_guard guard(lock_);
  return version_;
}
std::vector<HardwareDevice> SimulatedSystem::devices() const {
  std::lock_guard guard(lock_);
  return devices_;
}
std::optional<std::uint32_t> SimulatedSystem::default_input_device() const {
  std::lock_guard guard(lock_);
  return default_input_;
}
std::vector<RunningApplication> SimulatedSystem::running_applications() const {
  std::lock_guard guard(lock_);
  return applications_;
}
int SimulatedSystem::status(MediaType media) const {
  std::lock_guard guard(lock_);
  return status_.at(media);
}

void SimulatedSystem::request(MediaType media, std::function<void(bool)> answer) {
  std::optional<bool> granted;
  {
    std::lock_guard guard(lock_);
    ++requests_[media];
    granted = answers_[media];
    if (granted) status_[media] = *granted ? authorization_authorized : authorization_denied;
  }
  if (!granted) return;
  // The system answers on a thread of its own, never inside the request call.
  global_queue().async([answer = std::move(answer), value = *granted] { answer(value); });
}

}  // namespace qmaudio::platform
