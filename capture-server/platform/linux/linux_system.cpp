#include "capture-server/platform/linux/linux_system.h"

#include <cctype>
#include <cstring>
#include <sys/utsname.h>

#include "capture-server/platform/linux/sysctl_process_lister.h"
#include "capture-server/platform/modules/media_modules.h"

namespace qmaudio::platform {

namespace {

// Asks uname again on each call; nothing is cached.
class LinuxHostInfo final : public IHostInfo {
 public:
  OSVersion os_version() const override { return kernel_version(); }
};

// A hardware layer with no devices: the device list is empty, there is no default input
// and nothing can be started.
class NoAudioHardware final : public IAudioHardware {
 public:
  // Gate for the size and data reads and for both listener calls. Only the selector is compared,
  // so scope and element make no difference to the answer.
  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) const override {
    return object == kAudioObjectSystemObject && is_system_property(address);
  }
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t& size) const override {
    if (!has_property(object, address)) return unknown(object);
    // Zero bytes is how an empty device list is reported: a caller that divides the size by the
    // size of one id gets a count of 0.
    size = address.mSelector == kAudioHardwarePropertyDevices ? 0 : sizeof(AudioObjectID);
    return noErr;
  }
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size,
                             void* data) const override {
    if (!has_property(object, address)) return unknown(object);
    if (address.mSelector == kAudioHardwarePropertyDevices) {
      // The list is empty, so only the size is written and the data pointer is not touched.
      size = 0;
      return noErr;
    }
    // On entry size is the room in the caller's buffer, on return the bytes written. The check
    // must come before the copy, which would otherwise run past a shorter buffer.
    if (size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    // Zero is Core Audio's unknown object, so the read succeeds and still names no default input
    // device.
    const AudioObjectID none = 0;
    std::memcpy(data, &none, sizeof none);
    size = sizeof none;
    return noErr;
  }
  OSStatus get_property_string(AudioObjectID object, const AudioObjectPropertyAddress&,
                               std::optional<std::string>&) const override {
    // Fails even for the two selectors that has_property accepts, and leaves the string as the
    // caller passed it.
    return unknown(object);
  }
  OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::shared_ptr<DispatchQueue>, AudioObjectPropertyListenerBlock) override {
    // Nothing here ever changes, so a listener on the system object never fires.
    return has_property(object, address) ? noErr : unknown(object);
  }
  OSStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::shared_ptr<DispatchQueue>, AudioObjectPropertyListenerBlock) override {
    // Answers exactly as the add call does, so a listener that was accepted can also be removed
    // without an error.
    return has_property(object, address) ? noErr : unknown(object);
  }
  OSStatus create_io_proc(AudioObjectID, std::shared_ptr<DispatchQueue>, AudioDeviceIOBlock,
                          AudioDeviceIOProcID& proc) override {
    // Cleared so that the caller does not keep an old id beside the error.
    proc = 0;
    return kAudioHardwareBadDeviceError;
  }
  OSStatus device_start(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadDeviceError; }
  OSStatus device_stop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadDeviceError; }
  OSStatus destroy_io_proc(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadDeviceError; }
  // Linux offers nothing that taps the sound of single applications.
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress&, std::uint32_t,
                             const void*) override {
    return object == kAudioObjectSystemObject ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  }
  OSStatus create_process_tap(const CATapDescription&, AudioObjectID& tap) override {
    tap = 0;
    return kAudioHardwareIllegalOperationError;
  }
  OSStatus destroy_process_tap(AudioObjectID) override { return kAudioHardwareBadObjectError; }
  OSStatus create_aggregate_device(const JsonObject&, AudioObjectID& device) override {
    device = 0;
    return kAudioHardwareIllegalOperationError;
  }
  OSStatus destroy_aggregate_device(AudioObjectID) override { return kAudioHardwareBadDeviceError; }

 private:
  static bool is_system_property(const AudioObjectPropertyAddress& address) {
    return address.mSelector == kAudioHardwarePropertyDevices ||
           address.mSelector == kAudioHardwarePropertyDefaultInputDevice;
  }
  // Keeps two failures apart: the system object exists but lacks the property, while any other id
  // names no object at all.
  static OSStatus unknown(AudioObjectID object) {
    return object == kAudioObjectSystemObject ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  }
};

// No desktop applications are read, and no settings pane handles the privacy locations.
class NoWorkspace final : public IWorkspace {
 public:
  std::vector<RunningApplication> running_applications() const override { return {}; }
  bool open_location(const std::string&) override { return false; }
};

