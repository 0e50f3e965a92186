/*
 * Exercises the function that turns a map of option strings into typed session settings: the
 * defaults it fills in, how a preset combines with single options, the text of its errors, and a
 * plan for the speech decoder. The fixture holds one execution context whose backend goes into
 * each read, so a result that depends on the backend is compared with that same context. No test
 * here opens a model.
 */
#include "engine/models/qwen3_tts/qwen3_tts_session_options.h"

#include <gtest/gtest.h>

#include "engine/core/execution_context.h"
#include "tests/engine/models/qwen3_tts/session_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using assets::TensorStorageType;
using testing::error_of;

class SessionOptionsTest : public ::testing::Test {
protected:
    // The last two arguments stay fixed, so two results of one test can differ only through their
    // option maps.
    Qwen3TTSSessionSettings read(const runtime::OptionMap& options) {
        return read_qwen3_tts_session_settings(options, context_.backend(), context_.backend_type(), 16, "/tmp");
    }

    // Uses a default backend config; tests ask the context for its type instead of assuming one.
    core::ExecutionContext context_{core::BackendConfig{}};
};

TEST_F(SessionOptionsTest, NoOptionsGiveTheDefaults) {
    const Qwen3TTSSessionSettings s = read({});
    EXPECT_EQ(s.talker_attention, Qwen3TTSPerfMode::mixed);
    EXPECT_FALSE(s.perf.attention_set);
    EXPECT_EQ(s.perf.kv_cache_type, GGML_TYPE_F32);
    EXPECT_EQ(s.perf.talker_kv_cache_alignment, 1);
    EXPECT_FALSE(s.perf.stateful_stream_decoder);
    // This default follows the backend, on for CPU and off otherwise, so the expected value is
    // computed rather than written down.
    EXPECT_EQ(s.perf.packed_projections, context_.backend_type() == core::BackendType::cpu);
    EXPECT_FALSE(s.perf.optimized_kv_writes);
    EXPECT_EQ(s.conv_weight_type, TensorStorageType::f32);
    EXPECT_EQ(s.talker_weight_type, TensorStorageType::native);
    EXPECT_EQ(s.voice_prompt_cache_slots, 1);
    // Arena sizes are held in bytes: 32u << 20 is 33554432, or 32 MiB.
    EXPECT_EQ(s.talker_graph_arena_bytes, 32u << 20);
    EXPECT_EQ(s.speaker_encoder_graph_arena_bytes, 32u << 20);
    EXPECT_EQ(s.code_predictor_constant_context_bytes, 4u << 20);
    EXPECT_FALSE(s.mem_saver);
    EXPECT_FALSE(s.stitch_decode);
    EXPECT_FALSE(s.bf16_activations);
    EXPECT_FALSE(s.rknn_speech_decoder);
}

TEST_F(SessionOptionsTest, PresetsAndExplicitOverrides) {
    // The explicit cache type must hold beside the preset, while the preset's other choices, such
    // as the alignment of 256 and f16 convolution weights, stay in force.
    const Qwen3TTSSessionSettings cuda = read({{"qwen3_tts.perf_mode", "cuda_perf"}, {"qwen3_tts.kv_cache_type", "f32"}});
    EXPECT_EQ(cuda.perf.kv_cache_type, GGML_TYPE_F32);
    EXPECT_TRUE(cuda.perf.packed_projections);
    EXPECT_TRUE(cuda.perf.optimized_kv_writes);
    EXPECT_EQ(cuda.perf.talker_kv_cache_alignment, 256);
    EXPECT_TRUE(cuda.perf.stateful_stream_decoder);
    EXPECT_EQ(cuda.conv_weight_type, TensorStorageType::f16);
    EXPECT_TRUE(cuda.perf.attention_set);

    const Qwen3TTSSessionSettings standard = read({{"qwen3_tts.perf_mode", "standard"}});
    EXPECT_FALSE(standard.perf.attention_set);
    EXPECT_EQ(standard.perf.talker_kv_cache_alignment, 1);

    const Qwen3TTSSessionSettings flash = read({{"qwen3_tts.perf_mode", "flash_attention"}});
    EXPECT_TRUE(flash.perf.attention_set);
    EXPECT_NE(flash.talker_attention, Qwen3TTSPerfMode::mixed);
    // An explicit mixed attention undoes the preset's choice, and attention_set goes back to false
    // with it, as when no option is given.
    const Qwen3TTSSessionSettings back =
        read({{"qwen3_tts.perf_mode", "flash_attention"}, {"qwen3_tts.attention", "mixed"}});
    EXPECT_FALSE(back.perf.attention_set);
    EXPECT_EQ(back.talker_attention, Qwen3TTSPerfMode::mixed);
    EXPECT_EQ(read({{"qwen3_tts.attention", "eager"}}).talker_attention, Qwen3TTSPerfMode::eager);
    // On a CPU backend this switches off a default that is on; elsewhere the value is false with
    // or without the option.
    EXPECT_FALSE(read({{"qwen3_tts.packed_projections", "false"}}).perf.packed_projections);

    // mem_saver also works without the family prefix, and an option under another family's prefix
    // is passed over instead of refused.
    const Qwen3TTSSessionSettings shared = read({{"qwen3_tts.weight_type", "q8_0"}, {"mem_saver", "yes"},
                                                 {"qwen3_tts.voice_prompt_cache_slots", "0"},
                                                 {"qwen3_tts.talker_graph_arena_mb", "2"},
                                                 {"qwen3_tts.activation_type", "bf16"},
                                                 {"other_family.option", "anything"}});
    EXPECT_EQ(shared.talker_weight_type, TensorStorageType::q8_0);
    EXPECT_TRUE(shared.mem_saver);
    // Zero slots is a valid setting; the first refused value is -1.
    EXPECT_EQ(shared.voice_prompt_cache_slots, 0);
    // The option counts in MiB and the setting in bytes: "2" becomes 2097152.
    EXPECT_EQ(shared.talker_graph_arena_bytes, 2u << 20);
    EXPECT_TRUE(shared.bf16_activations);
    // The option for one component wins over the general weight_type, so the talker gets f16 and
    // not q8_0.
    EXPECT_EQ(read({{"qwen3_tts.weight_type", "q8_0"}, {"qwen3_tts.talker_weight_type", "f16"}}).talker_weight_type,
              TensorStorageType::f16);
}

