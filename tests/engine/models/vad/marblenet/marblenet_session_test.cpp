// The loader, the loaded model and the session: recognition through the default registry,
// asset selection, inspection, options and the session's errors. Generated models.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/models/vad/marblenet/marblenet_vad_loader.h"
#include "engine/models/vad/marblenet/marblenet_vad_session.h"
#include "engine/families/default_loaders.h"
#include "engine/options/invalid_request_error.h"
#include "engine/runtime/model_registry.h"
#include "tests/engine/models/vad/marblenet/marblenet_test_support.h"

namespace {

namespace fs = std::filesystem;
using engine::models::marblenet_vad::make_marblenet_vad_loader;
using engine::models::marblenet_vad::MarbleNetVADSession;
using engine::runtime::ModelLoadRequest;
using engine::runtime::RunMode;
using engine::runtime::VoiceTaskKind;
using marblenet_test::error_of;

// Generated models are written to fresh directories and driven from load request to recognised
// segments. request_for builds the request, the loader turns it into a model, the model creates a
// session, and the session must be prepared with an audio contract before it can run.
// constant_model gives recognition tests an output that can be worked out by hand, while
// open_session and audio_request keep session options apart from request options. Failures are
// compared through error_of, mostly by their exact text, so rewording an error message breaks
// these tests.
ModelLoadRequest request_for(const fs::path& path, std::optional<std::string> family = std::nullopt,
                             std::optional<std::string> weight = std::nullopt) {
    ModelLoadRequest request;
    request.model_path = path;
    request.family = std::move(family);
    request.weight = std::move(weight);
    return request;
}

// The tiny model whose decoder ignores its input: every frame has speech probability 0.4.
fs::path constant_model(const std::string& name) {
    // The edit runs on the weights while the model file is being put together, so the loader sees
    // an ordinary model and needs no special path for tests.
    marblenet_test::ModelSpec spec = marblenet_test::tiny_spec();
    spec.edit_weights = [](model_writers::TensorFileBuilder& builder) {
        // With all 16 weights at zero the decoder's products vanish and only the two biases
        // remain, which gives every frame the same scores whatever the audio holds.
        builder.replace("decoder.layer0.weight", std::vector<float>(16, 0.0f));
        // Softmax over the scores 0 and ln(0.4 / 0.6) weighs the classes 1 to 0.6667, so the
        // second class, speech, gets 0.6667 / 1.6667 = 0.4 and the first gets 0.6.
        builder.replace("decoder.layer0.bias", {0.0f, static_cast<float>(std::log(0.4 / 0.6))});
    };
    const fs::path dir = marblenet_test::fresh_directory(name);
    marblenet_test::write_model(dir, spec);
    return dir;
}

// The loaded model is a local here and is gone when the function returns, so tests using this
// helper already rely on the session keeping alive whatever it needs.
std::unique_ptr<MarbleNetVADSession> open_session(const fs::path& model_dir, engine::runtime::OptionMap options = {}) {
    const auto model = make_marblenet_vad_loader()->load(request_for(model_dir));
    auto session = model->create_task_session({VoiceTaskKind::vad, RunMode::offline},
                                              marblenet_test::one_thread(std::move(options)));
    // Ownership moves from the interface pointer to one of the concrete type, which the tests need
    // for weight_type() and for calling prepare() and run() directly.
    return std::unique_ptr<MarbleNetVADSession>(dynamic_cast<MarbleNetVADSession*>(session.release()));
}

// Options given here travel with a single run. They are separate from the session options passed
// to open_session, and the threshold test depends on that difference.
engine::runtime::TaskRequest audio_request(engine::runtime::OptionMap options = {}) {
    engine::runtime::TaskRequest request;
    request.audio = engine::runtime::AudioBuffer{1600, 1, marblenet_test::test_signal(1600)};
    request.options = std::move(options);
    return request;
}

// Loaders are asked in order, so MarbleNet, second in the list, is reached only if the Silero
// loader refuses the directory. Changing the order of the default loaders, or loosening Silero's
// check, shows up here.
TEST(MarbleNetLoaderTest, TheDefaultRegistryPicksMarbleNetAfterSileroDeclines) {
    const fs::path dir = marblenet_test::fresh_directory("registry");
    marblenet_test::write_model(dir, marblenet_test::tiny_spec());
    const auto loaders = engine::runtime::default_loaders();
    // Stops the test before the two index accesses below could read past the end of a shorter
    // list.
    ASSERT_GE(loaders.size(), 2u);
    EXPECT_EQ(loaders[0]->family(), "silero_vad");
    EXPECT_EQ(loaders[1]->family(), "marblenet_vad");
    EXPECT_FALSE(loaders[0]->can_load(request_for(dir)));
    const auto registry = engine::runtime::make_default_registry(std::nullopt);
    const auto* loader = registry.find_loader(request_for(dir));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->family(), "marblenet_vad");
    EXPECT_EQ(registry.load(request_for(dir))->metadata().family, "marblenet_vad");

