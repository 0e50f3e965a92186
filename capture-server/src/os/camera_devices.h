#pragma once
// The system's video capture devices as its discovery lists them. Frame delivery joins
// these devices later; listing and format choice need only their descriptions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/video/media_time.h"

namespace qmaudio {

// The device-type identifiers the discovery is asked for.
inline constexpr const char* kCameraTypeBuiltInWideAngle = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
inline constexpr const char* kCameraTypeExternal = "AVCaptureDeviceTypeExternal";
inline constexpr const char* kCameraTypeContinuity = "AVCaptureDeviceTypeContinuityCamera";
inline constexpr const char* kCameraTypeDeskView = "AVCaptureDeviceTypeDeskViewCamera";

struct CameraFrameRateRange {
  double minFps = 0;
  double maxFps = 0;
  MediaTime minFrameDuration;
  MediaTime maxFrameDuration;
};

struct CameraFormatDescription {
  int width = 0;  // video dimensions in pixels
  int height = 0;
  std::vector<CameraFrameRateRange> ranges;
};

enum class CameraPosition { unspecified, back, front };

struct CameraDevice {
  std::string uid;
  std::string name;
  std::string deviceType;
  std::string model;
  std::uint32_t transportType = 0;  // four-character code
  bool continuityCamera = false;    // the device's own claim
  CameraPosition position = CameraPosition::unspecified;
  std::vector<CameraFormatDescription> formats;  // in the device's order
};

class ICameraDevices {
 public:
  virtual ~ICameraDevices() = default;
  // Devices of the given types, at any position, in the discovery's order.
  virtual std::vector<CameraDevice> discover(const std::vector<std::string>& deviceTypes) const = 0;
};

}  // namespace qmaudio
