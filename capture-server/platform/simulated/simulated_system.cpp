/*
 * Stands in for the operating system with state read from a JSON scenario or changed through
 * setters. from_scenario fills a SimulatedSystem through the read functions, stops at the first
 * error text and schedules the scripted changes last. services() then hands the same object out
 * under several interfaces, next to the simulated audio hardware and a few Linux services. Answers
 * to media requests and content queries come later, from the global queue. Camera sessions and
 * screen streams belong to their callers; the system keeps weak pointers, through which
 * disconnects and revocations reach them.
 */
#include "capture-server/platform/simulated/simulated_system.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/platform/simulated/simulated_process_lister.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio::platform {

namespace {

using ScenarioError = std::string;

// A number is taken as it stands, without a range check, while a word must match the table
// exactly. Anything else gives nullopt, which from_scenario turns into an error.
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

// Four characters, or the code as a number.
std::optional<std::uint32_t> code_value(const JsonValue& value) {
  if (auto number = value.as_integer()) return static_cast<std::uint32_t>(*number);
  const std::string* text = value.as_string();
  // The length is counted in bytes, not in letters.
  if (!text || text->size() != 4) return std::nullopt;
  std::uint32_t code = 0;
  // Packs the first character into the highest byte: "abcd" becomes 0x61626364. The cast matters
  // for bytes above 0x7F, which a signed char would extend into ones over the characters already
  // packed.
  for (char c : *text) code = (code << 8) | static_cast<unsigned char>(c);
  return code;
}

// Absent members keep what signal already holds. A bad kind or buffer size is an error, while a
// frequency or amplitude that is not a number becomes 440 or 0.25.
std::optional<ScenarioError> read_signal(const JsonObject& object, SimulatedSignal& signal) {
  static const std::map<std::string, SimulatedSignal::Kind> kKinds{{"none", SimulatedSignal::Kind::none},
                                                                   {"silence", SimulatedSignal::Kind::silence},
                                                                   {"sine", SimulatedSignal::Kind::sine}};
  if (auto* kind = find_member(object, "kind")) {
    auto it = kind->as_string() ? kKinds.find(*kind->as_string()) : kKinds.end();
    if (it == kKinds.end()) return "\"signal\" kind must be none, silence or sine";
    signal.kind = it->second;
  }
  if (auto* frequency = find_member(object, "frequency")) signal.frequency = frequency->as_double().value_or(440.0);
  if (auto* amplitude = find_member(object, "amplitude")) signal.amplitude = amplitude->as_double().value_or(0.25);
  if (auto* frames = find_member(object, "bufferFrames")) {
    auto value = frames->as_integer();
    // The shift binds tighter than the comparison, so the range is 1 to 1,048,576, which also fits
    // the 32-bit cast.
    if (!value || *value < 1 || *value > 1 << 20) return "\"bufferFrames\" must be a positive count";
    signal.bufferFrames = static_cast<std::uint32_t>(*value);
  }
  return std::nullopt;
}

// Overwrites what the object names and leaves the other defaults of SimulatedDevice. A uid, name
// or alive flag of the wrong type is skipped and an id that is not an integer becomes 0; a
// malformed format or signal stops the load.
std::optional<ScenarioError> read_device(const JsonObject& object, SimulatedDevice& device) {
  if (auto* id = find_member(object, "id")) device.id = static_cast<std::uint32_t>(id->as_integer().value_or(0));
  if (auto* uid = find_member(object, "uid"); uid && uid->as_string()) device.uid = *uid->as_string();
  if (auto* name = find_member(object, "name"); name && name->as_string()) device.name = *name->as_string();
  // A transport or rate that is present but unreadable clears the field, which differs from
  // leaving the member out.
  if (auto* transport = find_member(object, "transport")) device.transport = code_value(*transport);
  if (auto* rate = find_member(object, "nominalRate")) device.nominal_rate = rate->as_double();
  if (auto* streams = find_member(object, "streams"); streams && streams->as_array()) {
    for (const JsonValue& channels : *streams->as_array())
      device.input_stream_channels.push_back(static_cast<int>(channels.as_integer().value_or(0)));
  }
  if (auto* format = find_member(object, "format")) {
    // null removes the format, and an object replaces it whole: a format that gives only "bits"
    // takes its float setting from SimulatedStreamFormat, not from what the device held before.
    if (format->is_null()) {
      device.input_format.reset();
    } else if (const JsonObject* fields = format->as_object()) {
      SimulatedStreamFormat read;
      if (auto* is_float = find_member(*fields, "float"); is_float && is_float->as_bool()) read.isFloat = *is_float->as_bool();
      if (auto* bits = find_member(*fields, "bits")) read.bits = static_cast<std::uint32_t>(bits->as_integer().value_or(32));
      device.input_format = read;
    } else {
      return "\"format\" must be an object or null";
    }
  }
  if (auto* alive = find_member(object, "alive"); alive && alive->as_bool()) device.alive = *alive->as_bool();
  // Statuses go through code_value, so a scenario may write them as four characters or as a
  // number. An unreadable one becomes 0.
  if (auto* status = find_member(object, "ioProcStatus"))
    device.io_proc_status = static_cast<OSStatus>(code_value(*status).value_or(0));
  if (auto* status = find_member(object, "startStatus"))
    device.start_status = static_cast<OSStatus>(code_value(*status).value_or(0));
  if (auto* signal = find_member(object, "signal")) {
    if (!signal->as_object()) return "\"signal\" must be an object";
    if (auto error = read_signal(*signal->as_object(), device.signal)) return error;
  }
  return std::nullopt;
}

// Appends as it goes, so after an error devices holds the entries read so far; from_scenario then
// drops them together with the system.
std::optional<ScenarioError> read_inputs(const JsonArray& list, std::vector<SimulatedDevice>& devices) {
  for (const JsonValue& entry : list) {
    const JsonObject* object = entry.as_object();
    if (!object) return "every input must be an object";
    SimulatedDevice device;
    if (auto error = read_device(*object, device)) return error;
    devices.push_back(std::move(device));
  }
  return std::nullopt;
}

// An entry that is not an object is the one error here. A pid that is not an integer becomes 0, a
// name or bundle id that is not text is skipped, and an unreadable policy counts as regular.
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

// Serves both the starting list and the "addProcess" changes. The id is the one required member,
// since later changes find a process by it.
std::optional<ScenarioError> read_process(const JsonObject& object, SimulatedProcess& process) {
  const JsonValue* id = find_member(object, "id");
  if (!id || !id->as_integer()) return "every process needs an \"id\"";
  process.id = static_cast<AudioObjectID>(*id->as_integer());
  // A pid that is missing or not an integer is not written. SimulatedProcessLister leaves out a
  // process whose pid is empty.
  if (auto* pid = find_member(object, "pid"); pid && pid->as_integer())
    process.pid = static_cast<std::int32_t>(*pid->as_integer());
  if (auto* bundle = find_member(object, "bundleId"); bundle && bundle->as_string()) process.bundleId = *bundle->as_string();
  if (auto* output = find_member(object, "runningOutput"); output && output->as_bool()) process.runningOutput = *output->as_bool();
  if (auto* input = find_member(object, "runningInput"); input && input->as_bool()) process.runningInput = *input->as_bool();
  if (auto* frequency = find_member(object, "frequency")) process.frequency = frequency->as_double().value_or(440.0);
  if (auto* amplitude = find_member(object, "amplitude")) process.amplitude = amplitude->as_double().value_or(0.25);
  return std::nullopt;
}

std::optional<ScenarioError> read_tap(const JsonObject& object, SimulatedTapBehaviour& tap) {
  const std::pair<const char*, OSStatus*> statuses[] = {
      {"createStatus", &tap.createStatus}, {"aggregateStatus", &tap.aggregateStatus}, {"describeStatus", &tap.describeStatus}};
  for (const auto& [key, status] : statuses)
    if (auto* value = find_member(object, key)) *status = static_cast<OSStatus>(code_value(*value).value_or(0));
  if (auto* rate = find_member(object, "rate")) tap.rate = rate->as_double().value_or(48000.0);
  // Unlike rate, which falls back to 48000, an unreadable aggregateRate is stored as empty.
  if (auto* rate = find_member(object, "aggregateRate")) tap.aggregateRate = rate->as_double();
  if (auto* frames = find_member(object, "bufferFrames")) {
    auto value = frames->as_integer();
    if (!value || *value < 1 || *value > 1 << 20) return "\"bufferFrames\" must be a positive count";
    tap.bufferFrames = static_cast<std::uint32_t>(*value);
  }
  return std::nullopt;
}

// Schedules the scripted device changes against the hardware, each after its delay.
std::optional<ScenarioError> schedule_changes(const JsonArray& list, const std::shared_ptr<SimulatedSystem>& system) {
  // All entries are parsed into this list before the first is scheduled, so an error in a late
  // entry leaves nothing scheduled.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void(SimulatedSystem&)>>> changes;
  for (const JsonValue& entry : list) {
    const JsonObject* object = entry.as_object();
    // An entry that is not an object yields no delay and returns at the check below, which is why
    // the later lines may dereference object.
    const JsonValue* after = object ? find_member(*object, "afterMs") : nullptr;
    auto delay = after ? after->as_integer() : std::nullopt;
    if (!delay || *delay < 0) return "every change needs \"afterMs\"";
    std::function<void(SimulatedSystem&)> apply;
    const JsonValue* named = find_member(*object, "device");
    // -1 marks a missing device, and a negative id counts as missing too. The "alive" and
    // "nominalRate" changes use it; the others carry their id in their own member.
    const std::int64_t device_id = named && named->as_integer() ? *named->as_integer() : -1;
    // The first matching branch wins, so an entry makes a single change: with "alive" and
    // "defaultInput" both present, only "alive" is applied. The branches capture copies of their
    // values, as the JSON may be gone when the change runs.
    if (auto* alive = find_member(*object, "alive"); alive && alive->as_bool()) {
      if (device_id < 0) return "an \"alive\" change needs \"device\"";
      apply = [id = static_cast<AudioObjectID>(device_id), value = *alive->as_bool()](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        hw.set_alive(id, value);
      };
    } else if (auto* input = find_member(*object, "defaultInput"); input && input->as_integer()) {
      apply = [id = static_cast<AudioObjectID>(*input->as_integer())](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        hw.set_default_input(id);
      };
    } else if (auto* removed = find_member(*object, "removeDevice"); removed && removed->as_integer()) {
      apply = [id = static_cast<AudioObjectID>(*removed->as_integer())](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        // Removal reads the whole list, edits the copy and writes it back. An id that is not in
        // the list writes the same devices back.
        auto devices = hw.devices();
        std::erase_if(devices, [id](const SimulatedDevice& device) { return device.id == id; });
        hw.set_devices(std::move(devices));
      };
    } else if (auto* rate = find_member(*object, "nominalRate"); rate && rate->as_double()) {
      if (device_id < 0) return "a \"nominalRate\" change needs \"device\"";
      apply = [id = static_cast<AudioObjectID>(device_id), value = *rate->as_double()](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        hw.set_nominal_rate(id, value);
      };
    } else if (auto* default_output = find_member(*object, "defaultOutput"); default_output && default_output->as_integer()) {
      apply = [id = static_cast<AudioObjectID>(*default_output->as_integer())](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        hw.set_default_output(id);
      };
    } else if (auto* added = find_member(*object, "addProcess"); added && added->as_object()) {
      SimulatedProcess process;
      // The process is read now, so a bad entry fails the load instead of surfacing when the
      // change is due.
      if (auto error = read_process(*added->as_object(), process)) return error;
      apply = [process](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        auto processes = hw.processes();
        processes.push_back(process);
        hw.set_processes(std::move(processes));
      };
    } else if (auto* removed_process = find_member(*object, "removeProcess"); removed_process && removed_process->as_integer()) {
      apply = [id = static_cast<AudioObjectID>(*removed_process->as_integer())](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        auto processes = hw.processes();
        std::erase_if(processes, [id](const SimulatedProcess& process) { return process.id == id; });
        hw.set_processes(std::move(processes));
      };
    } else if (auto* process = find_member(*object, "process"); process && process->as_integer()) {
      const auto id = static_cast<AudioObjectID>(*process->as_integer());
      // Tells "not given" from false, so that a change may name just one of the two flags.
      const auto flag = [object](const char* key) -> std::optional<bool> {
        const JsonValue* value = find_member(*object, key);
        return value && value->as_bool() ? std::optional<bool>(*value->as_bool()) : std::nullopt;
      };
      const std::optional<bool> playing = flag("runningOutput");
      const std::optional<bool> recording = flag("runningInput");
      if (!playing && !recording) return "a \"process\" change needs \"runningOutput\" or \"runningInput\"";
      // A flag that was not named keeps the value the process has when the change runs, not the
      // one it had at load. An id that matches no process changes nothing.
      apply = [id, playing, recording](SimulatedSystem& target) {
        SimulatedAudioHardware& hw = *target.audio();
        for (const SimulatedProcess& current : hw.processes())
          if (current.id == id)
            hw.set_process_running(id, playing.value_or(current.runningOutput), recording.value_or(current.runningInput));
      };
    } else if (auto* camera = find_member(*object, "disconnectCamera"); camera && camera->as_string()) {
      apply = [uid = *camera->as_string()](SimulatedSystem& target) { target.disconnect_camera(uid); };
    } else if (auto* failing = find_member(*object, "cameraRuntimeError"); failing && failing->as_string()) {
      const JsonValue* code = find_member(*object, "code");
      apply = [uid = *failing->as_string(), code = code ? code->as_integer().value_or(0) : 0](SimulatedSystem& target) {
        target.camera_runtime_error(uid, code);
      };
    } else if (auto* quiet = find_member(*object, "stopCamera"); quiet && quiet->as_string()) {
      apply = [uid = *quiet->as_string()](SimulatedSystem& target) { target.set_camera_delivering(uid, false); };
    } else if (auto* revoke = find_member(*object, "revokeScreenAccess"); revoke && revoke->as_bool() && *revoke->as_bool()) {
      apply = [](SimulatedSystem& target) { target.revoke_screen_access(); };
    } else {
      return "a change must set \"alive\", \"defaultInput\", \"removeDevice\", \"nominalRate\", "
             "\"defaultOutput\", \"addProcess\", \"removeProcess\", \"process\", \"disconnectCamera\", "
             "\"cameraRuntimeError\", \"stopCamera\" or \"revokeScreenAccess\"";
    }
    changes.emplace_back(std::chrono::milliseconds(*delay), std::move(apply));
  }
  // One serial queue applies them in their order, so changes that read the lists and write
  // them back never overlap.
  static const auto queue = make_serial_queue("quillmarsh-audio.simulated.changes");
  // The queue is static and shared by the systems of the process, so it can outlive this one. With
  // a weak pointer a pending change neither keeps the system alive nor touches one that is gone.
  std::weak_ptr<SimulatedSystem> weak = system;
  for (auto& [delay, apply] : changes) {
    queue->async_after(delay, [weak, apply = std::move(apply)] {
      if (auto simulated = weak.lock()) apply(*simulated);
    });
  }
  return std::nullopt;
}

// Writes straight into behaviour. Flags and texts of the wrong type are skipped, and only a bad
// "clock" word stops the load.
std::optional<ScenarioError> read_capture(const JsonObject& object, SimulatedCameraBehaviour& behaviour) {
  const auto flag = [&object](const char* key, bool& field) {
    if (auto* value = find_member(object, key); value && value->as_bool()) field = *value->as_bool();
  };
  const auto text = [&object](const char* key, std::optional<std::string>& field) {
    if (auto* value = find_member(object, key); value && value->as_string()) field = *value->as_string();
  };
  text("inputError", behaviour.inputError);
  flag("refusesInput", behaviour.refusesInput);
  flag("refusesOutput", behaviour.refusesOutput);
  text("lockError", behaviour.lockError);
  flag("failsToStart", behaviour.failsToStart);
  if (auto* clock = find_member(object, "clock")) {
    const std::string* word = clock->as_string();
    if (!word || (*word != "host" && *word != "offset" && *word != "none"))
      return "a camera's \"clock\" must be host, offset or none";
    behaviour.clock = *word == "host"     ? SimulatedCameraBehaviour::Clock::host
                      : *word == "offset" ? SimulatedCameraBehaviour::Clock::offset
                                          : SimulatedCameraBehaviour::Clock::none;
  }
  // Milliseconds become nanoseconds, so 7000 gives 7,000,000,000. The offset has an effect with
  // Clock::offset alone, as the session leaves it out for the other two settings.
  if (auto* offset = find_member(object, "clockOffsetMs"); offset && offset->as_integer())
    behaviour.clockOffsetNs = *offset->as_integer() * 1'000'000;
  return std::nullopt;
}

std::optional<ScenarioError> read_cameras(const JsonArray& list, std::vector<CameraDevice>& cameras,
                                          std::map<std::string, SimulatedCameraBehaviour>& behaviours) {
  for (const JsonValue& entry : list) {
    const JsonObject* object = entry.as_object();
    if (!object) return "every camera must be an object";
    CameraDevice camera;
    const auto text = [&](const char* key, std::string& field) {
      if (auto* value = find_member(*object, key); value && value->as_string()) field = *value->as_string();
    };
    text("uid", camera.uid);
    text("name", camera.name);
    text("deviceType", camera.deviceType);
    text("model", camera.model);
    if (auto* transport = find_member(*object, "transport")) camera.transportType = code_value(*transport).value_or(0);
    if (auto* continuity = find_member(*object, "continuity"); continuity && continuity->as_bool())
      camera.continuityCamera = *continuity->as_bool();
    if (auto* position = find_member(*object, "position"); position && position->as_string()) {
      // A word other than "back" or "front" leaves the position at its default without an error.
      if (*position->as_string() == "back") camera.position = CameraPosition::back;
      if (*position->as_string() == "front") camera.position = CameraPosition::front;
    }
    if (auto* formats = find_member(*object, "formats"); formats && formats->as_array()) {
      for (const JsonValue& f : *formats->as_array()) {
        const JsonObject* format = f.as_object();
        if (!format) return "every camera format must be an object";
        CameraFormatDescription description;
        if (auto* w = find_member(*format, "width")) description.width = static_cast<int>(w->as_integer().value_or(0));
        if (auto* h = find_member(*format, "height")) description.height = static_cast<int>(h->as_integer().value_or(0));
        if (auto* ranges = find_member(*format, "ranges"); ranges && ranges->as_array()) {
          for (const JsonValue& r : *ranges->as_array()) {
            const JsonArray* pair = r.as_array();
            // Both ends must be numbers, since the call below dereferences the two results without
            // a further check.
            if (!pair || pair->size() != 2 || !(*pair)[0].as_double() || !(*pair)[1].as_double())
              return "every frame-rate range must be [minFps, maxFps]";
            description.ranges.push_back(simulated_range(*(*pair)[0].as_double(), *(*pair)[1].as_double()));
          }
        }
        camera.formats.push_back(std::move(description));
      }
    }
    if (auto* capture = find_member(*object, "capture")) {
      if (!capture->as_object()) return "a camera's \"capture\" must be an object";
      // The uid must have been read by now, because it is the key. operator[] creates the entry,
      // so a camera without "capture" adds none and openSession falls back to the default
      // behaviour. Two cameras with the same uid write into the same entry.
      if (auto error = read_capture(*capture->as_object(), behaviours[camera.uid])) return error;
    }
    cameras.push_back(std::move(camera));
  }
  return std::nullopt;
}

// Takes the whole scenario because it reads two of its top-level lists. Either may be absent,
// which leaves that part of content as it was.
std::optional<ScenarioError> read_content(const JsonObject& scenario, ShareableContent& content,
                                          std::map<std::uint32_t, bool>& animated,
                                          std::map<std::uint32_t, SimulatedColour>& colours) {
  const auto integer = [](const JsonObject& object, const char* key) -> std::optional<std::int64_t> {
    auto* value = find_member(object, key);
    return value ? value->as_integer() : std::nullopt;
  };
  const auto real = [](const JsonObject& object, const char* key) {
    auto* value = find_member(object, key);
    return value ? value->as_double().value_or(0) : 0.0;
  };
  if (auto* displays = find_member(scenario, "displays")) {
    if (!displays->as_array()) return "\"displays\" must be a list";
    for (const JsonValue& entry : *displays->as_array()) {
      const JsonObject* object = entry.as_object();
      if (!object) return "every display must be an object";
      ScreenDisplay display;
      display.id = static_cast<std::uint32_t>(integer(*object, "id").value_or(0));
      // Pixel sizes are left unwritten when absent, while point sizes become 0. displayFilter uses
      // a scale of 1 when it cannot divide one by the other.
      if (auto w = integer(*object, "width")) display.pixelWidth = static_cast<int>(*w);
      if (auto h = integer(*object, "height")) display.pixelHeight = static_cast<int>(*h);
      display.pointWidth = static_cast<int>(integer(*object, "pointWidth").value_or(0));
      display.pointHeight = static_cast<int>(integer(*object, "pointHeight").value_or(0));
      if (auto* moving = find_member(*object, "animated"); moving && moving->as_bool())
        animated[display.id] = *moving->as_bool();
      content.displays.push_back(display);
    }
  }
  if (auto* windows = find_member(scenario, "windows")) {
    if (!windows->as_array()) return "\"windows\" must be a list";
    for (const JsonValue& entry : *windows->as_array()) {
      const JsonObject* object = entry.as_object();
      if (!object) return "every window must be an object";
      ScreenWindow window;
      window.id = static_cast<std::uint32_t>(integer(*object, "id").value_or(0));
      window.x = real(*object, "x");
      window.y = real(*object, "y");
      window.width = real(*object, "width");
      window.height = real(*object, "height");
      window.layer = static_cast<int>(integer(*object, "layer").value_or(0));
      if (auto* title = find_member(*object, "title"); title && title->as_string()) window.title = *title->as_string();
      if (auto* app = find_member(*object, "app"); app && app->as_object()) {
        ScreenApplication owner;
        if (auto* name = find_member(*app->as_object(), "name"); name && name->as_string()) owner.name = *name->as_string();
        if (auto* bundle = find_member(*app->as_object(), "bundleId"); bundle && bundle->as_string())
          owner.bundleId = *bundle->as_string();
        owner.pid = static_cast<std::int32_t>(integer(*app->as_object(), "pid").value_or(0));
        window.owner = owner;
      }
      if (auto* colour = find_member(*object, "colour")) {
        const JsonArray* yuv = colour->as_array();
        // component dereferences yuv without a check, so the condition below has to establish a
        // list of three first; the left-to-right evaluation of || guarantees that.
        const auto component = [yuv](std::size_t k) -> std::optional<std::uint8_t> {
          auto value = (*yuv)[k].as_integer();
          // Values out of range are refused here because the cast would wrap them: 256 would
          // become 0.
          if (!value || *value < 0 || *value > 255) return std::nullopt;
          return static_cast<std::uint8_t>(*value);
        };
        if (!yuv || yuv->size() != 3 || !component(0) || !component(1) || !component(2))
          return "a window's \"colour\" must be [y, cb, cr] in 0..255";
        colours[window.id] = {*component(0), *component(1), *component(2)};
      }
      // The scenario's order is kept, and SimulatedScreenStream::paint relies on it: the first
      // window listed is the front-most.
      content.windows.push_back(std::move(window));
    }
  }
  return std::nullopt;
}

}  // namespace

