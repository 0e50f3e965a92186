/*
 * Drives load_vad_model with scripted fake loaders and checks which one ends up loading the model.
 * A family hint settles the choice alone; without one, a file goes to a detector that both claims
 * it and lists it among its weights, and a directory goes to one that claims it. If nothing
 * matches, silero_vad is tried regardless of its claim, and for files a last pass takes a detector
 * that accepts the path. Call counters on the fakes show which steps were skipped.
 */
#include "engine/runtime/vad_model_loading.h"

#include <gtest/gtest.h>

#include "engine/model_spec/spec_lookup.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"
#include "tests/engine/runtime/fake_loaders.h"

namespace {

using namespace runtime_test;
using io_test::error_of;
namespace fs = std::filesystem;
using K = VoiceTaskKind;

// Shares the paths among the tests; each test builds its own loaders, so the call counters start
// at zero.
class VadModelLoadingTest : public io_test::ScratchDirectoryTest {
protected:
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        silero_weights_ = write("silero_vad.onnx.bin", "s");
        marblenet_weights_ = write("marblenet.nemo.bin", "m");
        model_dir_ = root_ / "models";
        // The directory must exist on disk, because one test walks through it with ".." and others
        // pass it as the model path.
        fs::create_directories(model_dir_);
    }

    // A detector that advertises offline vad (Silero also streams), claims what claims()
    // accepts and lists its own weight file in its inspection.
    std::shared_ptr<FakeLoader> detector(const std::string& family, const fs::path& own_weights,
                                         std::function<bool(const ModelLoadRequest&)> claims,
                                         std::string load_error = "") const {
        FakeLoaderScript script;
        script.family = family;
        script.aliases = {family + "_alias"};
        // The extra streaming mode shows that a detector stays a candidate as long as offline is
        // among its modes.
        script.capabilities = tasks_of({K::vad}, family == "silero_vad"
                                                     ? std::vector<RunMode>{RunMode::offline, RunMode::streaming}
                                                     : std::vector<RunMode>{RunMode::offline});
        script.can_load = std::move(claims);
        // This listing ties a file to one family, since can_load may be true for several loaders
        // at once.
        script.inspection.weights = {{"weights", own_weights}};
        script.load_error = std::move(load_error);
        return make_fake_loader(script);
    }

    ModelLoadRequest request(const fs::path& path, std::optional<std::string> hint = std::nullopt) const {
        ModelLoadRequest r;
        r.model_path = path;
        r.family = std::move(hint);
        return r;
    }

    // The answer is captured by value, so the returned function stays valid after this call ends.
    static std::function<bool(const ModelLoadRequest&)> always(bool answer) {
        return [answer](const ModelLoadRequest&) { return answer; };
    }

    // Loaders that are not offline detectors, and so never candidates.
    LoaderList others() const {
        // All three would accept any path, so only their capabilities can rule them out: one has
        // vad without an offline mode, one fails when asked for capabilities, and one offers only
        // tts.
        FakeLoaderScript streaming_only;
        streaming_only.family = "streaming_vad";
        streaming_only.capabilities = tasks_of({K::vad}, {RunMode::streaming});
        streaming_only.can_load = always(true);
        FakeLoaderScript mute;
        mute.family = "mute";
        mute.capabilities_error = "no specification";
        mute.can_load = always(true);
        FakeLoaderScript speech;
        speech.family = "qwen3_tts";
        speech.capabilities = tasks_of({K::tts});
        speech.can_load = always(true);
        return {make_fake_loader(streaming_only), make_fake_loader(mute), make_fake_loader(speech)};
    }

    fs::path silero_weights_;
    fs::path marblenet_weights_;
    fs::path model_dir_;
};

TEST_F(VadModelLoadingTest, AHintPicksADetectorWithoutAskingCanLoad) {
    const auto silero = detector("silero_vad", silero_weights_, always(true));
    const auto marblenet = detector("marblenet_vad", marblenet_weights_, always(false));
    LoaderList loaders = others();
    // Puts the detectors after streaming_vad and before the other two, so loaders that do not
    // qualify must be skipped on both sides.
    loaders.insert(loaders.begin() + 1, {silero, marblenet});
    // The path does not exist and marblenet_vad would refuse it, yet the hint is enough to load.
    EXPECT_EQ(load_vad_model(request(root_ / "not_even_there", "marblenet_vad"), loaders)->metadata().family,
              "marblenet_vad");
    EXPECT_EQ(load_vad_model(request(model_dir_, "silero_vad_alias"), loaders)->metadata().family, "silero_vad");
    EXPECT_EQ(silero->can_load_calls + marblenet->can_load_calls, 0);
    // Only offline detectors count, in the order they were given.
    for (const std::string hint : {"qwen3_tts", "streaming_vad", "mute"}) {
        // marblenet_vad lists this very file, so an unusable hint is an error in itself and does
        // not fall back to choosing by path.
        EXPECT_EQ(error_of([&] { load_vad_model(request(marblenet_weights_, hint), loaders); }),
                  "VAD family '" + hint + "' is not built into this binary (built VAD families: silero_vad, marblenet_vad)");
    }
}

TEST_F(VadModelLoadingTest, AFileGoesToTheDetectorListingItAmongItsWeights) {
    const auto silero = detector("silero_vad", silero_weights_, always(true));
    const auto marblenet = detector("marblenet_vad", marblenet_weights_, always(true));
    const LoaderList loaders = {silero, marblenet};
    // Reached by another spelling of the same file.
    const fs::path roundabout = model_dir_ / ".." / marblenet_weights_.filename();
    EXPECT_EQ(load_vad_model(request(roundabout), loaders)->metadata().family, "marblenet_vad");
    // silero_vad stands first and also claims the file, so zero proves it was not tried and then
    // abandoned.
    EXPECT_EQ(silero->load_calls, 0);
    EXPECT_EQ(load_vad_model(request(silero_weights_), loaders)->metadata().family, "silero_vad");
}

