#pragma once
// The services of the running Linux system. It has no per-application capture
// permissions, and this build reads no audio devices or desktop applications from it;
// its system voices are espeak-ng's and its audio files are read through FFmpeg.

#include "capture-server/src/os/system_services.h"

namespace qmaudio::platform {

// The kernel release, read as major.minor.patch ("6.8.0-40-generic" is 6.8.0).
OSVersion parse_kernel_release(const std::string& release);

// The running kernel's release as a version.
OSVersion kernel_version();

SystemServices make_linux_services();

}  // namespace qmaudio::platform
