// The speech server with scripted models beside the real ones, for black-box tests only: the
// same program, with the scripted test family offered under the server's three family names.
// A file the scripted family reads (a small JSON file, see the scripted loader) loads as a
// scripted model; any other goes to the program's own loader of the family, so the generated
// demo model loads too. Every model records each run next to its file and stops where a test
// holds it (request_recording_loader.h).

#include <memory>
#include <string>

#include "capi_test_loader/scripted_loader.h"
#include "engine/families/default_loaders.h"
#include "tests/tts-server/support/request_recording_loader.h"
#include "tts-server/src/app/program.h"

namespace {

namespace rt = engine::runtime;

class ScriptedOrReal final : public rt::IVoiceModelLoader {
public:
    ScriptedOrReal(std::shared_ptr<rt::IVoiceModelLoader> scripted, std::shared_ptr<rt::IVoiceModelLoader> real)
        : scripted_(std::move(scripted)), real_(std::move(real)) {}

    std::string family() const override { return scripted_->family(); }
    bool can_load(const rt::ModelLoadRequest& request) const override {
        return scripted_->can_load(request) || (real_ && real_->can_load(request));
    }
    rt::ModelInspection inspect(const rt::ModelLoadRequest& request) const override {
        return pick(request).inspect(request);
    }
    std::unique_ptr<rt::ILoadedVoiceModel> load(const rt::ModelLoadRequest& request) const override {
        return pick(request).load(request);
    }

private:
    const rt::IVoiceModelLoader& pick(const rt::ModelLoadRequest& request) const {
        return real_ && !scripted_->can_load(request) ? *real_ : *scripted_;
    }

    std::shared_ptr<rt::IVoiceModelLoader> scripted_;
    std::shared_ptr<rt::IVoiceModelLoader> real_;
};

std::shared_ptr<rt::IVoiceModelLoader> real_loader(const std::string& family) {
    for (std::shared_ptr<rt::IVoiceModelLoader>& loader : rt::default_loaders()) {
        if (loader->family() == family) return loader;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    rt::LoaderList loaders;
    for (const char* family : {"qwen3_tts", "cosyvoice3", "chatterbox"}) {
        loaders.push_back(tts_server_testing::recording(
            std::make_shared<ScriptedOrReal>(capi_testing::make_scripted_loader(family), real_loader(family))));
    }
    const capi_testing::ScopedAdditionalLoaders offered(std::move(loaders));
    return qmtts::run_program(argc, argv);
}
