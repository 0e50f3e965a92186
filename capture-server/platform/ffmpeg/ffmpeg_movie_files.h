#pragma once
// Movies on Linux: H.264 from libavcodec's x264 encoder in an MPEG-4 file written by
// libavformat's muxer to a descriptor the caller opened, with the encoding and muxing on
// one worker thread per movie so that a frame's caller never waits for the encoder.

#include <memory>

#include "capture-server/src/os/movie_files.h"

namespace qmaudio::platform {

// `encoderThreads` 0 lets the encoder choose.
std::shared_ptr<IMovieFiles> make_ffmpeg_movie_files(int encoderThreads = 0);

}  // namespace qmaudio::platform
