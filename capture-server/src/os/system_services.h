#pragma once
// Everything the program asks of the operating system beyond queues, sockets and
// processes, in one bundle: the real system's, or a simulated one that tests describe
// (which keeps the real speech synthesiser and audio-file reader).
// Later parts of the program add their devices here (process taps, cameras, screens).

#include <memory>
#include <string>
#include <variant>

#include "capture-server/src/os/audio_files.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/camera_devices.h"
#include "capture-server/src/os/capture_authorization.h"
#include "capture-server/src/os/host_info.h"
#include "capture-server/src/os/image_encoder.h"
#include "capture-server/src/os/movie_files.h"
#include "capture-server/src/os/screen_content.h"
#include "capture-server/src/os/speech_synthesizer.h"
#include "capture-server/src/os/workspace.h"

namespace qmaudio {

class ProcessLister;

struct SystemServices {
  std::shared_ptr<IHostInfo> host;
  std::shared_ptr<IAudioHardware> audio;
  std::shared_ptr<IWorkspace> workspace;
  std::shared_ptr<ICaptureAuthorization> authorization;
  std::shared_ptr<ISpeechService> speech;
  std::shared_ptr<IAudioFiles> audio_files;
  std::shared_ptr<ICameraDevices> cameras;
  std::shared_ptr<IScreenContent> screen;
  std::shared_ptr<IScreenCaptureAccess> screen_access;
  std::shared_ptr<IMovieFiles> movies;
  std::shared_ptr<IImageEncoder> images;  // one for the whole process
  std::shared_ptr<ProcessLister> processes;  // every process with its parent
};

// The running system's services. With QUILLMARSH_AUDIO_TEST_STRATEGIES=1 and
// QUILLMARSH_AUDIO_SCENARIO naming a scenario file, the simulated system that file
// describes instead; an unreadable scenario is an error text.
std::variant<SystemServices, std::string> make_system_services();

}  // namespace qmaudio
