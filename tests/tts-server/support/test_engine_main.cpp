// The speech server with scripted models instead of real ones, for black-box tests only: the
// same program, with the scripted test family offered under the server's three family names.
// Its "model files" are small JSON files (see the scripted loader); every run also records
// what reached the engine next to the model file.

#include "capi_test_loader/scripted_loader.h"
#include "tests/tts-server/support/request_recording_loader.h"
#include "tts-server/src/app/program.h"

int main(int argc, char** argv) {
    engine::runtime::LoaderList loaders;
    for (const char* family : {"qwen3_tts", "cosyvoice3", "chatterbox"}) {
        loaders.push_back(tts_server_testing::recording(capi_testing::make_scripted_loader(family)));
    }
    const capi_testing::ScopedAdditionalLoaders offered(std::move(loaders));
    return qmtts::run_program(argc, argv);
}
