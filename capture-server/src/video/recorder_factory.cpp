/*
 * Turns a source description into the matching recorder. The returned factory function visits the
 * description's variant with a Build, whose overload for that kind gathers the system services the
 * recorder needs and constructs it. Camera, screen and window sources share the movie and image
 * services, while the two sound sources get the audio hardware and rate converters instead.
 */
#include "capture-server/src/video/recorder_factory.h"

#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/devices/process_objects.h"
#include "capture-server/src/devices/system_tap.h"
#include "capture-server/src/os/process.h"
#include "capture-server/src/permissions/mic_authorization.h"
#include "capture-server/src/video/camera_recorder.h"
#include "capture-server/src/video/mic_recorder.h"
#include "capture-server/src/video/screen_recorder.h"
#include "capture-server/src/video/system_sound_recorder.h"

namespace qmaudio {

namespace {

// Holds references to the factory call's arguments, so it must not outlive that call; what a
// recorder needs is handed to its constructor.
struct Build {
  const std::optional<std::int32_t> parentPid;
  const SystemServices& system;
  const std::shared_ptr<SourceStats>& stats;
  const std::string& url;

  ScreenRecorder::Services screenServices() const {
    return {system.screen, system.screen_access, system.movies, system.images, TimeSource::host()};
  }

  std::shared_ptr<VideoSourceRecorder> operator()(const VideoCaptureSpec::Camera& camera) const {
    return std::make_shared<CameraRecorder>(
        stats, camera, url, CameraRecorder::Services{system.authorization, system.cameras, system.movies, system.images});
  }
  std::shared_ptr<VideoSourceRecorder> operator()(const VideoCaptureSpec::Screen& screen) const {
    return std::make_shared<ScreenRecorder>(stats, ScreenRecorder::Target{ScreenRecorder::Target::Kind::display, screen.displayId},
                                            url, screen.excludeOwnWindowTitles, parentPid, screenServices());
  }
  std::shared_ptr<VideoSourceRecorder> operator()(const VideoCaptureSpec::Window& window) const {
    // A window capture has nothing to leave out, so it passes no titles and no owner process.
    return std::make_shared<ScreenRecorder>(stats, ScreenRecorder::Target{ScreenRecorder::Target::Kind::window, window.windowId},
                                            url, std::vector<std::string>{}, std::nullopt, screenServices());
  }
  std::shared_ptr<VideoSourceRecorder> operator()(const VideoCaptureSpec::Microphone& mic) const {
    // An empty channel list differs from an absent one: it means metering without a file, so the
    // statistics say that this source writes nothing. The flag is set before the recorder exists.
    if (mic.channels && mic.channels->empty()) {
      std::lock_guard guard(stats->lock);
      stats->writes = false;
    }
    MicRecorder::Services services;
    services.auth = std::make_shared<SystemMicAuthorization>(system.authorization);
    services.devices = std::make_shared<CoreAudioInputs>(system.audio);
    services.hardware = system.audio;
    services.io = std::make_shared<HALInput>(system.audio);
    services.converters = system.audio_files;
    return std::make_shared<MicRecorder>(stats, mic, url, std::move(services));
  }
  std::shared_ptr<VideoSourceRecorder> operator()(const VideoCaptureSpec::System&) const {
    SystemSoundRecorder::Services services;
    // Without a parent process the server's own pid becomes the root of the family.
    services.root = parentPid.value_or(current_process_id());
    services.provider = std::make_shared<CoreAudioProcesses>(system.audio, true);
    services.lister = system.processes;
    // Older systems get the tap that always fails; the request check refuses them first.
    services.tap = makeSystemTap(system.host->os_version(), system.audio, TimeSource::host());
    services.hardware = system.audio;
    services.converters = system.audio_files;
    return std::make_shared<SystemSoundRecorder>(stats, url, std::move(services));
  }
};

}  // namespace

VideoCaptures::Make realRecorder(std::optional<std::int32_t> parentPid, const SystemServices& system) {
  // Both values are captured by copy, so the function stays usable after the caller's
  // SystemServices object is gone. The reference members of Build then point into this closure and
  // its arguments, which live through the visit.
  return [parentPid, system](const VideoCaptureSpec::Source& source, std::shared_ptr<SourceStats> stats,
                             const std::string& url) {
    return std::visit(Build{parentPid, system, stats, url}, source.value);
  };
}

}  // namespace qmaudio
