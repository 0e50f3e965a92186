// The loader, loaded model and sessions on the real v5 model: recognition through the default
// registry, asset selection, options, both run modes on the committed signals (checked against
// the ONNX Runtime probabilities decoded by the same rules), and the session's errors.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/vad/silero/silero_vad_loader.h"
#include "engine/models/vad/silero/silero_vad_session.h"
#include "engine/families/default_loaders.h"
#include "engine/options/invalid_request_error.h"
#include "tests/engine/models/vad/silero/silero_test_support.h"

namespace {

namespace fs = std::filesystem;
using silero_test::error_of;
using engine::models::silero_vad::load_silero_weights_cached;
using engine::models::silero_vad::make_silero_vad_loader;
using engine::models::silero_vad::SileroRuntime;
using engine::models::silero_vad::SileroVADConfig;
using engine::models::silero_vad::SileroVADSession;
using engine::runtime::ModelLoadRequest;
using engine::runtime::RunMode;
using engine::runtime::VoiceTaskKind;

ModelLoadRequest request_for(const fs::path& path, std::optional<std::string> family = std::nullopt,
                             std::optional<std::string> weight = std::nullopt) {
    ModelLoadRequest request;
    request.model_path = path;
    request.family = std::move(family);
    request.weight = std::move(weight);
    return request;
}

fs::path real_weights_file() { return silero_test::real_model_dir() / "silero_vad_16k.safetensors"; }

// The real weights under another file name.
fs::path renamed_weights_file() {
    // copy_file without options throws if the target exists, so the directory has to be free of an
    // earlier copy. The loader doesn't recognise the name detector by itself, which is what the
    // callers need.
    const fs::path file = silero_test::fresh_directory("renamed") / "detector.safetensors";
    fs::copy_file(real_weights_file(), file);
    return file;
}

// One CPU thread: ggml's default of one per core spins against the other tests run in parallel.
engine::runtime::SessionOptions one_thread(engine::runtime::OptionMap options = {}) {
    engine::runtime::SessionOptions session_options;
    session_options.backend.threads = 1;
    session_options.options = std::move(options);
    return session_options;
}

// The loader and the model end with this call, so the returned session has to keep alive whatever
// it needs from them. Tests read config() and weight_type(), hence the cast to the concrete type;
// release() gives up the first owner, so the object is deleted once.
std::unique_ptr<SileroVADSession> open_session(RunMode mode, engine::runtime::OptionMap options = {}) {
    const auto model = make_silero_vad_loader()->load(request_for(silero_test::real_model_dir()));
    auto session = model->create_task_session({VoiceTaskKind::vad, mode}, one_thread(std::move(options)));
    return std::unique_ptr<SileroVADSession>(dynamic_cast<SileroVADSession*>(session.release()));
}

// The rate and channel count are fixed at 16000 and 1, so samples must be mono at that rate.
// Options given here belong to the request, unlike those passed to open_session.
engine::runtime::TaskRequest audio_request(std::vector<float> samples, engine::runtime::OptionMap options = {}) {
    engine::runtime::TaskRequest request;
    request.audio = engine::runtime::AudioBuffer{16000, 1, std::move(samples)};
    request.options = std::move(options);
    return request;
}

// Compares the stored file name exactly. A miss throws with the name, so a test can't go on with
// another signal's probabilities.
const engine::io::json::Value& reference_of(const std::string& file) {
    for (const auto& entry : silero_test::reference().require("single").as_array()) {
        if (entry.require("file").as_string() == file) return entry;
    }
    throw std::runtime_error("no reference for " + file);
}

TEST(SileroLoaderTest, TheDefaultRegistryPicksSileroForADirectoryWithoutAHint) {
    const auto registry = engine::runtime::make_default_registry(std::nullopt);
    const auto* loader = registry.find_loader(request_for(silero_test::real_model_dir()));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->family(), "silero_vad");
    // Pins the place in the default list as well: moving Silero behind another loader fails here
    // even if the lookup above still finds it.
    EXPECT_EQ(engine::runtime::default_loaders().front()->family(), "silero_vad");
}

