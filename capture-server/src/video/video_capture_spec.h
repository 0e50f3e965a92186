#pragma once
// A video monitor's request: the output directory under the root, up to eight sources and
// an optional recording limit, checked and refused with the codes the desktop product
// maps to its messages; and the names of every source's output files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/host_info.h"

namespace qmaudio {

struct VideoCaptureSpec {
  struct Camera {
    std::string uid;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> fps;
    bool operator==(const Camera&) const = default;
  };
  struct Screen {
    std::uint32_t displayId = 0;
    std::vector<std::string> excludeOwnWindowTitles;
    bool operator==(const Screen&) const = default;
  };
  struct Window {
    std::uint32_t windowId = 0;
    bool operator==(const Window&) const = default;
  };
  struct Microphone {
    std::optional<std::string> uid;  // absent: the system's default input
    // Absent: the recorder's own choice; an empty list: monitored only, no file.
    std::optional<std::vector<int>> channels;
    bool operator==(const Microphone&) const = default;
  };
  struct System {
    bool operator==(const System&) const = default;
  };

  struct Source {
    std::variant<Camera, Screen, Window, Microphone, System> value;

    std::string_view kind() const;  // the request's "kind", also the statistics' kind
    std::string_view stem() const;  // the kind, but "mic" for a microphone
    bool isAudio() const;
    std::string_view extension() const { return isAudio() ? "wav" : "mp4"; }
    bool operator==(const Source&) const = default;
  };

  struct Refusal {
    // The registry adds two of its own: tooMany (as many monitors as it keeps are open) and
    // failed (the monitor could not be made; the detail says why).
    enum class Case { exists, limit, badRequest, outsideRoot, notADirectory, systemUnavailable, tooMany, failed };
    Case what = Case::badRequest;
    std::string detail;  // the file name of `exists`, the code of `limit`, the reason of `failed`

    bool operator==(const Refusal&) const = default;
  };

  struct Named {
    std::string name;
    std::string file;
    Source source;
    bool operator==(const Named&) const = default;
  };

  std::string dir;  // resolved, without a trailing slash
  std::vector<Source> sources;
  std::optional<std::int64_t> maxSeconds;

  // Every fault of the body, the root or the directory is one refusal; which one a body
  // with several faults gets follows the order of the checks, so the answer is stable.
  static std::variant<VideoCaptureSpec, Refusal> parse(std::string_view body, const std::optional<std::string>& root,
                                                       const OSVersion& os);

  // The sources with their names (camera, camera-2, mic, …) and first-segment files.
  std::vector<Named> named() const;

  // The file that the source whose first file is `file` writes in `segment` (from 1).
  static std::string segmentFile(const std::string& file, int segment);

  // At most two distinct cameras, one screen or window, one microphone, one system source.
  static std::optional<Refusal> checkLimits(const std::vector<Source>& sources);

  // Channel indices must exist on the microphone's device; a device not found passes,
  // since the recorder reports it.
  std::optional<Refusal> checkMicrophoneChannels(const InputDeviceProvider& devices,
                                                 const IAudioHardware& hardware) const;
};

}  // namespace qmaudio