CameraFrameRateRange simulated_range(double min_fps, double max_fps) {
  // A frame lasts 1000 / (fps × 1000) seconds, which keeps rates such as 29.97 exact.
  const auto duration = [](double fps) {
    // 29.97 fps becomes 1000/29970 s. A rate of zero or below has no frame duration and gets a
    // default MediaTime.
    return fps > 0 ? MediaTime::make(1000, static_cast<std::int32_t>(std::llround(fps * 1000))) : MediaTime{};
  };
  // The durations stand in the opposite order to the rates, because the highest rate has the
  // shortest frame: 15 to 30 fps gives 1000/30000 s and then 1000/15000 s.
  return {min_fps, max_fps, duration(max_fps), duration(min_fps)};
}

SimulatedSystem::SimulatedSystem()
    : audio_(std::make_shared<SimulatedAudioHardware>()), time_(TimeSource::host()) {}

// Returns the system, or the text of the first error, in which case the half-filled system is
// dropped. The fields are written without lock_, because the system is shared with no other thread
// until the changes are scheduled at the end.
std::variant<std::shared_ptr<SimulatedSystem>, std::string> SimulatedSystem::from_scenario(const JsonObject& scenario) {
  auto system = std::make_shared<SimulatedSystem>();
  if (auto* os = find_member(scenario, "os")) {
    if (!os->as_string()) return ScenarioError("\"os\" must be a version text");
    system->version_ = parse_kernel_release(*os->as_string());
  } else {
    // Without "os" the version comes from the running kernel, so a scenario must name one to give
    // the same result on different machines.
    system->version_ = kernel_version();
  }
  const std::pair<const char*, MediaType> kinds[] = {{"microphone", MediaType::audio}, {"camera", MediaType::video}};
  for (const auto& [key, media] : kinds) {
    if (auto* state = find_member(scenario, key)) {
      auto value = permission_state(*state);
      if (!value) return ScenarioError(std::string("\"") + key + "\" must be a permission word");
      system->status_[media] = *value;
    }
  }
  // Read before "answers", because an Answer stores its own copy of the delay. The screen answer
  // takes no delay.
  std::chrono::milliseconds delay{0};
  if (auto* given = find_member(scenario, "answerDelayMs")) {
    auto value = given->as_integer();
    if (!value || *value < 0) return ScenarioError("\"answerDelayMs\" must be a count of milliseconds");
    delay = std::chrono::milliseconds(*value);
  }
  if (auto* answers = find_member(scenario, "answers")) {
    if (!answers->as_object()) return ScenarioError("\"answers\" must be an object");
    for (const auto& [key, media] : kinds) {
      // An answer that is not true or false is skipped without an error.
      if (auto* answer = find_member(*answers->as_object(), key); answer && answer->as_bool())
        system->answers_[media] = Answer{*answer->as_bool(), delay};
    }
  }
  if (auto* opened = find_member(scenario, "openSettings")) {
    if (!opened->as_bool()) return ScenarioError("\"openSettings\" must be true or false");
    system->open_result_ = *opened->as_bool();
  }
  if (auto* inputs = find_member(scenario, "inputs")) {
    if (!inputs->as_array()) return ScenarioError("\"inputs\" must be a list");
    std::vector<SimulatedDevice> devices;
    // The hardware gets the list only once it has been read in full.
    if (auto error = read_inputs(*inputs->as_array(), devices)) return *error;
    system->audio_->set_devices(std::move(devices));
  }
  if (auto* default_input = find_member(scenario, "defaultInput")) {
    if (auto id = default_input->as_integer()) system->audio_->set_default_input(static_cast<std::uint32_t>(*id));
  }
  if (auto* output = find_member(scenario, "defaultOutput")) {
    if (auto id = output->as_integer()) system->audio_->set_default_output(static_cast<std::uint32_t>(*id));
  }
  if (auto* processes = find_member(scenario, "processes")) {
    if (!processes->as_array()) return ScenarioError("\"processes\" must be a list");
    std::vector<SimulatedProcess> listed;
    for (const JsonValue& entry : *processes->as_array()) {
      if (!entry.as_object()) return ScenarioError("every process must be an object");
      SimulatedProcess process;
      if (auto error = read_process(*entry.as_object(), process)) return *error;
      listed.push_back(std::move(process));
    }
    system->audio_->set_processes(std::move(listed));
  }
  if (auto* tap = find_member(scenario, "tap")) {
    if (!tap->as_object()) return ScenarioError("\"tap\" must be an object");
    SimulatedTapBehaviour behaviour;
    if (auto error = read_tap(*tap->as_object(), behaviour)) return *error;
    system->audio_->set_tap_behaviour(behaviour);
  }
  if (auto* applications = find_member(scenario, "applications")) {
    if (!applications->as_array()) return ScenarioError("\"applications\" must be a list");
    if (auto error = read_applications(*applications->as_array(), system->applications_)) return *error;
  }
  if (auto* cameras = find_member(scenario, "cameras")) {
    if (!cameras->as_array()) return ScenarioError("\"cameras\" must be a list");
    if (auto error = read_cameras(*cameras->as_array(), system->cameras_, system->camera_behaviours_)) return *error;
  }
  if (auto error = read_content(scenario, system->content_, system->animated_displays_, system->window_colours_))
    return *error;
  if (auto* main = find_member(scenario, "mainDisplay"))
    system->main_display_ = static_cast<std::uint32_t>(main->as_integer().value_or(0));
  if (auto* access = find_member(scenario, "screenAccess")) {
    const std::string* word = access->as_string();
    // A misspelt word is refused, as the assignment below would otherwise take it for a denial.
    if (!word || (*word != "granted" && *word != "denied"))
      return ScenarioError("\"screenAccess\" must be granted or denied");
    system->screen_access_ = *word == "granted";
  }
  if (auto* answers = find_member(scenario, "answers"); answers && answers->as_object()) {
    // The screen's answer has a field of its own instead of an entry in answers_, so it is read
    // apart from the two media. An "answers" that is not an object has already been refused above.
    if (auto* screen = find_member(*answers->as_object(), "screen"); screen && screen->as_bool())
      system->screen_answer_ = *screen->as_bool();
  }
  if (auto* given = find_member(scenario, "contentDelayMs")) {
    auto value = given->as_integer();
    if (!value || *value < 0) return ScenarioError("\"contentDelayMs\" must be a count of milliseconds");
    system->content_delay_ = std::chrono::milliseconds(*value);
  }
  if (auto* error = find_member(scenario, "contentError")) {
    if (!error->as_object()) return ScenarioError("\"contentError\" must be an object");
    ScreenContentError read;
    if (auto* code = find_member(*error->as_object(), "code")) read.code = code->as_integer().value_or(0);
    if (auto* text = find_member(*error->as_object(), "description"); text && text->as_string())
      read.description = *text->as_string();
    // Even an empty object sets an error, and content queries then fail with the default code and
    // description.
    system->content_error_ = read;
  }
  if (auto* changes = find_member(scenario, "changes")) {
    if (!changes->as_array()) return ScenarioError("\"changes\" must be a list");
    // Must stay last: the delays start counting here, and the changes act from another thread on
    // the state filled in above. It also means that a scenario refused earlier has scheduled
    // nothing.
    if (auto error = schedule_changes(*changes->as_array(), system)) return *error;
  }
  return system;
}

