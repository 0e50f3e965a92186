/*
 * Passes service calls on to objects made inside shared libraries that are opened on the first
 * call. Each wrapper holds a loader with a path and an entry name; the loader runs once and yields
 * either the service or null. On null the wrapper gives its own empty or failing answer, so
 * callers need no separate check for a missing module.
 */
#include "capture-server/platform/modules/media_modules.h"

#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

#include "capture-server/src/os/process.h"
#include "capture-server/src/os/standard_streams.h"

namespace qmaudio::platform {

namespace {

// One module's service, made once by the module's entry function.
template <typename Service>
class ModuleService {
 public:
  // The entry name is kept as a pointer, not copied, so it must outlive this object, as the string
  // constants passed here do.
  ModuleService(std::string path, const char* entry) : path_(std::move(path)), entry_(entry) {}

  // Threads that arrive together wait until one has finished loading. A failed load also counts as
  // done, so it is neither tried again nor logged twice. The pointer is borrowed and stays valid
  // only as long as this object.
  Service* get() {
    std::call_once(loaded_, [this] { load(); });
    return service_.get();
  }

 private:
  void load() {
    // Never closed: the service's code must outlive every object it hands out.
    void* module = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the functions at once, so a missing dependency fails here and not in the
    // middle of a later call.
    if (!module) return report(::dlerror());
    void* entry = ::dlsym(module, entry_);
    if (!entry) return report(::dlerror());
    // dlsym returns no type, so nothing checks this cast: the exported function must take a
    // shared_ptr to exactly this Service.
    reinterpret_cast<void (*)(std::shared_ptr<Service>*)>(entry)(&service_);
    if (!service_) report("the module made no service");
  }
  void report(const char* why) {
    // dlerror may return null, and building a string from null would be undefined.
    write_standard_error("[audio] module " + path_ + " not loaded: " + (why ? why : "unknown error") + "\n");
  }

  std::string path_;
  const char* entry_;
  std::once_flag loaded_;
  std::shared_ptr<Service> service_;
};

class ModuleAudioFiles final : public IAudioFiles {
 public:
  explicit ModuleAudioFiles(const std::string& directory) : module_(directory + "/" + kDecodingModule, kDecodingEntry) {}

  std::variant<std::unique_ptr<IAudioFile>, OSStatus> open_for_reading(int fd) override {
    IAudioFiles* files = module_.get();
    if (!files) return kAudioFileUnspecifiedError;
    return files->open_for_reading(fd);
  }
  std::unique_ptr<IAudioConverter> make_converter(AudioFormat from, double to_rate, bool downmix) override {
    IAudioFiles* files = module_.get();
    // Null means no converter, so the caller has to test the result.
    return files ? files->make_converter(from, to_rate, downmix) : nullptr;
  }

 private:
  ModuleService<IAudioFiles> module_;
};

class ModuleSpeech final : public ISpeechService {
 public:
  explicit ModuleSpeech(const std::string& directory) : module_(directory + "/" + kSpeechModule, kSpeechEntry) {}

  std::vector<SpeechVoice> speech_voices() const override {
    ISpeechService* speech = module_.get();
    return speech ? speech->speech_voices() : std::vector<SpeechVoice>{};
  }
  std::optional<SpeechVoice> voice_with_identifier(const std::string& identifier) const override {
    ISpeechService* speech = module_.get();
    return speech ? speech->voice_with_identifier(identifier) : std::nullopt;
  }
  // Without the module no voice exists, so no utterance is ever given one of these rates.
  float minimum_speech_rate() const override {
    ISpeechService* speech = module_.get();
    return speech ? speech->minimum_speech_rate() : 0.0f;
  }
  float maximum_speech_rate() const override {
    ISpeechService* speech = module_.get();
    return speech ? speech->maximum_speech_rate() : 1.0f;
  }
  std::shared_ptr<ISpeechSynthesizer> make_synthesizer() override {
    ISpeechService* speech = module_.get();
    return speech ? speech->make_synthesizer() : nullptr;
  }

 private:
  // Mutable because the const queries may be the first use and so trigger the load; call_once
  // keeps that sound across threads.
  mutable ModuleService<ISpeechService> module_;
};

class ModuleMovieFiles final : public IMovieFiles {
 public:
  explicit ModuleMovieFiles(const std::string& directory) : module_(directory + "/" + kVideoModule, kMovieFilesEntry) {}

  std::variant<std::shared_ptr<IMovieFileWriter>, std::string> makeWriter(int fd) override {
    IMovieFiles* files = module_.get();
    // Without the module the descriptor is closed here, so the caller must not use or close it
    // after this error.
    if (files) return files->makeWriter(fd);
    ::close(fd);
    return std::string("the video module is not loaded");
  }

 private:
  ModuleService<IMovieFiles> module_;
};

class ModuleImageEncoder final : public IImageEncoder {
 public:
  explicit ModuleImageEncoder(const std::string& directory)
      : module_(directory + "/" + kVideoModule, kImageEncoderEntry) {}

  std::vector<std::uint8_t> jpeg(const NV12Image& image, int width, int height, double quality) override {
    IImageEncoder* encoder = module_.get();
    // An empty result stands for no picture.
    return encoder ? encoder->jpeg(image, width, height, quality) : std::vector<std::uint8_t>{};
  }

 private:
  // Names the same library as the movie wrapper but loads separately. dlopen hands back the copy
  // already in the process, so the code is mapped once, while a failure is logged by each.
  ModuleService<IImageEncoder> module_;
};

}  // namespace

std::shared_ptr<IMovieFiles> make_module_movie_files(std::string directory) {
  return std::make_shared<ModuleMovieFiles>(directory);
}

std::shared_ptr<IImageEncoder> make_module_image_encoder(std::string directory) {
  return std::make_shared<ModuleImageEncoder>(directory);
}

std::shared_ptr<IAudioFiles> make_module_audio_files(std::string directory) {
  return std::make_shared<ModuleAudioFiles>(directory);
}

std::shared_ptr<ISpeechService> make_module_speech(std::string directory) {
  return std::make_shared<ModuleSpeech>(directory);
}

// "/opt/app/server" gives "/opt/app". For "/server" the result is empty, which still works because
// the wrappers add the slash themselves. An unknown path falls back to the working directory.
std::string module_directory() {
  const std::string executable = executable_path().value_or("");
  const auto slash = executable.rfind('/');
  return slash == std::string::npos ? "." : executable.substr(0, slash);
}

}  // namespace qmaudio::platform
