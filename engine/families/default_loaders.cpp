#include "engine/families/default_loaders.h"

#include "engine/models/chatterbox/chatterbox_loader.h"
#include "engine/models/cosyvoice3/cosyvoice3_loader.h"
#include "engine/models/qwen3_tts/qwen3_tts_loader.h"
#include "engine/models/vad/marblenet/marblenet_vad_loader.h"
#include "engine/models/vad/silero/silero_vad_loader.h"

namespace engine::runtime {
namespace {

using LoaderFactory = std::shared_ptr<IVoiceModelLoader> (*)();

struct DefaultLoaderSlot {
    const char* family;
    LoaderFactory make;  // the family's factory once the family is built into the program
};

// One slot per family, in registration order, which decides which loader is asked first
// about a path given without a family hint.
constexpr DefaultLoaderSlot default_loader_slots[] = {
    {"silero_vad", engine::models::silero_vad::make_silero_vad_loader},
    {"marblenet_vad", engine::models::marblenet_vad::make_marblenet_vad_loader},
    {"qwen3_tts", engine::models::qwen3_tts::make_qwen3_tts_loader},
    {"cosyvoice3", engine::models::cosyvoice3::make_cosyvoice3_loader},
    {"chatterbox", engine::models::chatterbox::make_chatterbox_loader},
};

}  // namespace

LoaderList default_loaders() {
    LoaderList loaders;
    for (const DefaultLoaderSlot& slot : default_loader_slots) {
        if (slot.make != nullptr) loaders.push_back(slot.make());
    }
    return loaders;
}

ModelRegistry make_default_registry(const std::optional<std::filesystem::path>& config_path) {
    return make_default_registry(config_path, default_loaders());
}

std::unique_ptr<ILoadedVoiceModel> load_vad_model(const ModelLoadRequest& request) {
    return load_vad_model(request, default_loaders());
}

}  // namespace engine::runtime
