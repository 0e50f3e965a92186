/*
 * Writes small LoRA adapters for a tiny base model, merges them with apply_qwen3_tts_lora and
 * compares the resulting weights and config with the base. The base assets are loaded once and
 * shared, so the tests depend on a merge returning a new asset set and leaving the old one alone.
 * An adapter may also carry a trained voice, which changes a codec embedding row and turns the
 * model into a custom voice model. The last test takes the same route through the registry and a
 * running session.
 */
#include "engine/models/qwen3_tts/qwen3_tts_lora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/qwen3_tts/qwen3_tts_session.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::error_of;
using testing::TempDirectory;

// Tensor names end in ".weight", while adapter targets name the module without that ending.
constexpr const char* kDownProj = "talker.model.layers.0.mlp.down_proj.weight";
constexpr const char* kCodecEmbedding = "talker.model.codec_embedding.weight";
constexpr std::int64_t kVoiceId = 1000;  // inside the control band of the codec vocabulary

// The sizes are given columns first: 64 then 32 here, for a weight that the tests read back as 32
// rows of 64.
model_writers::Qwen3LoraAdapter down_proj_adapter(const std::string& target) {
    model_writers::Qwen3LoraAdapter adapter;
    adapter.targets = {{target, 64, 32}};
    return adapter;
}

// A speaker_id of 0 stands for "not chosen" and becomes kVoiceId, so this helper cannot produce an
// adapter for id 0. The adapter updates the down projection as well as carrying the voice.
model_writers::Qwen3LoraAdapter trained_voice(model_writers::Qwen3TrainedVoice voice = {}) {
    model_writers::Qwen3LoraAdapter adapter = down_proj_adapter("talker.model.layers.0.mlp.down_proj");
    voice.speaker_id = voice.speaker_id == 0 ? kVoiceId : voice.speaker_id;
    adapter.voice = voice;
    return adapter;
}

class Qwen3TTSLoraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDirectory("qwen3_tts_lora");
        model_writers::Qwen3TTSTinyModel model = testing::tiny_session_model("base");
        model.speaker_encoder_weights = false;  // a trained voice makes it a custom-voice model
        model_writers::write_qwen3_tts_model(root_->path() / "base", model);
        assets_ = load_qwen3_tts_assets(root_->path() / "base");
    }
    static void TearDownTestSuite() {
        // The assets are released before the directory they were loaded from, in the reverse order
        // of the setup.
        assets_.reset();
        delete root_;
        root_ = nullptr;
    }

    // Writes the adapter and merges it into the shared base assets. Calls with the same name reuse
    // one directory, so a test that needs two adapters on disk at once has to name them apart.
    static std::shared_ptr<const Qwen3TTSAssets> adapt(const model_writers::Qwen3LoraAdapter& adapter,
                                                       const std::string& name = "adapter") {
        const std::filesystem::path directory = root_->path() / name;
        // Clears what an earlier call left, otherwise an adapter without a voice could pick up an
        // old speaker sidecar. Removing a directory that does not exist is no error.
        std::filesystem::remove_all(directory);
        model_writers::write_qwen3_tts_lora(directory, root_->path() / "base", adapter);
        return apply_qwen3_tts_lora(assets_, {{"qwen3_tts.lora", directory.string()}});
    }

    // Returns the tensor as one flat list, row after row, so row r starts at r * columns.
    static std::vector<float> read(const Qwen3TTSAssets& assets, const char* name, std::int64_t rows,
                                   std::int64_t columns) {
        return assets.model_weights->require_f32(name, {rows, columns});
    }

    static TempDirectory* root_;
    static std::shared_ptr<const Qwen3TTSAssets> assets_;
};

TempDirectory* Qwen3TTSLoraTest::root_ = nullptr;
std::shared_ptr<const Qwen3TTSAssets> Qwen3TTSLoraTest::assets_;

