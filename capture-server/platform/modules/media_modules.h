#pragma once
// The system's audio-file reader and speech synthesiser on Linux stand on large libraries
// (FFmpeg, espeak-ng) whose loading would cost the server most of its start-up and every
// `voices` child the decoding libraries it never uses. Each stand-in is therefore a module
// next to the executable, loaded when it is first asked for something. A module that cannot
// be loaded is logged once; its services then read no file and know no voice.

#include <memory>
#include <string>

#include "capture-server/src/os/audio_files.h"
#include "capture-server/src/os/image_encoder.h"
#include "capture-server/src/os/movie_files.h"
#include "capture-server/src/os/speech_synthesizer.h"

namespace qmaudio::platform {

inline constexpr const char* kDecodingModule = "quillmarsh-audio-decoding.so";
inline constexpr const char* kSpeechModule = "quillmarsh-audio-speech.so";
inline constexpr const char* kVideoModule = "quillmarsh-audio-video.so";
// The functions each module exports; they set their argument to a new service.
inline constexpr const char* kDecodingEntry = "quillmarsh_audio_make_audio_files";
inline constexpr const char* kSpeechEntry = "quillmarsh_audio_make_speech";
inline constexpr const char* kMovieFilesEntry = "quillmarsh_audio_make_movie_files";
inline constexpr const char* kImageEncoderEntry = "quillmarsh_audio_make_image_encoder";

// Services that load their module from `directory` on first use.
std::shared_ptr<IAudioFiles> make_module_audio_files(std::string directory);
std::shared_ptr<ISpeechService> make_module_speech(std::string directory);
// Without the video module no movie can be made and no preview encoded.
std::shared_ptr<IMovieFiles> make_module_movie_files(std::string directory);
std::shared_ptr<IImageEncoder> make_module_image_encoder(std::string directory);

// The directory of this program's executable, where its modules are installed.
std::string module_directory();

}  // namespace qmaudio::platform
