// The video module: movies through FFmpeg's H.264 encoder and MPEG-4 muxer, and preview
// JPEGs through libswscale and libjpeg-turbo, loaded by the server on first use.
#include "capture-server/platform/ffmpeg/ffmpeg_movie_files.h"
#include "capture-server/platform/jpeg/turbo_image_encoder.h"

extern "C" __attribute__((visibility("default"))) void quillmarsh_audio_make_movie_files(
    std::shared_ptr<qmaudio::IMovieFiles>* files) {
  *files = qmaudio::platform::make_ffmpeg_movie_files();
}

extern "C" __attribute__((visibility("default"))) void quillmarsh_audio_make_image_encoder(
    std::shared_ptr<qmaudio::IImageEncoder>* encoder) {
  *encoder = qmaudio::platform::shared_turbo_image_encoder();
}