// Errors about the file itself name the path; those about its content come from from_scenario and
// are passed on unchanged.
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
  // The system must be owned by a shared_ptr, as it is when from_scenario makes it; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  SystemServices linux_services = make_linux_services();
  // The fields are filled by position, so this order has to follow SystemServices. The process
  // lister shares audio_, so a process added or removed by a change shows up the next time it
  // lists.
  return {self, audio_, self, self, linux_services.speech, linux_services.audio_files, self, self, self,
          linux_services.movies, linux_services.images, std::make_shared<SimulatedProcessLister>(audio_)};
}

void SimulatedSystem::set_os_version(OSVersion version) {
  std::lock_guard guard(lock_);
  version_ = version;
}
void SimulatedSystem::set_applications(std::vector<RunningApplication> applications) {
  std::lock_guard guard(lock_);
  applications_ = std::move(applications);
}
void SimulatedSystem::set_status(MediaType media, int status) {
  std::lock_guard guard(lock_);
  status_[media] = status;
}
// Without a value in granted, request() counts the call but never answers, like a prompt the user
// leaves open. The setting holds for later requests until it is replaced.
void SimulatedSystem::set_request_answer(MediaType media, std::optional<bool> granted,
                                         std::chrono::milliseconds delay) {
  std::lock_guard guard(lock_);
  answers_[media] = Answer{granted, delay};
}
int SimulatedSystem::requests(MediaType media) const {
  std::lock_guard guard(lock_);
  // find is used because operator[] would insert an entry, which a const method cannot do.
  // Requests that got no answer are counted too.
  auto it = requests_.find(media);
  return it == requests_.end() ? 0 : it->second;
}
void SimulatedSystem::set_open_result(bool opened) {
  std::lock_guard guard(lock_);
  open_result_ = opened;
}
std::vector<std::string> SimulatedSystem::opened_locations() const {
  std::lock_guard guard(lock_);
  return opened_;
}

