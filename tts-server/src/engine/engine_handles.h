#pragma once

// The engine handles the facade owns, shared by its loading and synthesis code.

#include <memory>

#include "engine/capi/vocalith.h"
#include "tts-server/src/engine/engine.h"
#include "tts-server/src/engine/engine_thread.h"

namespace qmtts {

struct Engine::Handles {
    std::unique_ptr<vocalith_registry, decltype(&vocalith_registry_free)> registry{nullptr, &vocalith_registry_free};
    std::unique_ptr<vocalith_model, decltype(&vocalith_model_free)> model{nullptr, &vocalith_model_free};
    std::unique_ptr<vocalith_session, decltype(&vocalith_session_free)> session{nullptr, &vocalith_session_free};
    EngineThread engine_thread;
};

}  // namespace qmtts
