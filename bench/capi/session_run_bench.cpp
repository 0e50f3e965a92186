// What an offline run costs through the C interface next to calling the engine session
// directly, on a session that returns at once: the difference is the interface's own work per
// call (the request is only read, the result moved into a new handle), which must stay small
// and independent of anything but the request's size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "capi_test_loader/scripted_loader.h"
#include "engine/capi/vocalith.h"
#include "engine/runtime/voice_task_session.h"
#include "bench/support/scratch_path.h"

namespace {

namespace rt = engine::runtime;

// No audio, no echo: the session's run only builds an empty result.
constexpr const char* k_instant_model = R"({"family": "scripted", "frames": 0})";

struct Fixture {
    Fixture() {
        directory = bench_support::scratch_path("capi_bench");
        path = capi_testing::write_model_file(directory, "model.json", k_instant_model).string();
    }
    ~Fixture() { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
    std::string path;
};

const std::string& request_text() {
    static const std::string text(200, 'a');
    return text;
}

void BM_EngineSessionRun(benchmark::State& state) {
    Fixture fixture;
    const auto loader = capi_testing::make_scripted_loader();
    rt::ModelLoadRequest load_request;
    load_request.model_path = fixture.path;
    const auto model = loader->load(load_request);
    rt::SessionOptions options;
    options.backend.threads = 1;
    const auto session = model->create_task_session({rt::VoiceTaskKind::tts, rt::RunMode::offline}, options);
    auto* offline = dynamic_cast<rt::IOfflineVoiceTaskSession*>(session.get());
    rt::TaskRequest request;
    request.text = rt::Transcript{request_text(), "en"};
    for (int i = 0; i < state.range(0); ++i) request.options["option" + std::to_string(i)] = "value";
    for (auto _ : state) {
        session->prepare(rt::build_preparation_request(request));
        benchmark::DoNotOptimize(offline->run(request));
    }
}

void BM_CapiSessionRun(benchmark::State& state) {
    Fixture fixture;
    capi_testing::ScopedAdditionalLoaders loaders({capi_testing::make_scripted_loader()});
    vocalith_registry* registry = nullptr;
    vocalith_model* model = nullptr;
    vocalith_session* session = nullptr;
    vocalith_request* request = vocalith_request_create();
    if (vocalith_registry_create(nullptr, &registry) != VOCALITH_OK ||
        vocalith_model_load(registry, fixture.path.c_str(), nullptr, nullptr, &model) != VOCALITH_OK ||
        vocalith_session_create(model, "tts", "offline", nullptr, nullptr, &session) != VOCALITH_OK) {
        state.SkipWithError(vocalith_last_error());
        return;
    }
    vocalith_request_set_text(request, request_text().c_str(), nullptr);
    vocalith_request_set_text_language(request, "en");
    for (int i = 0; i < state.range(0); ++i) {
        vocalith_request_set_option(request, ("option" + std::to_string(i)).c_str(), "value");
    }
    for (auto _ : state) {
        vocalith_result* result = nullptr;
        if (vocalith_session_run(session, request, &result) != VOCALITH_OK) {
            state.SkipWithError(vocalith_last_error());
            break;
        }
        vocalith_result_free(result);
    }
    vocalith_request_free(request);
    vocalith_session_free(session);
    vocalith_model_free(model);
    vocalith_registry_free(registry);
}

// The number of request options.
BENCHMARK(BM_EngineSessionRun)->Arg(0)->Arg(8);
BENCHMARK(BM_CapiSessionRun)->Arg(0)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