    // Without the labels file the directory is not a MarbleNet model.
    fs::remove(dir / "labels.txt");
    const auto marblenet = make_marblenet_vad_loader();
    // can_load answers a missing file with false, while load on the same directory throws and
    // names the file. The path in the message is the canonical one, hence weakly_canonical in the
    // expected text.
    EXPECT_FALSE(marblenet->can_load(request_for(dir)));
    EXPECT_EQ(error_of([&] { marblenet->load(request_for(dir)); }),
              "asset resource file does not exist: " + (fs::weakly_canonical(dir) / "labels.txt").string());
}

// A model may be named by its directory or by its weights file, and a family hint can only narrow
// the choice: the wrong family is refused even though the files fit.
TEST(MarbleNetLoaderTest, PathsAndHints) {
    const fs::path dir = marblenet_test::fresh_directory("paths");
    const fs::path weights = marblenet_test::write_model(dir / "model", marblenet_test::tiny_spec());
    fs::create_directories(dir / "empty");
    const auto loader = make_marblenet_vad_loader();
    EXPECT_TRUE(loader->can_load(request_for(dir / "model")));
    EXPECT_TRUE(loader->can_load(request_for(weights, "marblenet_vad")));
    EXPECT_FALSE(loader->can_load(request_for(dir / "model", "silero_vad")));
    // Paths that lead nowhere and directories without weights are plain refusals for can_load, so
    // a registry can go on to its next loader without catching anything.
    EXPECT_FALSE(loader->can_load(request_for(dir / "missing")));
    EXPECT_FALSE(loader->can_load(request_for(dir / "empty")));
    EXPECT_EQ(error_of([&] { loader->load(request_for(dir / "missing")); }),
              "MarbleNet VAD model path does not exist: " + (dir / "missing").string());
    // For a directory the loader looks for the fixed name marblenet_vad.safetensors, so the error
    // can name the exact file it wanted.
    EXPECT_EQ(error_of([&] { loader->load(request_for(dir / "empty")); }),
              "MarbleNet VAD weights not found: " + (dir / "empty" / "marblenet_vad.safetensors").string());
    // inspect applies the same path check as load and reports it in the same words.
    EXPECT_EQ(error_of([&] { loader->inspect(request_for(dir / "missing")); }),
              "MarbleNet VAD model path does not exist: " + (dir / "missing").string());

    // Even the id "default" is refused, because the family offers no configs to choose from. Both
    // load and inspect must check this, or one of them would silently ignore the caller's choice.
    ModelLoadRequest with_config = request_for(dir / "model");
    with_config.config = "default";
    EXPECT_EQ(error_of([&] { loader->load(with_config); }), "MarbleNet VAD does not expose selectable config assets");
    EXPECT_EQ(error_of([&] { loader->inspect(with_config); }),
              "MarbleNet VAD does not expose selectable config assets");
}

// The valid weight ids depend on how the model was named. A path to the file itself offers the id
// "default" and does not know "marblenet_vad", whereas a directory accepts "marblenet_vad".
TEST(MarbleNetLoaderTest, WeightAssetSelection) {
    const fs::path dir = marblenet_test::fresh_directory("selection");
    const fs::path weights = marblenet_test::write_model(dir, marblenet_test::tiny_spec());
    const auto loader = make_marblenet_vad_loader();
    EXPECT_NO_THROW(loader->load(request_for(weights, std::nullopt, "default")));
    EXPECT_EQ(error_of([&] { loader->load(request_for(weights, std::nullopt, "marblenet_vad")); }),
              "unknown weights id: marblenet_vad");
    EXPECT_NO_THROW(loader->load(request_for(dir, std::nullopt, "marblenet_vad")));
}