// Linux asks no user before a program captures, so access is always granted.
class OpenCaptureAuthorization final : public ICaptureAuthorization {
 public:
  int status(MediaType) const override { return authorization_authorized; }
  // The answer runs before request returns, on the caller's own thread. A caller must not hold a
  // plain mutex that its answer also takes.
  void request(MediaType, std::function<void(bool)> answer) override { answer(true); }
};

// No cameras and no screen capture are read from this system: nothing is listed, and
// screen capture stays refused, so no content query is ever made.
class NoCameras final : public ICameraDevices {
 public:
  std::vector<CameraDevice> discover(const std::vector<std::string>&) const override { return {}; }
  std::optional<CameraDevice> device(const std::string&) const override { return std::nullopt; }
  std::variant<std::shared_ptr<ICameraSession>, std::string> openSession(const std::string&) override {
    return std::string("no camera capture on this system");
  }
};

// Refuses at both points where a caller can learn of failure, adding an output and starting.
class NoScreenStream final : public IScreenStream {
 public:
  std::optional<ScreenContentError> addOutput(ScreenOutputType, std::shared_ptr<DispatchQueue>,
                                              std::function<void(const ScreenSample&)>) override {
    return ScreenContentError{0, "no screen capture on this system"};
  }
  void startCapture(std::function<void(std::optional<ScreenContentError>)> completion) override {
    // Runs inside the call, not later on a queue, so the caller has to be ready for its completion
    // before it starts the capture.
    completion(ScreenContentError{0, "no screen capture on this system"});
  }
  // Completes although nothing was started, so a caller waiting for the stop is not left hanging.
  void stopCapture(std::function<void()> completion) override { completion(); }
};

// Content and access permission are two interfaces on one object; make_linux_services hands the
// same instance out as both.
class NoScreen final : public IScreenContent, public IScreenCaptureAccess {
 public:
  void shareableContent(bool, bool, Completion completion) override {
    // Reports success with nothing in it instead of an error.
    completion(ShareableContent{}, std::nullopt);
  }
  std::uint32_t mainDisplayId() const override { return 0; }
  ScreenFilter displayFilter(const ScreenDisplay& display, const std::vector<std::uint32_t>& excluded) override {
    return {ScreenFilter::Display{display.id, excluded}, 0, 0, 1};
  }
  ScreenFilter windowFilter(const ScreenWindow& window) override {
    return {ScreenFilter::Window{window.id}, 0, 0, 1};
  }
  std::shared_ptr<IScreenStream> makeStream(const ScreenFilter&, const ScreenStreamConfiguration&,
                                            std::function<void(const ScreenContentError&)>) override {
    // The stream is never null. Failure shows up first in addOutput or startCapture, and the error
    // handler passed here is dropped without being called.
    return std::make_shared<NoScreenStream>();
  }
  bool preflight() const override { return false; }
  bool request() override { return false; }
};

}  // namespace

// Reads up to three numbers joined by dots and leaves those not found at 0. "6.8.0-40-generic"
// gives 6, 8, 0, where the dash ends the third number; "6.1" gives 6, 1, 0; an empty text gives 0,
// 0, 0.
OSVersion parse_kernel_release(const std::string& release) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    // The cast matters because isdigit is undefined for negative values, which a plain char may
    // hold.
    if (at >= release.size() || !std::isdigit(static_cast<unsigned char>(release[at]))) break;
    int value = 0;
    // The bound keeps value from overflowing: below 100000 one more digit gives at most 999999.
    // From "1234567" six digits are taken, and since the 7 that follows is no dot, parsing stops
    // at 123456, 0, 0.
    while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])) && value < 100000)
      value = value * 10 + (release[at++] - '0');
    parts[k] = value;
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return {parts[0], parts[1], parts[2]};
}

OSVersion kernel_version() {
  utsname names{};
  // A failed call yields a default version, not an error, so callers cannot tell the two apart.
  if (::uname(&names) != 0) return {};
  return parse_kernel_release(names.release);
}

// The values are matched by position, so their order must follow that of SystemServices. No module
// is opened here: the wrappers only store a path until their first use.
SystemServices make_linux_services() {
  const std::string modules = module_directory();
  auto screen = std::make_shared<NoScreen>();
  return {std::make_shared<LinuxHostInfo>(),      std::make_shared<NoAudioHardware>(),
          std::make_shared<NoWorkspace>(),        std::make_shared<OpenCaptureAuthorization>(),
          make_module_speech(modules),            make_module_audio_files(modules),
          std::make_shared<NoCameras>(),          screen,
          screen,                                 make_module_movie_files(modules),
          make_module_image_encoder(modules),     std::make_shared<SysctlProcessLister>()};
}

}  // namespace qmaudio::platform
