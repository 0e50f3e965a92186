#pragma once
// What the screen-capture framework can capture (displays and windows), answered
// asynchronously; the stream that captures one display (leaving out chosen windows) or
// one window; and the process's permission to capture the screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/video/media_time.h"
#include "capture-server/src/video/video_frame.h"

namespace qmaudio {

struct ScreenDisplay {
  std::uint32_t id = 0;
  // The current display mode's size in pixels; nothing when no mode can be read.
  std::optional<int> pixelWidth;
  std::optional<int> pixelHeight;
  int pointWidth = 0;
  int pointHeight = 0;
};

struct ScreenApplication {
  std::string name;
  std::string bundleId;
  std::int32_t pid = 0;
};

struct ScreenWindow {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;  // frame in points
  int layer = 0;
  std::optional<ScreenApplication> owner;
  std::optional<std::string> title;
};

struct ShareableContent {
  std::vector<ScreenDisplay> displays;
  std::vector<ScreenWindow> windows;
};

struct ScreenContentError {
  std::int64_t code = 0;  // the framework's stream error code (-3801: the user declined)
  std::string description;
};

// The framework's code for a capture the user declined.
inline constexpr std::int64_t kScreenUserDeclined = -3801;

// What a stream captures: one display without the listed windows, or one window.
struct ScreenFilter {
  struct Display {
    std::uint32_t id = 0;
    std::vector<std::uint32_t> excludedWindows;
  };
  struct Window {
    std::uint32_t id = 0;
  };
  std::variant<Display, Window> content;
  // The content's size in points and its pixels per point.
  double width = 0;
  double height = 0;
  double pointPixelScale = 1;
};

struct ScreenStreamConfiguration {
  int width = 0;  // pixels
  int height = 0;
  MediaTime minimumFrameInterval;
  std::uint32_t pixelFormat = 0;
  int queueDepth = 0;
  bool showsCursor = true;
  bool capturesAudio = false;
};

enum class ScreenOutputType { screen, audio };

// The frame status the stream attaches: complete (0) carries a picture, idle (1) says
// nothing changed; anything else, or no status at all, is an incomplete frame.
struct ScreenSample {
  ScreenOutputType type = ScreenOutputType::screen;
  bool valid = true;
  std::optional<std::int64_t> status;    // nothing without attachments or an integer status
  std::shared_ptr<const NV12Image> image;
  MediaTime presentationTime;            // on the host clock
};

class IScreenStream {
 public:
  virtual ~IScreenStream() = default;
  // Samples of `type` go to `handler` on `queue`; the framework's error when refused.
  virtual std::optional<ScreenContentError> addOutput(ScreenOutputType type, std::shared_ptr<DispatchQueue> queue,
                                                      std::function<void(const ScreenSample&)> handler) = 0;
  // Each completion runs once, on a thread of the framework's choosing.
  virtual void startCapture(std::function<void(std::optional<ScreenContentError>)> completion) = 0;
  virtual void stopCapture(std::function<void()> completion) = 0;
};

class IScreenContent {
 public:
  virtual ~IScreenContent() = default;
  using Completion = std::function<void(std::optional<ShareableContent>, std::optional<ScreenContentError>)>;
  // Answers once, on a thread of the framework's choosing.
  virtual void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, Completion completion) = 0;
  virtual std::uint32_t mainDisplayId() const = 0;
  // A filter over a display of the content (its size filled in), leaving out the windows.
  virtual ScreenFilter displayFilter(const ScreenDisplay& display, const std::vector<std::uint32_t>& excluded) = 0;
  // A filter over one window, independent of the desktop.
  virtual ScreenFilter windowFilter(const ScreenWindow& window) = 0;
  // A stream that has not started; `stoppedWithError` may run on any thread once it has.
  virtual std::shared_ptr<IScreenStream> makeStream(const ScreenFilter& filter,
                                                    const ScreenStreamConfiguration& configuration,
                                                    std::function<void(const ScreenContentError&)> stoppedWithError) = 0;
};

class IScreenCaptureAccess {
 public:
  virtual ~IScreenCaptureAccess() = default;
  // Whether the process may capture the screen; asks nobody.
  virtual bool preflight() const = 0;
  // Asks the user (the system shows its prompt at most once per process); true when granted.
  virtual bool request() = 0;
};

}  // namespace qmaudio