TEST(MarbleNetLoaderTest, MetadataInspectionAndCapabilities) {
    const fs::path dir = marblenet_test::fresh_directory("metadata");
    // The third argument sets the stem of the weights file, here frame_vad.safetensors. The
    // variant expected below is that stem, so it follows the file name and not the family.
    const fs::path weights = marblenet_test::write_model(dir, marblenet_test::tiny_spec(), "frame_vad");
    const auto loader = make_marblenet_vad_loader();
    EXPECT_TRUE(loader->can_load(request_for(weights)));
    const auto model = loader->load(request_for(weights));
    const auto& metadata = model->metadata();
    EXPECT_EQ(metadata.family, "marblenet_vad");
    EXPECT_EQ(metadata.variant, "frame_vad");
    EXPECT_EQ(metadata.description, "MarbleNet VAD loaded from safetensors weights.");
    EXPECT_TRUE(metadata.resource_files.empty());
    EXPECT_EQ(metadata.weight_files, std::vector<std::string>{"marblenet_vad.safetensors"});

    const auto& capabilities = model->capabilities();
    ASSERT_EQ(capabilities.tasks.size(), 1u);
    EXPECT_EQ(capabilities.tasks[0].task, VoiceTaskKind::vad);
    EXPECT_EQ(capabilities.tasks[0].modes, std::vector<RunMode>{RunMode::offline});
    EXPECT_TRUE(capabilities.languages.empty());
    EXPECT_TRUE(capabilities.supports_timestamps);
    EXPECT_FALSE(capabilities.supports_speaker_reference);
    EXPECT_FALSE(capabilities.supports_style_condition);
    // The loader answers these two queries itself, without going through the loaded model.
    EXPECT_EQ(loader->advertised_capabilities().tasks.size(), 1u);
    EXPECT_EQ(loader->advertised_api_endpoints(), std::vector<std::string>{"/v1/tasks/run"});

    const auto inspection = loader->inspect(request_for(weights));
    EXPECT_EQ(inspection.metadata.variant, "frame_vad");
    // The request named a file, yet the root reported is the canonical directory that contains it.
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(dir).string());
    ASSERT_EQ(inspection.weights.size(), 1u);
    // The model was addressed by its file, so its one weight entry carries the id "default", as in
    // the selection test.
    EXPECT_EQ(inspection.weights[0].name, "default");
    EXPECT_TRUE(inspection.configs.empty());
}

// The threshold is read per run. The session below is opened with 0.3, but a run without its own
// threshold finds nothing, so the value used in its place must lie above the constant 0.4.
TEST(MarbleNetSessionTest, ThresholdComesFromTheRequestOnly) {
    const fs::path model = constant_model("threshold");
    // Every frame is at 0.4: a threshold of 0.3 makes the whole signal one segment.
    auto session = open_session(model, {{"threshold", "0.3"}});
    // One prepare() serves all the runs below, since each of them sends audio of the same shape.
    session->prepare(engine::runtime::build_preparation_request(*audio_request().audio));
    EXPECT_TRUE(session->run(audio_request()).segments.empty());  // the session's threshold is not read

    const auto all = session->run(audio_request({{"threshold", "0.3"}}));
    ASSERT_EQ(all.segments.size(), 1u);
    EXPECT_EQ(all.segments[0].start, 0);
    // A stride-2 block leaves 51 of 101 frames of 32 samples each; the last starts at 1600, the end.
    EXPECT_EQ(all.segments[0].end, 1600);
    EXPECT_NEAR(all.segments[0].confidence, 0.4f, 1e-6f);
    // The prefixed name works like the short one: 0.3 lies below 0.4 and keeps the segment, 0.45
    // lies above and drops it.
    EXPECT_EQ(session->run(audio_request({{"marblenet_vad.threshold", "0.3"}})).segments.size(), 1u);
    EXPECT_TRUE(session->run(audio_request({{"marblenet_vad.threshold", "0.45"}})).segments.empty());

    // When both names are given with different values neither wins. The run is refused, so a
    // caller cannot end up with a threshold other than the one intended.
    EXPECT_EQ(error_of([&] {
                  session->run(audio_request({{"marblenet_vad.threshold", "0.3"}, {"threshold", "0.6"}}));
              }),
              "conflicting option values for marblenet_vad.threshold and threshold");
    // Text that is not a number must raise the request error type, which marks the fault as the
    // caller's. Only the type is checked here, not the wording.
    EXPECT_THROW(session->run(audio_request({{"threshold", "high"}})), engine::runtime::InvalidRequestError);
}