TEST_F(VadModelLoadingTest, ADetectorThatFailsToTellIsPassedOver) {
    FakeLoaderScript broken;
    broken.family = "broken_vad";
    broken.capabilities = tasks_of({K::vad});
    broken.can_load_error = "cannot tell";
    // Copying keeps the offline vad capability; the can_load failure is then cleared so that this
    // loader gets as far as inspection and fails there.
    FakeLoaderScript uninspectable = broken;
    uninspectable.family = "uninspectable_vad";
    uninspectable.can_load_error.clear();
    uninspectable.can_load = always(true);
    uninspectable.inspect_error = "cannot inspect";
    const auto marblenet = detector("marblenet_vad", marblenet_weights_, always(true));
    // Both failing detectors stand ahead of the good one, so an exception escaping from either
    // would end the search too early.
    const LoaderList loaders = {make_fake_loader(broken), make_fake_loader(uninspectable), marblenet};
    EXPECT_EQ(load_vad_model(request(marblenet_weights_), loaders)->metadata().family, "marblenet_vad");
}

TEST_F(VadModelLoadingTest, AnUnclaimedFileFallsBackToSileroThenToAnyDetector) {
    const fs::path unknown = write("unknown.bin", "?");
    const auto silero = detector("silero_vad", silero_weights_, always(false), "not a Silero model");
    const auto marblenet = detector("marblenet_vad", marblenet_weights_, always(true));
    // marblenet_vad accepts the path but lists another file, so it is not matched at first and
    // gets its turn only after silero_vad has failed to load.
    EXPECT_EQ(load_vad_model(request(unknown), {silero, marblenet})->metadata().family, "marblenet_vad");
    EXPECT_EQ(silero->load_calls, 1);

    const auto refusing = detector("marblenet_vad", marblenet_weights_, always(false));
    EXPECT_EQ(error_of([&] { load_vad_model(request(unknown), {silero, refusing}); }),
              "no VAD model built into this binary can load " + unknown.string() +
                  " (built VAD families: silero_vad, marblenet_vad; loading it as Silero VAD failed: not a Silero model)");

    // can_load answers false but the load succeeds: the attempt depends neither on the claim nor
    // on silero_vad's place in the list.
    const auto willing_silero = detector("silero_vad", silero_weights_, always(false));
    EXPECT_EQ(load_vad_model(request(unknown), {refusing, willing_silero})->metadata().family, "silero_vad");
}

TEST_F(VadModelLoadingTest, ADirectoryIsNeverGivenToTheLastResort) {
    const auto silero = detector("silero_vad", silero_weights_, always(false), "no Silero weights in directory");
    const auto marblenet = detector("marblenet_vad", marblenet_weights_, always(false));
    EXPECT_EQ(error_of([&] { load_vad_model(request(model_dir_), {silero, marblenet}); }),
              "no VAD model built into this binary can load " + model_dir_.string() +
                  " (built VAD families: silero_vad, marblenet_vad; loading it as Silero VAD failed: no Silero weights in "
                  "directory)");
    // The refusal is final for a directory: one question, then no inspection and no load.
    EXPECT_EQ(marblenet->can_load_calls, 1);
    EXPECT_EQ(marblenet->load_calls, 0);
    EXPECT_EQ(marblenet->inspect_calls, 0);

    // A claimed directory is loaded without inspection, although silero_vad stands ahead in the
    // list.
    const auto accepting = detector("marblenet_vad", marblenet_weights_, always(true));
    EXPECT_EQ(load_vad_model(request(model_dir_), {silero, accepting})->metadata().family, "marblenet_vad");
    EXPECT_EQ(accepting->inspect_calls, 0);
}

TEST_F(VadModelLoadingTest, WithoutSileroTheReasonSaysSo) {
    const fs::path unknown = write("unknown.bin", "?");
    const auto marblenet = detector("marblenet_vad", marblenet_weights_, always(false));
    EXPECT_EQ(error_of([&] { load_vad_model(request(unknown), {marblenet}); }),
              "no VAD model built into this binary can load " + unknown.string() +
                  " (built VAD families: marblenet_vad; loading it as Silero VAD failed: silero_vad is not built into "
                  "this binary)");
    // An empty loader list ends in the same error, with no family names between the colon and the
    // semicolon.
    EXPECT_EQ(error_of([&] { load_vad_model(request(unknown), {}); }),
              "no VAD model built into this binary can load " + unknown.string() +
                  " (built VAD families: ; loading it as Silero VAD failed: silero_vad is not built into this binary)");
}

TEST_F(VadModelLoadingTest, LoadsRunUnderTheRequestsSpecificationOverride) {
    FakeLoaderScript script;
    script.family = "silero_vad";
    script.capabilities = tasks_of({K::vad});
    std::optional<fs::path> seen;
    // The override can only be observed while a load is running, so the fake records it from
    // inside.
    script.during_load = [&] { seen = engine::model_spec::detail::active_spec_override(); };
    ModelLoadRequest r = request(silero_weights_, "silero_vad");
    r.spec_override = root_;
    load_vad_model(r, {make_fake_loader(script)});
    EXPECT_EQ(seen, std::optional<fs::path>(root_));
    // Nothing stays active after the call, so a later load without an override is unaffected.
    EXPECT_FALSE(engine::model_spec::detail::active_spec_override().has_value());
}

}  // namespace