OSVersion SimulatedSystem::os_version() const {
  std::lock_guard guard(lock_);
  return version_;
}
std::vector<RunningApplication> SimulatedSystem::running_applications() const {
  std::lock_guard guard(lock_);
  return applications_;
}
bool SimulatedSystem::open_location(const std::string& location) {
  std::lock_guard guard(lock_);
  // Recorded whatever the result, so opened_locations lists the attempts in call order, not the
  // successes.
  opened_.push_back(location);
  return open_result_;
}
int SimulatedSystem::status(MediaType media) const {
  std::lock_guard guard(lock_);
  // at throws for a media without an entry, so status_ needs one for each media that is asked
  // about.
  return status_.at(media);
}

void SimulatedSystem::request(MediaType media, std::function<void(bool)> answer) {
  Answer scripted;
  {
    std::lock_guard guard(lock_);
    ++requests_[media];
    // The script is copied at the time of the call, so a later set_request_answer does not alter a
    // request already made.
    scripted = answers_[media];
  }
  if (!scripted.granted) return;
  // The system answers on a thread of its own, never inside the request call, and the
  // state changes when the user answers.
  std::weak_ptr<SimulatedSystem> weak = weak_from_this();
  global_queue().async_after(scripted.delay, [weak, media, answer = std::move(answer), value = *scripted.granted] {
    // The status changes before the callback runs, so a callback that asks status() sees the new
    // value. If the system is gone by then, the callback still gets its answer.
    if (auto self = weak.lock()) self->set_status(media, value ? authorization_authorized : authorization_denied);
    answer(value);
  });
}