// Names are accepted in capitals and in a longer form such as float16, and the check on the stored
// type shows that "BF16" really selects bf16.
TEST(MarbleNetSessionTest, WeightTypes) {
    const fs::path model = constant_model("weight_types");
    for (const char* accepted : {"BF16", "native", "float16", "f32", "q8_0"}) {
        EXPECT_NO_THROW(open_session(model, {{"marblenet_vad.weight_type", accepted}})) << accepted;
    }
    EXPECT_EQ(open_session(model, {{"marblenet_vad.weight_type", "BF16"}})->weight_type(),
              engine::assets::TensorStorageType::bf16);
    // The two refusals come from different checks: q4_0 is a known storage type that this model
    // does not support, while f17 is not recognised as a type at all.
    EXPECT_EQ(error_of([&] { open_session(model, {{"marblenet_vad.weight_type", "q4_0"}}); }),
              "marblenet_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
    EXPECT_EQ(error_of([&] { open_session(model, {{"marblenet_vad.weight_type", "f17"}}); }),
              "unsupported tensor storage type: f17");
}

TEST(MarbleNetSessionTest, SessionErrors) {
    const fs::path dir = constant_model("session_errors");
    const auto model = make_marblenet_vad_loader()->load(request_for(dir));
    // Mode and task are checked when the session is created, so an unsupported combination never
    // yields a session object.
    EXPECT_EQ(error_of([&] {
                  model->create_task_session({VoiceTaskKind::vad, RunMode::streaming}, marblenet_test::one_thread());
              }),
              "MarbleNet VAD only supports offline mode");
    EXPECT_EQ(error_of([&] {
                  model->create_task_session({VoiceTaskKind::asr, RunMode::offline}, marblenet_test::one_thread());
              }),
              "MarbleNet VAD only supports VoiceTaskKind::Vad");

    auto session = open_session(dir);
    EXPECT_EQ(session->family(), "marblenet_vad");
    EXPECT_EQ(session->task_kind(), VoiceTaskKind::vad);
    EXPECT_EQ(session->run_mode(), RunMode::offline);
    // The request carries audio, which leaves the missing prepare() as the only cause of the
    // error.
    EXPECT_EQ(error_of([&] { session->run(audio_request()); }),
              "session prepare() must be called before MarbleNet VAD run()");
    // A preparation request without audio is refused, and the valid prepare() that follows shows
    // that the session can still be used afterwards.
    EXPECT_EQ(error_of([&] { session->prepare({}); }), "MarbleNet VAD prepare() requires an audio contract");
    session->prepare(engine::runtime::build_preparation_request(*audio_request().audio));
    // This needs the prepared session from the line above. Without it the run would stop at the
    // prepare() check and never reach the one for missing audio.
    EXPECT_EQ(error_of([&] { session->run({}); }), "MarbleNet VAD run() requires audio_input");
}

TEST(MarbleNetSessionTest, ASessionOutlivesItsLoadedModel) {
    const fs::path dir = constant_model("outlives");
    // Declared outside the inner block so that the session remains when the loaded model and the
    // temporary loader are destroyed.
    std::unique_ptr<engine::runtime::IVoiceTaskSession> session;
    {
        const auto model = make_marblenet_vad_loader()->load(request_for(dir));
        session = model->create_task_session({VoiceTaskKind::vad, RunMode::offline}, marblenet_test::one_thread());
    }
    // A cast to a reference throws std::bad_cast if the session lacks the offline interface, so
    // the calls below never go through a null pointer.
    auto& offline = dynamic_cast<engine::runtime::IOfflineVoiceTaskSession&>(*session);
    offline.prepare(engine::runtime::build_preparation_request(*audio_request().audio));
    // Finding the single segment of the constant model takes a full pass through the network, so
    // the weights must still be reachable after the model is gone.
    EXPECT_EQ(offline.run(audio_request({{"threshold", "0.3"}})).segments.size(), 1u);
}

}  // namespace