TEST_F(Qwen3TTSLoraTest, WithoutAnAdapterTheAssetsAreUnchanged) {
    // Comparing shared pointers compares addresses, so this demands the very same object back and
    // not an equal copy. An empty path counts as no adapter.
    EXPECT_EQ(apply_qwen3_tts_lora(assets_, {}), assets_);
    EXPECT_EQ(apply_qwen3_tts_lora(assets_, {{"qwen3_tts.lora", ""}}), assets_);
}

TEST_F(Qwen3TTSLoraTest, TargetsBindWithOrWithoutTheTalkerPrefix) {
    const auto prefixed = adapt(down_proj_adapter("talker.model.layers.0.mlp.down_proj"), "prefixed");
    const auto bare = adapt(down_proj_adapter("model.layers.0.mlp.down_proj"), "bare");
    const std::vector<float> base = read(*assets_, kDownProj, 32, 64);
    // Without this check the next comparison would also pass if neither adapter had changed
    // anything.
    EXPECT_NE(read(*prefixed, kDownProj, 32, 64), base);
    EXPECT_EQ(read(*bare, kDownProj, 32, 64), read(*prefixed, kDownProj, 32, 64));
    // A tensor that the adapter does not target keeps its values, and without a trained voice the
    // model type stays base.
    EXPECT_EQ(read(*prefixed, kCodecEmbedding, 1088, 32), read(*assets_, kCodecEmbedding, 1088, 32));
    EXPECT_EQ(prefixed->config.tts_model_type, Qwen3TTSModelType::base);

    const std::filesystem::path half = root_->path() / "half";
    // Written by hand instead of through adapt, which has no way to pass a scale.
    model_writers::write_qwen3_tts_lora(half, root_->path() / "base", down_proj_adapter("model.layers.0.mlp.down_proj"));
    const auto halved =
        apply_qwen3_tts_lora(assets_, {{"qwen3_tts.lora", half.string()}, {"qwen3_tts.lora_scale", "0.5"}});
    const std::vector<float> full = read(*bare, kDownProj, 32, 64);
    const std::vector<float> scaled = read(*halved, kDownProj, 32, 64);
    // The scale applies to the change, not to the weight itself: if the full adapter moves an
    // element by 0.2, a scale of 0.5 moves it by 0.1. The tolerance allows for float rounding.
    EXPECT_NEAR(scaled[5] - base[5], 0.5f * (full[5] - base[5]), 1e-5f);
}

TEST_F(Qwen3TTSLoraTest, ATrainedVoiceReplacesOneCodecRowAndBecomesTheOnlySpeaker) {
    const auto adapted = adapt(trained_voice());
    EXPECT_EQ(adapted->config.tts_model_type, Qwen3TTSModelType::custom_voice);
    EXPECT_EQ(adapted->config.tts_model_type_text, "custom_voice");
    // The whole speaker map is compared, so speakers of the base model may not survive beside the
    // trained one. The language map, in contrast, is carried over.
    EXPECT_EQ(adapted->config.talker.spk_id, (std::unordered_map<std::string, std::int64_t>{{"trained", kVoiceId}}));
    EXPECT_EQ(adapted->config.talker.codec_language_id, assets_->config.talker.codec_language_id);
    // The merge must not write through to the base assets, which the other tests go on using.
    EXPECT_EQ(assets_->config.tts_model_type, Qwen3TTSModelType::base);

    const std::vector<float> before = read(*assets_, kCodecEmbedding, 1088, 32);
    const std::vector<float> after = read(*adapted, kCodecEmbedding, 1088, 32);
    // The expected row comes from the sidecar that adapt has just written, not from a constant.
    const std::vector<float> voice = assets::open_tensor_source(root_->path() / "adapter" / "speaker_embedding.safetensors")
                                         ->require_f32("speaker_embedding", {32});
    // Walks all 1088 rows of 32 floats. Row 1000, for example, covers floats 32000 to 32031 and
    // has to equal the voice, while the others have to match the base.
    for (std::int64_t row = 0; row < 1088; ++row) {
        const std::vector<float> was(before.begin() + row * 32, before.begin() + (row + 1) * 32);
        const std::vector<float> is(after.begin() + row * 32, after.begin() + (row + 1) * 32);
        if (row == kVoiceId) {
            EXPECT_EQ(is, voice);
        } else {
            // Fatal, so that a shifted or overwritten table stops at the first wrong row instead
            // of reporting hundreds.
            ASSERT_EQ(is, was) << "row " << row;
        }
    }

    // The checkpoint file itself finds the sidecars beside it.
    const auto by_file = apply_qwen3_tts_lora(
        assets_, {{"qwen3_tts.lora", (root_->path() / "adapter" / "adapter_model.safetensors").string()}});
    EXPECT_EQ(by_file->config.tts_model_type, Qwen3TTSModelType::custom_voice);
}