void SimulatedSystem::set_cameras(std::vector<CameraDevice> cameras) {
  std::lock_guard guard(lock_);
  cameras_ = std::move(cameras);
}
void SimulatedSystem::set_screen_content(ShareableContent content, std::uint32_t main_display) {
  std::lock_guard guard(lock_);
  // Streams compare this number with the one they last painted. Without the step a stream showing
  // a still screen would go on sending idle frames over the old picture.
  ++screen_version_;
  content_ = std::move(content);
  main_display_ = main_display;
}
void SimulatedSystem::set_screen_content_error(std::optional<ScreenContentError> error) {
  std::lock_guard guard(lock_);
  content_error_ = std::move(error);
}
void SimulatedSystem::set_content_delay(std::chrono::milliseconds delay) {
  std::lock_guard guard(lock_);
  content_delay_ = delay;
}
// Decides what preflight reports and whether the next startCapture is declined. Streams already
// running go on; revoke_screen_access is the call that ends them.
void SimulatedSystem::set_screen_access(bool granted) {
  std::lock_guard guard(lock_);
  screen_access_ = granted;
}
void SimulatedSystem::set_screen_request_answer(bool granted) {
  std::lock_guard guard(lock_);
  screen_answer_ = granted;
}
int SimulatedSystem::screen_requests() const {
  std::lock_guard guard(lock_);
  return screen_requests_;
}
int SimulatedSystem::content_queries() const {
  std::lock_guard guard(lock_);
  return content_queries_;
}

