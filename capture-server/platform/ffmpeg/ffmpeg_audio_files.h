#pragma once
// Audio files on Linux: read through FFmpeg from an already-open descriptor, with audio
// container formats only and no other file or network opened on the file's behalf, and
// converted to 16-bit mono by its resampler.

#include <memory>

#include "capture-server/src/os/audio_files.h"

namespace qmaudio::platform {

std::shared_ptr<IAudioFiles> make_ffmpeg_audio_files();

}  // namespace qmaudio::platform
