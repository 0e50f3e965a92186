/*
 * Feeds option maps and requests in as text and compares resolved values or exact refusal
 * messages. Sessions built by make_session share one package, written to a temporary directory on
 * first use, while the last test writes a package per case. Bad session options, tasks and modes
 * are refused by the constructor, bad requests by prepare(), and run() is refused until a
 * prepare() has succeeded. Where a test needs prepare() to stop early, it asks for 64 max_tokens,
 * which the small speech position table cannot hold.
 */
#include "engine/models/chatterbox/chatterbox_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/options/invalid_request_error.h"
#include "tests/engine/models/chatterbox/chatterbox_small_package.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_directory.h"

// Everything the session decides before it loads a network: option handling, configs, cache keys,
// and the refusals of requests. The sessions here sit on a package of a few small tensors.

namespace engine::models::chatterbox {
namespace {

using assets::TensorStorageType;
using runtime::AudioBuffer;
using runtime::RunMode;
using runtime::VoiceTaskKind;
using test_support::error_of;

// Both statics are built on the first call and kept until the program ends. The directory is
// declared ahead of the assets because statics are destroyed in reverse order: the files must
// outlive the assets loaded from them.
const std::shared_ptr<const ChatterboxAssets>& small_assets() {
    static const test_support::TempDirectory directory("chatterbox_session");
    static const std::shared_ptr<const ChatterboxAssets> assets =
        load_chatterbox_assets(chatterbox_test::write_small_gguf_package(directory.path()));
    return assets;
}

// Takes the map by value, so a row of a case table can be passed here and still be printed
// afterwards.
runtime::SessionOptions session_options(runtime::OptionMap options) {
    runtime::SessionOptions session;
    session.backend = core::BackendConfig{core::BackendType::cpu, 0, 1, ""};
    session.options = std::move(options);
    return session;
}

// The constructor does the checking, so an option error leaves through this call as an exception.
// Callers that expect a refusal have to wrap the whole call in error_of.
std::unique_ptr<ChatterboxSession> make_session(runtime::OptionMap options = {},
                                                VoiceTaskKind task = VoiceTaskKind::tts,
                                                RunMode mode = RunMode::offline) {
    return std::make_unique<ChatterboxSession>(runtime::TaskSpec{task, mode}, session_options(std::move(options)),
                                               small_assets());
}

// The frame count is per channel, so the buffer holds frames times channels samples; the defaults
// give 1600 samples, or 0.1 s at 16 kHz. The output depends on the arguments alone: the cache key
// test relies on two calls with the same arguments giving equal buffers.
AudioBuffer tone(std::int32_t rate = 16000, std::int32_t channels = 1, std::size_t frames = 1600) {
    AudioBuffer audio{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
    for (std::size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return audio;
}

// Starts from text, a language and a short reference voice, then takes the same conversion from
// task request to preparation request as a caller would. Tests spoil one field of the result, so
// that a refusal has a single cause.
runtime::SessionPreparationRequest clone_request(runtime::OptionMap options, std::string text = "Hello there.",
                                                 std::string language = "en") {
    runtime::TaskRequest request;
    request.text = runtime::Transcript{std::move(text), std::move(language)};
    request.voice = runtime::VoiceCondition{runtime::VoiceReference{tone(), std::nullopt}, std::nullopt};
    request.options = std::move(options);
    return runtime::build_preparation_request(request);
}

// The row that expects no error marks the limit of the unknown name check: a bare "speed" passes
// while "chatterbox.speed" is refused. The bare "weight_type" with q4_0 passes too, although the
// prefixed name refuses that same value.
TEST(ChatterboxSessionOptionsTest, ConstructionRefusesBadOptionsTasksAndModes) {
    const std::string storage = " currently supports only native, f32, f16, bf16, and q8_0";
    const struct {
        runtime::OptionMap options;
        VoiceTaskKind task;
        RunMode mode;
        // The whole message is compared. It names the option with its prefix even when the caller
        // used the bare name: "multilingual_t3" set to v4 is reported as
        // chatterbox.multilingual_t3.
        std::string error;
    } cases[] = {
        {{{"chatterbox.speed", "2"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "unknown Chatterbox session option: chatterbox.speed"},
        {{{"speed", "2"}, {"weight_type", "q4_0"}}, VoiceTaskKind::tts, RunMode::offline, "<no error>"},
        {{{"chatterbox.weight_type", "q4_0"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.weight_type" + storage},
        {{{"chatterbox.t3_weight_type", "q4_k"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.t3_weight_type" + storage},
        {{{"chatterbox.t3_weight_type", "f16"}, {"chatterbox.weight_type", "q4_0"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.weight_type" + storage},
        {{{"chatterbox.multilingual_t3", "V3"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.multilingual_t3 must be v2 or v3"},
        {{{"multilingual_t3", "v4"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.multilingual_t3 must be v2 or v3"},
        {{{"chatterbox.mem_saver", "true"}, {"mem_saver", "false"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "conflicting option values for chatterbox.mem_saver and mem_saver"},
        {{{"mem_saver", "maybe"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.mem_saver must be true/false, yes/no, on/off, or 1/0"},
        {{{"chatterbox.conditionals_cache_slots", "-1"}},
         VoiceTaskKind::tts,
         RunMode::offline,
         "chatterbox.conditionals_cache_slots must be non-negative"},
        {{{"vc_reference_cache_slots", "-2"}},
         VoiceTaskKind::vc,
         RunMode::offline,
         "chatterbox.vc_reference_cache_slots must be non-negative"},
        {{}, VoiceTaskKind::asr, RunMode::offline, "Chatterbox session supports --task tts, --task clon, or --task vc"},
        {{}, VoiceTaskKind::clon, RunMode::streaming, "Chatterbox session only supports offline mode"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, for example "mem_saver=maybe ". Rows without
        // options, such as the two on task and mode, print an empty string and are told apart by
        // the expected error.
        std::string keys;
        for (const auto& [key, value] : c.options) keys += key + "=" + value + " ";
        EXPECT_EQ(error_of([&] { make_session(c.options, c.task, c.mode); }), c.error) << keys;
    }
    // Calls the constructor directly, since make_session has no way to pass null assets.
    EXPECT_EQ(error_of([] {
                  ChatterboxSession({VoiceTaskKind::tts, RunMode::offline}, session_options({}), nullptr);
              }),
              "Chatterbox session requires assets");
}

TEST(ChatterboxSessionOptionsTest, ResolvesStorageTypesCheckpointMemSaverAndCacheSizes) {
    const auto defaults = make_session();
    EXPECT_EQ(defaults->t3_weight_type(), TensorStorageType::native);
    EXPECT_EQ(defaults->weight_type(), TensorStorageType::native);
    EXPECT_EQ(defaults->multilingual_t3_version(), 0);
    EXPECT_FALSE(defaults->mem_saver());
    EXPECT_EQ(defaults->conditionals_cache().capacity(), 1u);
    EXPECT_EQ(defaults->vc_reference_cache().capacity(), 1u);
    EXPECT_EQ(defaults->family(), "chatterbox");

    // With no T3 type of its own, the T3 network takes the general weight type. Storage names are
    // matched without regard to case, unlike the checkpoint name: "V3" is refused in the test
    // above.
    const auto inherited = make_session({{"chatterbox.weight_type", "F16"}});
    EXPECT_EQ(inherited->t3_weight_type(), TensorStorageType::f16);
    EXPECT_EQ(inherited->weight_type(), TensorStorageType::f16);

    // Giving both spellings of an option is accepted as long as the values agree, as with
    // mem_saver here; "true" against "false" is a conflict. A T3 type set explicitly wins over the
    // general one.
    const auto set = make_session({{"chatterbox.t3_weight_type", "q8_0"},
                                   {"chatterbox.weight_type", "bf16"},
                                   {"multilingual_t3", "v3"},
                                   {"mem_saver", "yes"},
                                   {"chatterbox.mem_saver", "yes"},
                                   {"conditionals_cache_slots", "0"},
                                   {"chatterbox.vc_reference_cache_slots", "3"}});
    EXPECT_EQ(set->t3_weight_type(), TensorStorageType::q8_0);
    EXPECT_EQ(set->weight_type(), TensorStorageType::bf16);
    // The getter does not return the digit in the name: v3 reads as 1, and the default reads as 0.
    EXPECT_EQ(set->multilingual_t3_version(), 1);
    EXPECT_TRUE(set->mem_saver());
    // Zero slots is a legal setting and gives a cache of capacity 0; the refusal starts at -1.
    EXPECT_EQ(set->conditionals_cache().capacity(), 0u);
    EXPECT_EQ(set->vc_reference_cache().capacity(), 3u);

    // This config is read from the options without a session. The -5 comes back unchanged, so the
    // range of the value is not judged at this step. Options left out keep their defaults, such as
    // 240000 samples, which is 10 s at 24 kHz.
    const ChatterboxPromptPrepConfig prompt = chatterbox_prompt_prep_config(
        session_options({{"encoder_condition_samples", "123"}, {"chatterbox.t3_speech_cond_prompt_len", "-5"}}));
    EXPECT_EQ(prompt.encoder_condition_samples, 123);
    EXPECT_EQ(prompt.decoder_condition_samples, 240000);
    EXPECT_EQ(prompt.t3_speech_cond_prompt_len, -5);
    EXPECT_EQ(prompt.encoder_sample_rate, 16000);
    EXPECT_EQ(prompt.decoder_sample_rate, 24000);
}

TEST(ChatterboxSessionConfigTest, VoiceCloneConfigDefaultsAlternativesAndGreedy) {
    const ChatterboxVoiceCloneConfig defaults = make_voice_clone_config({}, "");
    EXPECT_EQ(defaults.exaggeration, 0.5f);
    EXPECT_EQ(defaults.guidance_scale, 0.5f);
    EXPECT_EQ(defaults.temperature, 0.8f);
    EXPECT_EQ(defaults.repetition_penalty, 1.2f);
    EXPECT_EQ(defaults.min_p, 0.05f);
    EXPECT_EQ(defaults.top_p, 1.0f);
    EXPECT_EQ(defaults.flow_guidance_scale, 0.7f);
    EXPECT_EQ(defaults.max_tokens, 384);
    // Only a nonzero seed is required when the caller gives none, so the test does not depend on
    // which one is picked.
    EXPECT_NE(defaults.seed, 0u);
    EXPECT_EQ(defaults.language, "en");
    EXPECT_TRUE(defaults.do_sample);
    EXPECT_TRUE(defaults.stop_on_eos);

    // Greedy overrides an explicit do_sample=true. The seed is the largest 32-bit unsigned value,
    // which a signed parse would lose. " DE-at" is trimmed, lowercased and cut at the region,
    // leaving "de". The rate given as s3gen_cfg_rate arrives in flow_guidance_scale.
    const ChatterboxVoiceCloneConfig set = make_voice_clone_config({{"s3gen_cfg_rate", "0.3"},
                                                                    {"seed", "4294967295"},
                                                                    {"do_sample", "true"},
                                                                    {"greedy", "1"},
                                                                    {"stop_on_eos", "off"},
                                                                    {"max_tokens", "12"}},
                                                                   " DE-at");
    EXPECT_EQ(set.flow_guidance_scale, 0.3f);
    EXPECT_EQ(set.seed, 4294967295u);
    EXPECT_FALSE(set.do_sample);
    EXPECT_FALSE(set.stop_on_eos);
    EXPECT_EQ(set.max_tokens, 12);
    EXPECT_EQ(set.language, "de");
    // Turning greedy off leaves sampling at its default, which is on.
    EXPECT_TRUE(make_voice_clone_config({{"greedy", "false"}}, "en").do_sample);

    // These come from reading the values: text that is no number, a sign on the seed, a token
    // count of zero, two names that disagree, an unknown language. Numbers that parse but make no
    // sense for sampling, such as a temperature of 0, are tested through prepare() further down.
    const struct {
        runtime::OptionMap options;
        std::string language;
        std::string error;
    } refused[] = {
        {{{"max_tokens", "0"}}, "en", "max_tokens must be positive"},
        {{{"seed", "-1"}}, "en", "seed must be an unsigned integer"},
        {{{"temperature", "warm"}}, "en", "temperature must be a float"},
        {{{"flow_guidance_scale", "1"}, {"s3gen_cfg_rate", "2"}},
         "en",
         "conflicting option values for flow_guidance_scale and s3gen_cfg_rate"},
        {{}, "xx", "unsupported Chatterbox language: xx"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error_of([&] { make_voice_clone_config(c.options, c.language); }), c.error) << c.error;
    }
}

TEST(ChatterboxSessionConfigTest, VoiceConversionConfigReadsStepsUnderEitherName) {
    const ChatterboxVoiceConversionConfig defaults = make_voice_conversion_config({});
    EXPECT_EQ(defaults.flow_guidance_scale, 0.7f);
    EXPECT_EQ(defaults.num_inference_steps, 10);
    EXPECT_NE(defaults.seed, 0u);
    // The step count also answers to max_steps. A guidance rate of 0 is a real setting and must
    // not fall back to the default 0.7, while a step count of 0 is refused.
    const ChatterboxVoiceConversionConfig set =
        make_voice_conversion_config({{"max_steps", "4"}, {"s3gen_cfg_rate", "0"}, {"seed", "9"}});
    EXPECT_EQ(set.num_inference_steps, 4);
    EXPECT_EQ(set.flow_guidance_scale, 0.0f);
    EXPECT_EQ(set.seed, 9u);
    EXPECT_EQ(error_of([] {
                  make_voice_conversion_config({{"num_inference_steps", "0"}});
              }),
              "num_inference_steps must be positive");
}

TEST(ChatterboxSessionCacheKeyTest, AudioMatchesOnlyWithEqualFormatAndEverySample) {
    const AudioBuffer base = tone();
    // NaN differs from itself, so a buffer that holds one does not even match itself. A comparison
    // of addresses or raw bytes would answer true here and fail the test.
    AudioBuffer nan = base;
    nan.samples[3] = std::numeric_limits<float>::quiet_NaN();
    AudioBuffer changed = base;
    // The last sample is about -0.296, where neighbouring floats lie some 3e-8 apart, so adding
    // 1e-7 really changes it. The comparison must therefore reach the end of the buffer and allow
    // no tolerance.
    changed.samples.back() += 1e-7f;
    AudioBuffer rate = base;
    rate.sample_rate = 24000;
    AudioBuffer stereo = base;
    // The samples stay identical and only their layout differs: 1600 mono frames become 800 stereo
    // ones.
    stereo.channels = 2;
    AudioBuffer shorter = base;
    shorter.samples.pop_back();
    const ChatterboxAudioBufferEqual equal;
    EXPECT_TRUE(equal(base, tone()));
    EXPECT_FALSE(equal(nan, nan));
    for (const AudioBuffer* other : {&changed, &rate, &stereo, &shorter}) EXPECT_FALSE(equal(base, *other));

    const ChatterboxConditionalsCacheKeyEqual key_equal;
    // The float in the key is compared with a tolerance: a gap of 5e-7 still matches and 5e-6 does
    // not. Audio and language must match exactly, and since "EN" differs from "en", a language has
    // to be normalised before it goes into a key.
    const ChatterboxConditionalsCacheKey key{base, 0.5f, "en"};
    EXPECT_TRUE(key_equal(key, {base, 0.5f + 5e-7f, "en"}));
    EXPECT_FALSE(key_equal(key, {base, 0.5f + 5e-6f, "en"}));
    EXPECT_FALSE(key_equal(key, {base, 0.5f, "EN"}));
    EXPECT_FALSE(key_equal(key, {changed, 0.5f, "en"}));
}

TEST(ChatterboxSessionRequestTest, RunBeforePrepareAndBadPreparationsAreRefusedBeforeAnyModelWork) {
    // One session serves all the cases below, so a refused prepare() that left something behind
    // would show up in a later case.
    const auto session = make_session();
    runtime::TaskRequest run;
    run.text = runtime::Transcript{"Hello.", "en"};
    EXPECT_EQ(error_of([&] { session->run(run); }), "session prepare() must be called before Chatterbox run()");

    runtime::SessionPreparationRequest no_text = clone_request({});
    no_text.text->text.clear();
    runtime::SessionPreparationRequest blank_text = clone_request({});
    // The last two bytes are a no-break space in UTF-8, so the whitespace check has to look beyond
    // ASCII. This text gets a longer message than an empty one.
    blank_text.text->text = " \n\xC2\xA0";
    runtime::SessionPreparationRequest no_reference = clone_request({});
    no_reference.voice.reset();
    // One frame past the 30 s the speech tokenizer takes of a voice.
    runtime::SessionPreparationRequest long_reference = clone_request({});
    // 480001 mono samples at 16 kHz, one more than 30 s holds.
    long_reference.voice->reference->audio = tone(16000, 1, 30 * 16000 + 1);
    // "inf" and "nan" parse as floats, so they reach the range checks instead of failing as
    // malformed numbers. The limit on max_tokens is strict: with 64 rows the largest value allowed
    // is 63. It holds for English and German alike because both small T3 sources have a table of
    // that size.
    const struct {
        runtime::SessionPreparationRequest request;
        std::string error;
        bool invalid_request;
    } cases[] = {
        {no_text, "Chatterbox prepare requires text input", true},
        {blank_text, "Chatterbox prepare requires text input: the text holds only whitespace", true},
        {no_reference, "Chatterbox prepare requires speaker reference audio", true},
        {long_reference, "Chatterbox reference audio is longer than 30 seconds, the most this model uses", true},
        {clone_request({}, "Hallo.", "xx"), "unsupported Chatterbox language: xx", true},
        {clone_request({{"temperature", "0"}}), "temperature must be a positive finite number when sampling", true},
        {clone_request({{"temperature", "inf"}}), "temperature must be a positive finite number when sampling", true},
        {clone_request({{"repetition_penalty", "-1"}}), "repetition_penalty must be finite and positive", true},
        {clone_request({{"repetition_penalty", "0"}}), "repetition_penalty must be finite and positive", true},
        {clone_request({{"repetition_penalty", "nan"}}), "repetition_penalty must be finite and positive", true},
        {clone_request({{"repetition_penalty", "inf"}}), "repetition_penalty must be finite and positive", true},
        {clone_request({{"top_p", "nan"}}), "top_p must be finite and non-negative", true},
        {clone_request({{"min_p", "-inf"}}), "min_p must be finite and in [0, 1]", true},
        {clone_request({{"max_tokens", "64"}}), "max_tokens must be below 64, the speech position table of this model",
         true},
        {clone_request({{"max_tokens", "64"}}, "Hallo.", "de"),
         "max_tokens must be below 64, the speech position table of this model", true},
    };
    for (const auto& c : cases) {
        bool invalid_request = false;
        std::string error = "<no error>";
        // The handler for invalid requests comes first because handlers are tried in order: a
        // refusal blamed on the caller must set the flag and not end up in the general handler. If
        // prepare() throws nothing, the text stays "<no error>" and the comparison fails.
        try {
            session->prepare(c.request);
        } catch (const runtime::InvalidRequestError& e) {
            invalid_request = true;
            error = e.what();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(invalid_request, c.invalid_request) << c.error;
        // Nothing was built or cached, and the session stays unprepared.
        EXPECT_FALSE(session->tts_language().has_value()) << c.error;
        EXPECT_EQ(session->conditionals_cache().size(), 0u);
    }
    // Greedy decoding does not use the temperature.
    const auto greedy = make_session();
    // Only the temperature message is ruled out. How this prepare() ends is left open, because the
    // small package cannot run a network.
    EXPECT_NE(error_of([&] {
                  greedy->prepare(clone_request({{"temperature", "0"}, {"greedy", "true"}}));
              }),
              "temperature must be a positive finite number when sampling");
    // Checks once more, after the whole series of refusals, that none of them counted as a
    // preparation.
    EXPECT_EQ(error_of([&] { session->run(run); }), "session prepare() must be called before Chatterbox run()");
}

// A package converted for fewer languages keeps the T3 name spaces it does not fill. Sessions are
// made on it; a language whose checkpoint is missing is the caller's mistake, refused before anything
// is built, and every other language goes on to the checks of its own checkpoint (here its speech
// position table of 64 rows refuses max_tokens 64, so nothing is loaded).
TEST(ChatterboxSessionRequestTest, ALanguageWhoseT3ThePackageDoesNotHoldIsRefusedNamingTheCheckpoint) {
    // Each text stops just before the language code, and the rows append the rest, such as "de
    // needs".
    const std::string no_v2 =
        "Chatterbox model holds no multilingual T3 checkpoint v2 (t3_multilingual_v2_weights), which language ";
    const std::string no_v3 =
        "Chatterbox model holds no multilingual T3 checkpoint v3 (t3_multilingual_v3_weights), which language ";
    // Seeing this message proves that the request got past the check for a missing checkpoint.
    const std::string checked = "max_tokens must be below 64, the speech position table of this model";
    // English needs only the English checkpoint, whichever multilingual version is selected, and
    // an empty language counts as English. Other languages need just the selected version: German
    // on v3 is accepted while v2 is hollow, and refused when v3 is.
    const struct {
        std::vector<std::string> hollow;
        const char* checkpoint;  // chatterbox.multilingual_t3
        const char* language;
        std::string error;
    } cases[] = {
        {{"t3_multilingual_v2", "t3_multilingual_v3"}, "v2", "de", no_v2 + "de needs"},
        {{"t3_multilingual_v2", "t3_multilingual_v3"}, "v3", "fr", no_v3 + "fr needs"},
        {{"t3_multilingual_v2", "t3_multilingual_v3"}, "v2", "en", checked},
        {{"t3_multilingual_v2", "t3_multilingual_v3"}, "v2", "", checked},
        {{"t3_multilingual_v2"}, "v3", "de", checked},
        {{"t3_multilingual_v3"}, "v3", "de", no_v3 + "de needs"},
        {{"t3_english"}, "v2", "en", "Chatterbox model holds no English T3 checkpoint (t3_english_weights), which "
                                     "language en needs"},
        {{"t3_english"}, "v2", "de", checked},
    };
    const test_support::TempDirectory root("chatterbox_session");
    int index = 0;
    for (const auto& c : cases) {
        // The index is raised only when the package is written, so the number in the trace is also
        // the name of the case's directory.
        SCOPED_TRACE(std::to_string(index) + " " + c.language);
        // Built afresh for each case, because the loop below overwrites the hollow components in
        // place.
        std::vector<model_writers::SyntheticComponent> components = chatterbox_test::small_components();
        for (model_writers::SyntheticComponent& component : components) {
            if (std::find(c.hollow.begin(), c.hollow.end(), component.prefix) != c.hollow.end()) {
                component = model_writers::chatterbox_english_only_marker(component.prefix);
            }
        }
        const auto assets = load_chatterbox_assets(
            model_writers::write_chatterbox_package(root.path() / std::to_string(index++), {}, components));
        // Construction has to succeed even when the selected checkpoint is hollow; the language is
        // known only at prepare().
        ChatterboxSession session({VoiceTaskKind::tts, RunMode::offline},
                                  session_options({{"chatterbox.multilingual_t3", c.checkpoint}}), assets);
        // Any other kind of failure escapes and fails the test.
        try {
            session.prepare(clone_request({{"max_tokens", "64"}}, "Hallo.", c.language));
            // Both expected outcomes throw, so getting here means that neither the checkpoint
            // check nor the max_tokens check stopped the request.
            ADD_FAILURE() << "accepted";
        } catch (const runtime::InvalidRequestError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        EXPECT_FALSE(session.tts_language().has_value());
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
