/*
 * Checks the block of speech codes and the configuration parser, both without weights or graphs.
 * Appending has to add whole frames, accept an empty side and leave the target unchanged when the
 * codebook counts differ. The parser cases start from a valid generated document and drop, replace
 * or move keys in it, so a default or an error message can be traced to that one change.
 */
#include "engine/codecs/qwen3_speech_codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine/codecs/qwen3_decoder_config.h"
#include "tests/support/expected_error.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace engine::codecs {
namespace {

using io::json::Value;

TEST(Qwen3SpeechCodes, LayoutEqualityAndAppend) {
    Qwen3SpeechCodes two_by_sixteen{std::vector<std::int32_t>(32), 2, 16};
    for (std::int32_t i = 0; i < 32; ++i) {
        // Each value equals its own index, so reading a position back shows the layout directly:
        // frame * codebooks + codebook.
        two_by_sixteen.values[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(two_by_sixteen.values[1 * 16 + 1], 17);  // frame 1, codebook 1

    const Qwen3SpeechCodes two_by_eight{std::vector<std::int32_t>(16, 3), 2, 8};
    const Qwen3SpeechCodes one_by_sixteen{std::vector<std::int32_t>(16, 3), 1, 16};
    // Both blocks hold sixteen values of 3, so they differ only in shape. Equality must therefore
    // compare the frame and codebook counts as well as the values.
    EXPECT_NE(two_by_eight, one_by_sixteen);
    EXPECT_EQ(two_by_eight, (Qwen3SpeechCodes{std::vector<std::int32_t>(16, 3), 2, 8}));

    Qwen3SpeechCodes joined;
    // An empty target takes over the codebook count of the block, here 8, which later appends must
    // then match.
    append_qwen3_speech_codes(joined, two_by_eight);
    EXPECT_EQ(joined, two_by_eight);
    // An empty block adds nothing and is not refused, even though it does not carry the target's
    // codebook count of 8.
    append_qwen3_speech_codes(joined, Qwen3SpeechCodes{});
    EXPECT_EQ(joined, two_by_eight);
    // One more frame makes 2 + 1 = 3 frames and 3 * 8 = 24 values, with the new values at the end.
    append_qwen3_speech_codes(joined, Qwen3SpeechCodes{{1, 2, 3, 4, 5, 6, 7, 8}, 1, 8});
    EXPECT_EQ(joined.frames, 3);
    EXPECT_EQ(joined.values.size(), 24u);
    EXPECT_EQ(joined.values.back(), 8);
    test_support::expect_error([&] { append_qwen3_speech_codes(joined, one_by_sixteen); }, "Qwen3 speech codes append requires matching codebooks");
    // The refused append must leave the target as it was, so the check has to come before any
    // change to it.
    EXPECT_EQ(joined.frames, 3);
}

// The edit works on a copy of the decoder's keys, which are then wrapped in decoder_config, the
// place where the parser looks for them. Each call starts from the unedited keys, so cases cannot
// affect each other.
Value document_with(const std::function<void(Value::Object&)>& edit) {
    Value::Object decoder =
        model_writers::qwen3_speech_decoder_config_json(model_writers::tiny_qwen3_speech_decoder_sizes()).as_object();
    edit(decoder);
    return Value::make_object({{"decoder_config", Value::make_object(std::move(decoder))}});
}

TEST(Qwen3DecoderConfigParse, ReadsEveryFieldAndKeepsFloatDefaults) {
    // Without a document the sizes are 0 and have to be filled in by parsing, while rope_theta
    // already has a usable value.
    const Qwen3AudioTokenizerDecoderConfig defaults;
    EXPECT_EQ(defaults.num_semantic_quantizers, 1);
    EXPECT_EQ(defaults.codebook_size, 0);
    EXPECT_FLOAT_EQ(defaults.rope_theta, 10000.0f);

    const model_writers::Qwen3SpeechDecoderSizes sizes = model_writers::tiny_qwen3_speech_decoder_sizes();
    const Qwen3AudioTokenizerDecoderConfig parsed =
        parse_qwen3_audio_tokenizer_decoder_config(model_writers::qwen3_speech_tokenizer_config_json(sizes));
    EXPECT_EQ(parsed.codebook_size, sizes.codebook_size);
    EXPECT_EQ(parsed.num_key_value_heads, sizes.num_key_value_heads);
    EXPECT_EQ(parsed.num_semantic_quantizers, sizes.num_semantic_quantizers);
    EXPECT_EQ(parsed.sliding_window, sizes.sliding_window);
    EXPECT_EQ(parsed.head_dim, sizes.head_dim);
    EXPECT_EQ(parsed.upsample_rates, sizes.upsample_rates);
    EXPECT_EQ(parsed.upsampling_ratios, sizes.upsampling_ratios);

    struct Case {
        const char* name;
        std::function<void(Value::Object&)> edit;
        float rope_theta;
        float rms_norm_eps;
    };
    // The two float keys are optional. A string such as "1e6" is not converted but treated like an
    // absent key, so rope_theta stays at 10000. Integer keys are stricter and fail on a string.
    const std::vector<Case> cases = {
        {"rope_theta as a string", [](Value::Object& d) { d["rope_theta"] = Value::make_string("1e6"); }, 10000.0f,
         0.00001f},
        {"rms_norm_eps absent", [](Value::Object& d) { d.erase("rms_norm_eps"); }, 10000.0f, 0.00001f},
        {"both given",
         [](Value::Object& d) {
             // Both numbers differ from the defaults, so the case fails if the parser ignores the
             // document.
             d["rope_theta"] = Value::make_number(500.0);
             d["rms_norm_eps"] = Value::make_number(0.001);
         },
         500.0f, 0.001f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Qwen3AudioTokenizerDecoderConfig config =
            parse_qwen3_audio_tokenizer_decoder_config(document_with(c.edit));
        EXPECT_FLOAT_EQ(config.rope_theta, c.rope_theta);
        EXPECT_FLOAT_EQ(config.rms_norm_eps, c.rms_norm_eps);
    }

    // Empty lists pass the parser. It is the decoder runtime that refuses them, because their
    // product gives 1 sample per frame instead of 1920.
    const Qwen3AudioTokenizerDecoderConfig empty_stages =
        parse_qwen3_audio_tokenizer_decoder_config(document_with([](Value::Object& d) {
            d["upsample_rates"] = Value::make_array({});
            d["upsampling_ratios"] = Value::make_array({});
        }));
    EXPECT_TRUE(empty_stages.upsample_rates.empty());
    EXPECT_TRUE(empty_stages.upsampling_ratios.empty());
}

TEST(Qwen3DecoderConfigParse, RejectsWithTheFirstOffendingKey) {
    struct Case {
        const char* name;
        Value document;
        const char* message;
    };
    // The keys are complete and valid but lack the decoder_config wrapper, so the nesting is the
    // only thing wrong.
    Value::Object top_level =
        model_writers::qwen3_speech_decoder_config_json(model_writers::tiny_qwen3_speech_decoder_sizes()).as_object();
    const std::vector<Case> cases = {
        {"keys at the top level only", Value::make_object(std::move(top_level)),
         "missing required json key: decoder_config"},
        {"num_semantic_quantizers absent", document_with([](Value::Object& d) { d.erase("num_semantic_quantizers"); }),
         "missing required json key: num_semantic_quantizers"},
        {"first missing key in order", document_with([](Value::Object& d) {
             // Both keys are gone, and the error names latent_dim because the parser asks for it
             // first. The order in which they are erased here does not matter.
             d.erase("head_dim");
             d.erase("latent_dim");
         }),
         "missing required json key: latent_dim"},
        {"integer as a string", document_with([](Value::Object& d) { d["codebook_size"] = Value::make_string("64"); }),
         "json value is not a number"},
        {"fractional integer", document_with([](Value::Object& d) { d["sliding_window"] = Value::make_number(4.5); }),
         "json number is not an integer"},
        {"array key not an array", document_with([](Value::Object& d) { d["upsample_rates"] = Value::make_number(8); }),
         "json value is not an array"},
        {"fractional array element", document_with([](Value::Object& d) {
             // The first element is valid, so the error shows that the check goes on to the later
             // elements of the array.
             d["upsampling_ratios"] = Value::make_array({Value::make_number(2), Value::make_number(2.5)});
         }),
         "json number is not an integer"},
        {"rates missing", document_with([](Value::Object& d) { d.erase("upsample_rates"); }),
         "missing required json key: upsample_rates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::expect_error([&] { parse_qwen3_audio_tokenizer_decoder_config(c.document); }, c.message);
    }
}

}  // namespace
}  // namespace engine::codecs