// The result follows the order of cameras_, not of deviceTypes, and a camera appears once even
// when its type is asked for twice. An empty list of types finds nothing.
std::vector<CameraDevice> SimulatedSystem::discover(const std::vector<std::string>& deviceTypes) const {
  std::lock_guard guard(lock_);
  std::vector<CameraDevice> found;
  for (const CameraDevice& camera : cameras_)
    if (std::find(deviceTypes.begin(), deviceTypes.end(), camera.deviceType) != deviceTypes.end())
      found.push_back(camera);
  return found;
}

// The two flags have no influence: the content is handed over unfiltered. The completion gets
// either content or an error, and a set error wins. Screen access is not consulted here.
void SimulatedSystem::shareableContent(bool, bool, Completion completion) {
  std::optional<ShareableContent> content;
  std::optional<ScreenContentError> error;
  std::chrono::milliseconds delay;
  {
    std::lock_guard guard(lock_);
    ++content_queries_;
    if (content_error_) error = content_error_;
    else content = content_;
    // Content, error and delay are copied under one lock, so the answer shows the state at the
    // time of the call even when the content changes during the delay.
    delay = content_delay_;
  }
  // The framework answers on a thread of its own, never inside the call.
  global_queue().async_after(delay, [completion = std::move(completion), content = std::move(content),
                                     error = std::move(error)] { completion(content, error); });
}

