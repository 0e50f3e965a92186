/*
 * Pins the default values of the S3Gen configuration, the rules its validation enforces and the
 * copying of the conditioning struct. Validation signals a refusal by throwing a runtime_error
 * with one fixed message, so the refusal test starts each case from fresh defaults and breaks them
 * in one way. No model or weights are loaded; everything here works on plain values.
 */
#include "engine/codecs/s3gen/s3gen_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::codecs::s3gen {
namespace {

TEST(S3GenConfig, DefaultsDescribeTheShippedArchitecture) {
    const S3GenConfig c;
    EXPECT_NO_THROW(validate_s3gen_config(c));
    EXPECT_EQ(c.mel_channels, 80);
    EXPECT_EQ(c.vocab_size, 6561);
    EXPECT_EQ(c.encoder_dim, 512);
    // Only the sum of the two block counts is pinned here, not how it splits between them.
    EXPECT_EQ(c.encoder_blocks + c.encoder_up_blocks, 10);
    EXPECT_EQ(c.token_mel_ratio, 2);
    EXPECT_EQ(c.flow_mode, 0);
    EXPECT_EQ(c.decoder_in_channels, 320);
    EXPECT_EQ(c.decoder_mid_blocks, 12);
    const modules::HiftVocoderConfig& v = c.vocoder;
    EXPECT_EQ(v.num_mels, 80);
    EXPECT_EQ(v.base_channels, 512);
    EXPECT_EQ(v.harmonic_count, 8);
    EXPECT_EQ(v.sample_rate, 24000);
    // Float fields are compared to within a few units in the last place, integer fields exactly.
    EXPECT_FLOAT_EQ(v.sine_amplitude, 0.1f);
    EXPECT_FLOAT_EQ(v.noise_std, 0.003f);
    EXPECT_FLOAT_EQ(v.voiced_threshold, 10.0f);
    // These rates multiply to 120, and with the hop of 4 below that makes 480 samples per mel
    // frame, or 50 frames a second at 24000 Hz. Changing one of these numbers alone shifts the
    // output length.
    EXPECT_EQ(v.upsample_rates, (std::vector<std::int64_t>{8, 5, 3}));
    EXPECT_EQ(v.upsample_kernel_sizes, (std::vector<std::int64_t>{16, 11, 7}));
    EXPECT_EQ(v.istft_n_fft, 16);
    EXPECT_EQ(v.istft_hop_length, 4);
    EXPECT_EQ(v.resblock_kernel_sizes, (std::vector<std::int64_t>{3, 7, 11}));
    EXPECT_EQ(v.source_resblock_kernel_sizes, (std::vector<std::int64_t>{7, 7, 11}));
    // Three copies of {1, 3, 5}, one dilation list for each of the three residual kernel sizes.
    const std::vector<std::vector<std::int64_t>> dilations(3, {1, 3, 5});
    EXPECT_EQ(v.resblock_dilation_sizes, dilations);
    EXPECT_EQ(v.source_resblock_dilation_sizes, dilations);
    EXPECT_FLOAT_EQ(v.lrelu_slope, 0.1f);
    EXPECT_FLOAT_EQ(v.audio_limit, 0.99f);
    EXPECT_EQ(v.conv_pre_kernel_size, 7);
    EXPECT_FALSE(v.causal);
    EXPECT_EQ(v.f0_num_classes, 1);
    // The pitch input width equals the 80 mel channels, and the conditioning width below equals
    // the vocoder's 512 base channels.
    EXPECT_EQ(v.f0_in_channels, 80);
    EXPECT_EQ(v.f0_cond_channels, 512);
    EXPECT_TRUE(v.prefix.empty());
}

TEST(S3GenConfig, EveryArchitectureCheckRefuses) {
    struct Case {
        const char* name;
        std::function<void(S3GenConfig&)> edit;
    };
    // Each edit is chosen so that the named rule is the one broken. Width 500 is even but leaves 2
    // over 3 heads, while width 9 divides by 3 but is odd. Time features of 2 are even yet too
    // few, and 321 are enough yet odd. Zero mel channels are set on both sides, so the refusal
    // does not come from the two widths differing, which the last case tests with 80 against 100.
    const std::vector<Case> cases = {
        {"no encoder heads", [](S3GenConfig& c) { c.encoder_heads = 0; }},
        {"no encoder width", [](S3GenConfig& c) { c.encoder_dim = 0; }},
        {"width not divisible by heads", [](S3GenConfig& c) { c.encoder_dim = 500; c.encoder_heads = 3; }},
        {"odd width", [](S3GenConfig& c) { c.encoder_dim = 9; c.encoder_heads = 3; }},
        {"no vocabulary", [](S3GenConfig& c) { c.vocab_size = 0; }},
        {"no speaker width", [](S3GenConfig& c) { c.speaker_embedding_dim = 0; }},
        {"no feed-forward", [](S3GenConfig& c) { c.encoder_linear_units = 0; }},
        {"no look-ahead kernel 1", [](S3GenConfig& c) { c.prelook_conv1_kernel = 0; }},
        {"no look-ahead kernel 2", [](S3GenConfig& c) { c.prelook_conv2_kernel = 0; }},
        {"no upsampling kernel", [](S3GenConfig& c) { c.up_conv_kernel = 0; }},
        {"negative encoder blocks", [](S3GenConfig& c) { c.encoder_blocks = -1; }},
        {"negative up blocks", [](S3GenConfig& c) { c.encoder_up_blocks = -1; }},
        {"no decoder channels", [](S3GenConfig& c) { c.decoder_channels = 0; }},
        {"no decoder heads", [](S3GenConfig& c) { c.decoder_heads = 0; }},
        {"no decoder head width", [](S3GenConfig& c) { c.decoder_head_dim = 0; }},
        {"no decoder feed-forward", [](S3GenConfig& c) { c.decoder_ff_dim = 0; }},
        {"no token ratio", [](S3GenConfig& c) { c.token_mel_ratio = 0; }},
        {"time features too narrow", [](S3GenConfig& c) { c.decoder_in_channels = 2; }},
        {"odd time features", [](S3GenConfig& c) { c.decoder_in_channels = 321; }},
        {"no time embedding", [](S3GenConfig& c) { c.time_embed_dim = 0; }},
        {"negative middle blocks", [](S3GenConfig& c) { c.decoder_mid_blocks = -1; }},
        {"negative blocks per stage", [](S3GenConfig& c) { c.decoder_blocks_per_stage = -1; }},
        {"no mel channels", [](S3GenConfig& c) { c.mel_channels = 0; c.vocoder.num_mels = 0; }},
        {"vocoder of another mel width", [](S3GenConfig& c) { c.vocoder.num_mels = 100; }},
    };
    for (const Case& item : cases) {
        // Every refusal carries the same text, so this name is what tells a failing case apart.
        SCOPED_TRACE(item.name);
        S3GenConfig config;
        item.edit(config);
        // A try block rather than EXPECT_THROW lets the message be compared. ADD_FAILURE does not
        // throw, so an accepted configuration is recorded and the loop goes on to the next case.
        try {
            validate_s3gen_config(config);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid S3Gen architecture configuration");
        }
    }
    S3GenConfig bare;
    // Zero is the lower bound for block counts, where the table above refuses -1. Widths, heads
    // and kernels must instead be at least 1.
    bare.encoder_blocks = bare.encoder_up_blocks = bare.decoder_mid_blocks = bare.decoder_blocks_per_stage = 0;
    EXPECT_NO_THROW(validate_s3gen_config(bare));
}

TEST(S3GenConditioning, CopiesEveryMember) {
    // The vectors stay empty while the widths are set, so the copy must carry the widths on their
    // own and not derive them from the data.
    S3GenConditioning empty;
    empty.prompt_token_count = 0;
    empty.prompt_feature_channels = 80;
    empty.speaker_embedding_dim = 192;
    const S3GenConditioning copy(empty);
    EXPECT_TRUE(copy.prompt_tokens.empty() && copy.prompt_features.empty() && copy.speaker_embedding.empty());
    EXPECT_EQ(copy.prompt_feature_channels, 80);
    EXPECT_EQ(copy.speaker_embedding_dim, 192);

    S3GenConditioning full;
    full.prompt_tokens = {1, 2};
    full.prompt_token_count = 2;
    // One frame of two channels, so the two values match the frame and channel counts set below.
    full.prompt_features = {0.5f, 0.25f};
    full.prompt_feature_frames = 1;
    full.prompt_feature_channels = 2;
    full.speaker_embedding = {3.0f};
    full.speaker_embedding_dim = 1;
    const S3GenConditioning second(full);
    EXPECT_EQ(second.prompt_tokens, full.prompt_tokens);
    EXPECT_EQ(second.prompt_features, full.prompt_features);
    EXPECT_EQ(second.speaker_embedding, full.speaker_embedding);
    EXPECT_EQ(second.prompt_feature_frames, 1);
}

}  // namespace
}  // namespace engine::codecs::s3gen
