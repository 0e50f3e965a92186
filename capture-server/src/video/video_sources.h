#pragma once
// What a video monitor can record, for the desktop product's source picker: cameras with
// their usable formats, displays and windows, system sound, the screen-capture
// permission; and the one-time request for screen-capture access.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/camera_devices.h"
#include "capture-server/src/os/host_info.h"
#include "capture-server/src/os/screen_content.h"
#include "capture-server/src/video/camera_format_choice.h"

namespace qmaudio {

class VideoSources {
 public:
  VideoSources(ICameraDevices& cameras, IScreenContent& screen, IScreenCaptureAccess& access)
      : cameras_(cameras), screen_(screen), access_(access) {}

  struct ScreenListing {
    std::string permission;  // "granted", "denied" or "unknown"
    JsonArray displays;
    JsonArray windows;
  };

  JsonArray cameras() const;
  // Blocks at most `timeout`; a late answer changes nothing for this call.
  ScreenListing screenContent(std::chrono::milliseconds timeout) const;
  static JsonObject systemSound(const OSVersion& os);
  // Every input device in order with its input channel count, the default one marked.
  static JsonArray microphones(const InputDeviceProvider& inputs, const IAudioHardware& hardware);
  // The whole listing: cameras, microphones, system sound and screen content (waiting at
  // most `timeout` for the latter), with the permission words the caller read.
  JsonObject json(const InputDeviceProvider& inputs, const IAudioHardware& hardware, const OSVersion& os,
                  const std::string& cameraPermission, const std::string& microphonePermission,
                  std::chrono::milliseconds timeout) const;
  JsonObject requestScreenAccess();

  static std::string transport(const CameraDevice& device);
  // One entry per format of the device, in its order, so indices carry over.
  static std::vector<CameraFormatChoice::Format> choiceFormats(const CameraDevice& device);
  // One entry per size, rates widened over its formats, largest first, at most 24.
  static JsonArray formats(const std::vector<CameraFormatChoice::Format>& choices);

 private:
  ICameraDevices& cameras_;
  IScreenContent& screen_;
  IScreenCaptureAccess& access_;
  // Set by the first access request: the system prompts once per process, and several
  // requests may arrive at the same time, so exactly one of them may ask.
  std::atomic<bool> askedScreen_{false};
};

// "screen_denied" when the user declined (the framework's code -3801) or the process has
// no screen-capture access, else "start_failed".
std::string screen_permission_reason(const ScreenContentError& error, const IScreenCaptureAccess& access);

}  // namespace qmaudio