std::uint32_t SimulatedSystem::mainDisplayId() const {
  std::lock_guard guard(lock_);
  return main_display_;
}
bool SimulatedSystem::preflight() const {
  std::lock_guard guard(lock_);
  return screen_access_;
}
// Answers at once on the caller's thread, unlike the media request. A refusal returns false but
// does not take away access that was already granted.
bool SimulatedSystem::request() {
  std::lock_guard guard(lock_);
  ++screen_requests_;
  if (screen_answer_) screen_access_ = true;
  return screen_answer_;
}

// Sessions and streams copy the pointer when they are made, so a new time source reaches only
// those opened afterwards.
void SimulatedSystem::set_time_source(std::shared_ptr<TimeSource> time) {
  std::lock_guard guard(lock_);
  time_ = std::move(time);
}

// Replaces the whole behaviour for this uid, including what a scenario set. Open sessions hold
// their own copy and go on as before.
void SimulatedSystem::set_camera_behaviour(const std::string& uid, SimulatedCameraBehaviour behaviour) {
  std::lock_guard guard(lock_);
  camera_behaviours_[uid] = behaviour;
}

std::optional<CameraDevice> SimulatedSystem::device(const std::string& uid) const {
  std::lock_guard guard(lock_);
  // When two cameras share a uid, the first one listed is returned, as in openSession.
  for (const CameraDevice& camera : cameras_)
    if (camera.uid == uid) return camera;
  return std::nullopt;
}

std::variant<std::shared_ptr<ICameraSession>, std::string> SimulatedSystem::openSession(const std::string& uid) {
  std::lock_guard guard(lock_);
  auto camera = std::find_if(cameras_.begin(), cameras_.end(), [&](const CameraDevice& c) { return c.uid == uid; });
  if (camera == cameras_.end()) return std::string("Cannot use ") + uid + ": no such device";
  auto found = camera_behaviours_.find(uid);
  const SimulatedCameraBehaviour behaviour = found == camera_behaviours_.end() ? SimulatedCameraBehaviour{} : found->second;
  // An unknown uid is reported first, then inputError, then refusesInput, so the text of
  // inputError wins when both are set. The remaining failures in the behaviour show up later, in
  // the session's own methods.
  if (behaviour.inputError) return *behaviour.inputError;
  if (behaviour.refusesInput) return std::string("session refused the input");
  auto session = std::make_shared<SimulatedCameraSession>(*camera, behaviour, time_);
  // Only weak pointers are kept, so the caller decides how long a session lives. Sweeping out the
  // dead ones here keeps the list from growing with each open.
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
  return session;
}