TEST_F(SessionOptionsTest, BadValuesFailWithTheirMessages) {
    struct Case {
        runtime::OptionMap options;
        const char* message;
    };
    // Values match by case: CUDA_PERF and BF16 fail although the test above takes their lower-case
    // forms. The accepted set belongs to the option, so bf16 is a valid activation type but
    // neither a cache type nor a convolution weight type. Giving mem_saver under both names fails
    // when the two values differ.
    const Case cases[] = {
        {{{"qwen3_tts.perf_mode", "CUDA_PERF"}}, "Invalid qwen3_tts.perf_mode: CUDA_PERF"},
        {{{"qwen3_tts.kv_cache_write", "fast"}}, "qwen3_tts.kv_cache_write must be standard or optimized"},
        {{{"qwen3_tts.kv_cache_type", "bf16"}}, "qwen3_tts.kv_cache_type must be f32 or f16"},
        {{{"qwen3_tts.talker_kv_cache_alignment", "0"}}, "qwen3_tts.talker_kv_cache_alignment must be positive"},
        {{{"qwen3_tts.stream_decoder", "Stateful"}}, "qwen3_tts.stream_decoder must be windowed or stateful"},
        {{{"qwen3_tts.activation_type", "BF16"}}, "qwen3_tts.activation_type must be f32 or bf16"},
        {{{"qwen3_tts.voice_prompt_cache_slots", "-1"}}, "qwen3_tts.voice_prompt_cache_slots must be non-negative"},
        {{{"qwen3_tts.talker_weight_type", "q4_0"}},
         "Qwen3 TTS talker_weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {{{"qwen3_tts.speech_encoder_weight_type", "q4_0"}},
         "qwen3_tts.speech_encoder_weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {{{"qwen3_tts.weight_type", "q4_0"}},
         "qwen3_tts.weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {{{"qwen3_tts.conv_weight_type", "bf16"}},
         "qwen3_tts.conv_weight_type currently supports only native, f32, and f16"},
        {{{"qwen3_tts.talker_graph_arena_mb", "0"}}, "qwen3_tts.talker_graph_arena_mb must be positive"},
        {{{"qwen3_tts.mem_saver", "maybe"}}, "qwen3_tts.mem_saver must be true/false, yes/no, on/off, or 1/0"},
        {{{"qwen3_tts.mem_saver", "true"}, {"mem_saver", "false"}},
         "conflicting option values for qwen3_tts.mem_saver and mem_saver"},
        {{{"qwen3_tts.speed", "1"}}, "unknown Qwen3 TTS session option: qwen3_tts.speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The full text is compared, so rewording a message in the reader means changing its row
        // here.
        EXPECT_EQ(error_of([&] { read(c.options); }), c.message);
    }
    EXPECT_NE(error_of([&] { read({{"qwen3_tts.attention", "sometimes"}}); }), "");
    EXPECT_NE(error_of([&] { read({{"qwen3_tts.exec_plan", R"({"vocoder": {}})"}}); }), "");
}

TEST_F(SessionOptionsTest, ARknnPlanResolvesItsEngineFiles) {
    const Qwen3TTSSessionSettings s = read(
        {{"qwen3_tts.exec_plan", R"({"speech_decoder": {"impl": "rknn", "artifacts": {"main": "/abs/main.rknn"}}})"}});
    // ASSERT ends the test when there is no value, since the next lines dereference it.
    ASSERT_TRUE(s.rknn_speech_decoder);
    // An absolute path comes back as given, not joined to the directory that the fixture passes
    // in.
    EXPECT_EQ(s.rknn_speech_decoder->main, "/abs/main.rknn");
    EXPECT_EQ(s.rknn_speech_decoder->first, "");
    // A plan that names ggml leaves the RKNN files unset, the same result as giving no plan.
    EXPECT_FALSE(read({{"qwen3_tts.exec_plan", R"({"speech_decoder": {"impl": "ggml"}})"}}).rknn_speech_decoder);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
