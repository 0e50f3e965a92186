#pragma once
// What the screen-capture framework can capture (displays and windows), answered
// asynchronously, and the process's permission to capture the screen.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

class IScreenContent {
 public:
  virtual ~IScreenContent() = default;
  using Completion = std::function<void(std::optional<ShareableContent>, std::optional<ScreenContentError>)>;
  // Answers once, on a thread of the framework's choosing.
  virtual void shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, Completion completion) = 0;
  virtual std::uint32_t mainDisplayId() const = 0;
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