TEST(SileroLoaderTest, RecognisesFilesByNameUnlessTheFamilyIsGiven) {
    const auto loader = make_silero_vad_loader();
    const fs::path renamed = renamed_weights_file();
    struct Case {
        ModelLoadRequest request;
        bool expected;
    };
    // The renamed file is refused without a family and accepted with one, so the hint replaces the
    // check of the name. The opposite hint wins too: the directory with the real weights is
    // refused when the request asks for marblenet_vad. A missing path gives false rather than an
    // exception.
    const std::vector<Case> cases = {
        {request_for(silero_test::real_model_dir()), true},
        {request_for(real_weights_file()), true},
        {request_for(renamed), false},
        {request_for(renamed, "silero_vad"), true},
        {request_for(silero_test::real_model_dir(), "marblenet_vad"), false},
        {request_for(renamed.parent_path() / "missing"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(loader->can_load(c.request), c.expected) << c.request.model_path;
    const auto registry = engine::runtime::make_default_registry(std::nullopt);
    // can_load answers only yes or no; this takes the hinted request through the registry and
    // loads the renamed file for real.
    EXPECT_EQ(registry.load(request_for(renamed, "silero_vad"))->metadata().family, "silero_vad");
}

TEST(SileroLoaderTest, InspectionAndMetadata) {
    const auto inspection = make_silero_vad_loader()->inspect(request_for(silero_test::real_model_dir()));
    EXPECT_EQ(inspection.metadata.family, "silero_vad");
    EXPECT_EQ(inspection.metadata.variant, "16k");
    EXPECT_EQ(inspection.metadata.description, "Silero VAD loaded from safetensors weights.");
    EXPECT_EQ(inspection.metadata.resource_files, std::vector<std::string>{"silero_vad_16k.safetensors"});
    // The expected path is canonicalised as well, so a symbolic link or a relative step in the
    // test directory's path doesn't make the strings differ.
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(silero_test::real_model_dir()).string());
    ASSERT_EQ(inspection.weights.size(), 1u);
    EXPECT_EQ(inspection.weights[0].name, "silero_vad_16k");
    EXPECT_TRUE(inspection.cli.load_options.empty() && inspection.cli.session_options.empty() &&
                inspection.cli.request_options.empty());

    // Loads from the file where the inspection used the directory, so both kinds of path are
    // covered.
    const auto model = make_silero_vad_loader()->load(request_for(real_weights_file()));
    const auto& capabilities = model->capabilities();
    ASSERT_EQ(capabilities.tasks.size(), 1u);
    EXPECT_EQ(capabilities.tasks[0].task, VoiceTaskKind::vad);
    EXPECT_EQ(capabilities.tasks[0].modes, (std::vector<RunMode>{RunMode::offline, RunMode::streaming}));
    EXPECT_TRUE(capabilities.supports_timestamps);
    EXPECT_FALSE(capabilities.supports_speaker_reference || capabilities.supports_style_condition);
    EXPECT_TRUE(capabilities.languages.empty());
}

TEST(SileroLoaderTest, AssetSelectionAndLoadErrors) {
    const auto loader = make_silero_vad_loader();
    // The valid id depends on the kind of path: a file given directly offers default, a directory
    // offers silero_vad_16k. Asking a file for silero_vad_16k is therefore the first error case
    // below.
    EXPECT_NO_THROW(loader->load(request_for(real_weights_file(), std::nullopt, "default")));
    EXPECT_NO_THROW(loader->load(request_for(silero_test::real_model_dir(), std::nullopt, "silero_vad_16k")));
    const fs::path missing = silero_test::real_model_dir() / "missing";
    ModelLoadRequest with_config = request_for(silero_test::real_model_dir());
    with_config.config = "default";
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { loader->load(request_for(real_weights_file(), std::nullopt, "silero_vad_16k")); },
         "unknown weights id: silero_vad_16k"},
        {[&] { loader->load(request_for(missing)); }, "Silero VAD model path does not exist: " + missing.string()},
        {[&] { loader->load(with_config); }, "Silero VAD does not expose selectable config assets"},
        {[&] { loader->inspect(with_config); }, "Silero VAD does not expose selectable config assets"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

TEST(SileroSessionTest, OptionsAndWeightTypes) {
    EXPECT_FLOAT_EQ(open_session(RunMode::offline, {{"threshold", "0.7"}})->config().threshold, 0.7f);
    // Upper case is accepted for a weight type, whereas the boolean option in the cases below
    // refuses TRUE.
    EXPECT_EQ(open_session(RunMode::offline, {{"silero_vad.weight_type", "Q8_0"}})->weight_type(),
              engine::assets::TensorStorageType::q8_0);
    EXPECT_EQ(open_session(RunMode::offline)->weight_type(), engine::assets::TensorStorageType::native);
    struct Case {
        engine::runtime::OptionMap options;
        std::string message;
        bool invalid_request;
    };
    // Giving the speech limit under both its spellings fails when the values differ, here 3 and 4,
    // instead of one silently winning.
    const std::vector<Case> cases = {
        {{{"silero_vad.weight_type", "q4_0"}},
         "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0", true},
        {{{"silero_vad.weight_type", ""}}, "unsupported tensor storage type: ", true},
        {{{"max_speech_duration_sec", "3"}, {"max_speech_duration_s", "4"}},
         "conflicting option values for max_speech_duration_sec and max_speech_duration_s", true},
        {{{"min_speech_duration_ms", "abc"}}, "min_speech_duration_ms must be an integer", true},
        {{{"use_max_poss_sil_at_max_speech", "TRUE"}},
         "use_max_poss_sil_at_max_speech must be true/false, yes/no, on/off, or 1/0", true},
    };
    for (const Case& c : cases) {
        // Handlers are tried in order, so the specific type comes first. A plain runtime_error
        // lands in the second one, where the flag check fails for these cases even if the text
        // matches.
        try {
            open_session(RunMode::offline, c.options);
            ADD_FAILURE() << c.message;
        } catch (const engine::runtime::InvalidRequestError& error) {
            EXPECT_TRUE(c.invalid_request) << c.message;
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.invalid_request) << c.message;
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    const auto model = make_silero_vad_loader()->load(request_for(silero_test::real_model_dir()));
    EXPECT_EQ(error_of([&] { model->create_task_session({VoiceTaskKind::asr, RunMode::offline}, one_thread()); }),
              "Silero VAD only supports VoiceTaskKind::Vad");
}

TEST(SileroSessionTest, PreparationAndModeErrors) {
    auto offline = open_session(RunMode::offline);
    auto streaming = open_session(RunMode::streaming);
    const engine::runtime::AudioChunk chunk{16000, 1, 0, std::vector<float>(512)};
    // These calls match their session's mode, so the missing prepare() is the only thing wrong.
    // The message ends with the operation, which is why the table holds just that part.
    const std::vector<std::pair<std::function<void()>, std::string>> before_prepare = {
        {[&] { offline->run(audio_request(std::vector<float>(512))); }, "Silero VAD run()"},
        {[&] { streaming->reset(); }, "Silero VAD reset()"},
        {[&] { streaming->process_audio_chunk(chunk); }, "Silero VAD process_audio_chunk()"},
        {[&] { streaming->finalize(); }, "Silero VAD finalize()"},
    };
    for (const auto& [call, operation] : before_prepare) {
        EXPECT_EQ(error_of(call), "session prepare() must be called before " + operation);
    }

    // An audio format given to prepare() is checked at once, so a wrong rate fails before a run.
    // The refusal isn't final: the same session is prepared below without any audio details.
    engine::runtime::SessionPreparationRequest cd_rate;
    cd_rate.has_audio = true;
    cd_rate.sample_rate = 44100;
    EXPECT_EQ(error_of([&] { offline->prepare(cd_rate); }), "Silero VAD 16k model only supports sample_rate=16000");
    offline->prepare({});
    streaming->prepare({});
    // Both sessions are prepared by now, so these errors can't come from the prepare() check.
    // offline->run({}) is in the right mode and fails for its missing audio instead.
    const std::vector<std::pair<std::function<void()>, std::string>> wrong_mode = {
        {[&] { streaming->run(audio_request(std::vector<float>(512))); },
         "Silero VAD offline run called on non-offline session"},
        {[&] { offline->run({}); }, "Silero VAD offline run requires audio_input"},
        {[&] { offline->process_audio_chunk(chunk); }, "Silero VAD process_audio_chunk called on non-streaming session"},
        {[&] { offline->finalize(); }, "Silero VAD finalize called on non-streaming session"},
    };
    for (const auto& [call, message] : wrong_mode) EXPECT_EQ(error_of(call), message);
    EXPECT_EQ(streaming->streaming_policy().chunk_samples, 512);
}

// The segments the committed ONNX Runtime probabilities give under the same decoding rules.
std::vector<engine::models::silero_vad::SileroSpeechTimestamp> reference_segments(const std::string& file,
                                                                                 const SileroVADConfig& config) {
    auto context = silero_test::cpu_context();
    const SileroRuntime decoder(load_silero_weights_cached(real_weights_file()), context,
                                engine::assets::TensorStorageType::native);
    const auto& entry = reference_of(file);
    // The probabilities come from the reference file while the decoding code is the session's own,
    // so a mismatch in the tests points at the probabilities or at how the session feeds them in.
    // The sample count goes along because it bounds the last segment: a final window may reach
    // past the signal, a segment end may not.
    return decoder.decode_speech_timestamps(silero_test::numbers(entry.require("probabilities")),
                                            entry.require("samples").as_i64(), 16000, config);
}

TEST(SileroSessionTest, OfflineSegmentsOfTheCommittedSignals) {
    auto session = open_session(RunMode::offline);
    session->prepare({});
    const std::vector<float> speech = silero_test::read_signal("speech_16k.wav");
    const auto result = session->run(audio_request(speech));
    const auto expected = reference_segments("speech_16k.wav", SileroVADConfig{});
    // Without this, two empty lists would pass, and front() below needs an element.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(result.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(result.segments[i].start, expected[i].start);
        EXPECT_EQ(result.segments[i].end, expected[i].end);
        EXPECT_FLOAT_EQ(result.segments[i].confidence, 1.0f);
        EXPECT_TRUE(result.segments[i].label.empty());
    }
    // The sentence begins after 0.8 s of silence.
    EXPECT_GT(result.segments.front().start, 9000);

    // A request's padding holds for that run only.
    SileroVADConfig unpadded;
    unpadded.speech_pad_ms = 0;
    const auto once = session->run(audio_request(speech, {{"speech_pad_ms", "0"}}));
    const auto expected_unpadded = reference_segments("speech_16k.wav", unpadded);
    ASSERT_EQ(once.segments.size(), expected_unpadded.size());
    EXPECT_EQ(once.segments.front().start, expected_unpadded.front().start);
    // Back to the padded start: had the request's option been written into the session's config,
    // this would equal the unpadded one.
    EXPECT_EQ(session->run(audio_request(speech)).segments.front().start, expected.front().start);

    // Run on the session that has just handled speech, so state carried over from it could show up
    // as a segment here.
    for (const char* quiet : {"zeros_16k.wav", "noise_16k.wav"}) {
        EXPECT_TRUE(session->run(audio_request(silero_test::read_signal(quiet))).segments.empty()) << quiet;
    }
}

// Starts at sample 0 and advances by 512, so the session needs a fresh stream before the call.
// Samples after the last whole chunk are left out: 6000 samples would give 11 chunks and drop 368.
// Finalising is left to the caller.
std::vector<engine::runtime::VoiceActivityEvent> stream_events(SileroVADSession& session, const std::vector<float>& signal) {
    std::vector<engine::runtime::VoiceActivityEvent> events;
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 512) {
        const engine::runtime::AudioChunk chunk{16000, 1, static_cast<std::int64_t>(start),
                                                std::vector<float>(signal.begin() + start, signal.begin() + start + 512)};
        for (const auto& event : session.process_audio_chunk(chunk).voice_activity) events.push_back(event);
    }
    return events;
}

TEST(SileroSessionTest, StreamingEventsOfTheCommittedSignals) {
    auto session = open_session(RunMode::streaming);
    session->prepare({});
    const std::vector<float> speech = silero_test::read_signal("speech_16k.wav");
    const auto events = stream_events(*session, speech);

    // The same state machine driven by the ONNX Runtime probabilities of the whole chunks.
    auto context = silero_test::cpu_context();
    // Needs a runtime of its own, apart from the session's, because build_stream_event advances
    // the stream state it is called on.
    SileroRuntime expected_machine(load_silero_weights_cached(real_weights_file()), context,
                                   engine::assets::TensorStorageType::native);
    const std::vector<float> probabilities = silero_test::numbers(reference_of("speech_16k.wav").require("probabilities"));
    std::vector<engine::runtime::VoiceActivityEvent> expected;
    // Same bound as in stream_events, so both sides see the same chunks and a probability for a
    // partly filled last window is not fed in.
    for (std::size_t k = 0; (k + 1) * 512 <= speech.size(); ++k) {
        for (const auto& e : expected_machine.build_stream_event(probabilities[k], SileroVADConfig{}, k * 512).voice_activity) {
            expected.push_back(e);
        }
    }
    // At least one start and one end, so that the loop and front() below have something to check.
    ASSERT_GE(expected.size(), 2u);
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, expected[i].kind);
        EXPECT_EQ(events[i].position, expected[i].position);
        // Two engines may round differently, so probabilities get a tolerance; positions are whole
        // samples settled by threshold decisions and must agree exactly.
        EXPECT_NEAR(events[i].probability, expected[i].probability, 1e-4);
        EXPECT_EQ(events[i].segment.has_value(), expected[i].segment.has_value());
    }
    const auto finished = session->finalize();
    ASSERT_FALSE(finished.segments.empty());
    // The start event already carries the padding, so it equals the segment's start without
    // further arithmetic.
    EXPECT_EQ(finished.segments.front().start, expected.front().position);
    EXPECT_FLOAT_EQ(finished.segments.front().confidence, 0.5f);
    EXPECT_EQ(session->finalize().segments.size(), finished.segments.size());

    // A new stream after start_stream begins again at sample 0; silence and noise stay quiet.
    for (const char* quiet : {"zeros_16k.wav", "noise_16k.wav"}) {
        // Needed before the next signal, whose chunks start at sample 0 again and wouldn't follow
        // on from the stream before.
        session->start_stream({});
        EXPECT_TRUE(stream_events(*session, silero_test::read_signal(quiet)).empty()) << quiet;
        EXPECT_TRUE(session->finish_stream().segments.empty()) << quiet;
    }
}

TEST(SileroSessionTest, ASessionOutlivesItsLoadedModel) {
    auto model = make_silero_vad_loader()->load(request_for(silero_test::real_model_dir()));
    auto session = model->create_task_session({VoiceTaskKind::vad, RunMode::offline}, one_thread());
    // Destroys the model before prepare() and run(), the calls that would touch freed weights if
    // the session merely pointed into it. open_session depends on the same guarantee.
    model.reset();
    session->prepare({});
    // run() is reached through the offline interface here, and a cast to a reference throws on a
    // mismatch instead of giving null.
    auto& offline = dynamic_cast<engine::runtime::IOfflineVoiceTaskSession&>(*session);
    EXPECT_FALSE(offline.run(audio_request(silero_test::read_signal("speech_16k.wav"))).segments.empty());
}

}  // namespace