// Returns strong pointers and releases lock_, so callers act on the sessions outside the lock and
// none can vanish halfway.
std::vector<std::shared_ptr<SimulatedCameraSession>> SimulatedSystem::sessionsOf(const std::string& uid) const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<SimulatedCameraSession>> found;
  for (const auto& weak : sessions_)
    if (auto session = weak.lock(); session && session->uid() == uid) found.push_back(session);
  return found;
}

// Reaches the open sessions of this uid whether they are running or not. The camera stays in
// cameras_, so it can still be discovered and opened again.
void SimulatedSystem::disconnect_camera(const std::string& uid) {
  for (auto& session : sessionsOf(uid)) session->disconnect();
}
void SimulatedSystem::camera_runtime_error(const std::string& uid, std::int64_t code) {
  for (auto& session : sessionsOf(uid)) session->runtimeError(code);
}
// Turning delivery off sends no notice, unlike disconnect_camera: the session's timer goes on and
// the frames just stop until delivery is turned on again.
void SimulatedSystem::set_camera_delivering(const std::string& uid, bool delivering) {
  for (auto& session : sessionsOf(uid)) session->setDelivering(delivering);
}
void SimulatedSystem::set_camera_timed(const std::string& uid, bool timed) {
  for (auto& session : sessionsOf(uid)) session->setTimed(timed);
}
void SimulatedSystem::drop_camera_frame(const std::string& uid) {
  for (auto& session : sessionsOf(uid)) session->dropFrame();
}
// Counts sessions that somebody still holds, stopped ones included.
int SimulatedSystem::open_camera_sessions(const std::string& uid) const {
  return static_cast<int>(sessionsOf(uid).size());
}

void SimulatedSystem::set_window_colour(std::uint32_t window, SimulatedColour colour) {
  std::lock_guard guard(lock_);
  window_colours_[window] = colour;
  // A new colour is part of the picture, so the version has to move for still streams to repaint.
  ++screen_version_;
}

void SimulatedSystem::set_display_animated(std::uint32_t display, bool animated) {
  std::lock_guard guard(lock_);
  animated_displays_[display] = animated;
  // The step also matters when animation ends: the last animated picture still shows the bar, and
  // the new version makes the stream paint once more without it.
  ++screen_version_;
}

SimulatedScreenState SimulatedSystem::screenState() const {
  std::lock_guard guard(lock_);
  // Filled by position in the order of SimulatedScreenState. A single lock keeps the version in
  // step with the content: old content under a new version would be painted, and the real change
  // would then pass for an idle frame.
  return {content_, window_colours_, animated_displays_, screen_version_, screen_access_};
}

// Strong pointers are gathered so that stopWithError can run with lock_ free. It waits for the
// stream's queue, where a tick may itself be waiting for lock_ inside screenState, so holding the
// lock would deadlock.
std::vector<std::shared_ptr<SimulatedScreenStream>> SimulatedSystem::liveStreams() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<SimulatedScreenStream>> live;
  for (const auto& weak : streams_)
    if (auto stream = weak.lock()) live.push_back(stream);
  return live;
}

void SimulatedSystem::revoke_screen_access() {
  // Access goes first, so a stream restarted from its error handler is declined. Streams that are
  // not capturing get no report.
  set_screen_access(false);
  for (auto& stream : liveStreams()) stream->stopWithError(simulated_declined());
}

void SimulatedSystem::send_incomplete_screen_frames(int count) {
  for (auto& stream : liveStreams()) stream->sendIncomplete(count);
}

ScreenFilter SimulatedSystem::displayFilter(const ScreenDisplay& display, const std::vector<std::uint32_t>& excluded) {
  // The scale is pixels per point: 2880 pixels over 1440 points give 2. Without a pixel width, or
  // with no points, it is 1. The filter's own size stays in points, which paint needs for placing
  // the windows.
  const double scale =
      display.pixelWidth && display.pointWidth > 0 ? static_cast<double>(*display.pixelWidth) / display.pointWidth : 1.0;
  return {ScreenFilter::Display{display.id, excluded}, static_cast<double>(display.pointWidth),
          static_cast<double>(display.pointHeight), scale};
}

ScreenFilter SimulatedSystem::windowFilter(const ScreenWindow& window) {
  // A window has the pixel density of the main display (of the last one listed without it).
  double scale = 1.0;
  {
    std::lock_guard guard(lock_);
    for (const ScreenDisplay& display : content_.displays) {
      // Comes before the break so that the main display's own density counts: with densities 1 and
      // 2 and the second display as main, the result is 2. A main display without usable widths
      // leaves the value of the one before it.
      if (display.pixelWidth && display.pointWidth > 0)
        scale = static_cast<double>(*display.pixelWidth) / display.pointWidth;
      if (display.id == main_display_) break;
    }
  }
  return {ScreenFilter::Window{window.id}, window.width, window.height, scale};
}

std::shared_ptr<IScreenStream> SimulatedSystem::makeStream(const ScreenFilter& filter,
                                                           const ScreenStreamConfiguration& configuration,
                                                           std::function<void(const ScreenContentError&)> stoppedWithError) {
  std::weak_ptr<SimulatedSystem> weak = weak_from_this();
  // The stream keeps this reader for its whole life, and the weak pointer stops it from keeping
  // the system alive. Once the system is gone the reader gives an empty state with access off, so
  // startCapture is declined.
  auto reader = [weak] {
    auto self = weak.lock();
    return self ? self->screenState() : SimulatedScreenState{};
  };
  // Needed for time_ and streams_. The stream's constructor stores the reader without calling it,
  // which matters because screenState would take lock_ a second time.
  std::lock_guard guard(lock_);
  auto stream = std::make_shared<SimulatedScreenStream>(filter, configuration, std::move(stoppedWithError),
                                                        std::move(reader), time_);
  std::erase_if(streams_, [](const auto& w) { return w.expired(); });
  streams_.push_back(stream);
  return stream;
}

}  // namespace qmaudio::platform
