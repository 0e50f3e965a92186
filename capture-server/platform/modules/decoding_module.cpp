// The decoding module: FFmpeg's reader and resampler, loaded by the server on first use.
#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"

extern "C" __attribute__((visibility("default"))) void quillmarsh_audio_make_audio_files(
    std::shared_ptr<qmaudio::IAudioFiles>* files) {
  *files = qmaudio::platform::make_ffmpeg_audio_files();
}