TEST_F(Qwen3TTSLoraTest, BadSidecarsAreRefused) {
    struct Case {
        model_writers::Qwen3TrainedVoice voice;
        const char* message;
    };
    // Each row changes one field and leaves the rest at their defaults, with the id filled in by
    // trained_voice. The id 1088 is the first one past the table, whose last row is 1087.
    const Case cases[] = {
        {{.tts_model_type = "base"}, "Qwen3 TTS adapter speaker embedding requires a custom_voice tts_config.json"},
        {{.extra_speakers = 1}, "Qwen3 TTS adapter speaker embedding requires one speaker and matching base dimensions"},
        {{.speaker_id = 1088}, "Qwen3 TTS adapter speaker ID is outside the codec embedding vocabulary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_of([&] { adapt(trained_voice(c.voice)); }), c.message);
    }
    model_writers::Qwen3LoraAdapter both = trained_voice();
    // This target would update the same table that the sidecar writes a row of, and the
    // combination is refused rather than resolved by order.
    both.targets.push_back({"model.codec_embedding", 32, 1088});
    EXPECT_EQ(error_of([&] { adapt(both); }),
              "Qwen3 TTS adapter supplies both codec embedding updates and a speaker sidecar");
}

TEST_F(Qwen3TTSLoraTest, ASessionOfABaseModelSpeaksWithTheTrainedVoice) {
    const std::filesystem::path directory = root_->path() / "session_adapter";
    model_writers::write_qwen3_tts_lora(directory, root_->path() / "base", trained_voice());
    // The model is loaded as a plain base model; the adapter arrives later as a session option.
    const auto loaded = testing::load_through_registry(root_->path() / "base");
    auto session = loaded->create_task_session({runtime::VoiceTaskKind::tts, runtime::RunMode::offline},
                                               testing::session_options({{"qwen3_tts.lora", directory.string()}}));
    EXPECT_EQ(dynamic_cast<Qwen3TTSSession&>(*session).session_assets().config.tts_model_type,
              Qwen3TTSModelType::custom_voice);
    // The session is prepared before its first run.
    session->prepare({});
    runtime::TaskRequest request;
    request.text = runtime::Transcript{"hello", ""};
    // Sampling is off for the talker and the sub-talker so the run does not depend on a seed. Two
    // tokens at 1920 samples each give the 3840 samples expected below.
    request.options = {{"voice_id", "trained"}, {"max_tokens", "2"}, {"do_sample", "false"},
                       {"subtalker_do_sample", "false"}};
    EXPECT_EQ(dynamic_cast<runtime::IOfflineVoiceTaskSession&>(*session).run(request).audio->samples.size(), 2u * 1920);
    // The trained voice is the sole entry in the speaker map, so another name has to fail. Any
    // error message will do.
    request.options["voice_id"] = "aria";
    EXPECT_NE(error_of([&] { dynamic_cast<runtime::IOfflineVoiceTaskSession&>(*session).run(request); }), "");
}

}  // namespace
}  // namespace engine::models::qwen3_tts
