// The decoding and speech modules as the program loads them: from the directory they were
// built into, and not at all from one that lacks them.
#include "capture-server/platform/modules/media_modules.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "capture-server/src/os/file_descriptor.h"

namespace qmaudio::platform {
namespace {

TEST(MediaModules, LoadOnFirstUseFromTheProgramsDirectory) {
  auto files = make_module_audio_files(QUILLMARSH_AUDIO_MODULE_DIR);
  // Asking for a converter makes the module load without needing an audio file.
  EXPECT_NE(files->make_converter(AudioFormat{44100, 2}, 16000, true), nullptr);

  auto speech = make_module_speech(QUILLMARSH_AUDIO_MODULE_DIR);
  EXPECT_FALSE(speech->speech_voices().empty());
  EXPECT_LT(speech->minimum_speech_rate(), speech->maximum_speech_rate());
}

TEST(MediaModules, VideoModuleWritesMoviesAndPreviews) {
  auto images = make_module_image_encoder(QUILLMARSH_AUDIO_MODULE_DIR);
  auto picture = NV12Image::allocate(64, 48);
  // Half the picture's size in both directions, so the preview keeps the 4:3 shape.
  EXPECT_FALSE(images->jpeg(*picture, 32, 24, 0.7).empty());

  auto movies = make_module_movie_files(QUILLMARSH_AUDIO_MODULE_DIR);
  // Gives the writer a real descriptor to write to and leaves no file to remove.
  auto made = movies->makeWriter(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<IMovieFileWriter>>(made));
  EXPECT_TRUE(std::get<std::shared_ptr<IMovieFileWriter>>(made)->canAddVideoInput({640, 480, 30, 1'198'080, 60}));
}

// The factories still return usable objects when the directory has no modules. The failure shows
// only in each call, in that call's own form: a status, a null pointer, an empty result or a
// message.
TEST(MediaModules, WithoutTheirModulesReadNoFileAndKnowNoVoice) {
  auto files = make_module_audio_files("/nonexistent");
  // This descriptor is valid, so the error below cannot come from a failed open.
  FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto opened = files->open_for_reading(input.get());
  ASSERT_TRUE(std::holds_alternative<OSStatus>(opened));
  EXPECT_EQ(std::get<OSStatus>(opened), kAudioFileUnspecifiedError);  // unreadable, not an unknown format
  EXPECT_EQ(files->make_converter(AudioFormat{44100, 2}, 16000, true), nullptr);

  auto speech = make_module_speech("/nonexistent");
  EXPECT_TRUE(speech->speech_voices().empty());
  EXPECT_EQ(speech->voice_with_identifier("gmw/en"), std::nullopt);
  EXPECT_EQ(speech->make_synthesizer(), nullptr);

  auto picture = NV12Image::allocate(64, 48);
  // The same picture size and settings give a JPEG when the module is there, so the empty result
  // comes from the directory.
  EXPECT_TRUE(make_module_image_encoder("/nonexistent")->jpeg(*picture, 32, 24, 0.7).empty());
  auto made = make_module_movie_files("/nonexistent")->makeWriter(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // makeWriter returns either a writer or a text giving the reason, so the held type is checked
  // before the text is read.
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_EQ(std::get<std::string>(made), "the video module is not loaded");
}

}  // namespace
}  // namespace qmaudio::platform
