#pragma once
// The system's video capture devices as its discovery lists them, and the capture
// session that opens one of them: a locked format and frame duration, NV12 frames with
// media times on the session's clock delivered on a queue of the caller's, and notices of
// a disconnected device or a session's runtime error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/media_clock_source.h"
#include "capture-server/src/video/media_time.h"
#include "capture-server/src/video/video_frame.h"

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

// One delivered frame: its picture and its presentation time on the session's clock.
struct CameraSample {
  std::shared_ptr<const NV12Image> image;
  MediaTime presentationTime;
  MediaTime duration;
};

// Bi-planar 4:2:0 in video range ("420v"), the cameras' native format.
inline constexpr std::uint32_t kPixelFormat420v = 0x34323076;

// A session over one camera's input, created with the input already added.
class ICameraSession {
 public:
  struct Output {
    bool alwaysDiscardsLateVideoFrames = true;
    std::uint32_t pixelFormat = kPixelFormat420v;
    std::shared_ptr<DispatchQueue> queue;         // where both handlers run
    std::function<void(const CameraSample&)> frame;
    std::function<void()> dropped;                // a late frame was discarded
  };
  struct Notices {
    std::function<void()> disconnected;                 // the device went away
    std::function<void(std::int64_t code)> runtimeError;  // 0 when the error gave no code
  };

  virtual ~ICameraSession() = default;
  // False when the session refuses the output.
  virtual bool addOutput(Output output) = 0;
  // Locks the device, makes the format at `formatIndex` active and, when given, fixes the
  // frame duration; the lock's error text when the device cannot be locked.
  virtual std::optional<std::string> lockFormat(int formatIndex, std::optional<MediaTime> frameDuration) = 0;
  // The session's synchronisation clock; nothing when it has none.
  virtual std::shared_ptr<const IMediaClockSource> clock() const = 0;
  // Notices arrive on any thread, until `removeNotices`.
  virtual void observe(Notices notices) = 0;
  virtual void removeNotices() = 0;
  // True when the session runs.
  virtual bool startRunning() = 0;
  // No frame is delivered once this returns.
  virtual void stopRunning() = 0;
};

class ICameraDevices {
 public:
  virtual ~ICameraDevices() = default;
  // Devices of the given types, at any position, in the discovery's order.
  virtual std::vector<CameraDevice> discover(const std::vector<std::string>& deviceTypes) const = 0;
  // The device with this unique id, whatever its type.
  virtual std::optional<CameraDevice> device(const std::string& uid) const = 0;
  // A session with the device's input added, or the error text of the input (or
  // "session refused the input").
  virtual std::variant<std::shared_ptr<ICameraSession>, std::string> openSession(const std::string& uid) = 0;
};

}  // namespace qmaudio
