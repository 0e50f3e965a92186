/*
 * Builds a small decoder from the configuration and seed in a JSON fixture, decodes the fixture's
 * codes and compares the samples with stored floats. The same codes go through one whole decode
 * and through a stateful stream of two-frame chunks, so both paths answer to the same reference.
 * The configuration, seed, codes and stored samples belong together: changing one of them means
 * producing the others again.
 */
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/engine/codecs/qwen3_decoder_test_support.h"

// The decoder against a torch implementation of the same network (float64), on a tiny model the
// writer regenerates from the fixture's seed.

namespace engine::codecs {
namespace {

using testing::max_abs_difference;

// The samples are raw floats in the machine's own byte order. The division drops bytes after the
// last whole float, and a file that cannot be opened gives an empty vector, which the size check
// in the test then reports.
std::vector<float> read_f32_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

TEST(Qwen3DecoderReference, DecodeMatchesTorchWithin1e4) {
    const std::string dir = std::string(QUILLMARSH_FIXTURES_DIR) + "/qwen3_tts/";
    const io::json::Value fixture = io::json::parse_file(dir + "decoder_reference.json");
    const Qwen3AudioTokenizerDecoderConfig config = parse_qwen3_audio_tokenizer_decoder_config(fixture);
    const auto seed = static_cast<std::uint64_t>(fixture.require("seed").as_i64());
    testing::TinyDecoder decoder(config, model_writers::qwen3_speech_decoder_seed(seed));

    Qwen3SpeechCodes codes{{}, fixture.require("frames").as_i64(), config.num_quantizers};
    for (long long code : io::json::number_array_as<long long>(fixture.require("codes"))) {
        codes.values.push_back(static_cast<std::int32_t>(code));
    }
    const std::vector<float> expected = read_f32_file(dir + "decoder_reference.f32");
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(codes.frames * 1920));

    for (bool stateful : {false, true}) {
        SCOPED_TRACE(stateful ? "stateful chunks of 2" : "whole");
        auto runtime = decoder.runtime(stateful);
        std::vector<float> samples;
        if (stateful) {
            // Each step takes exactly two frames and frames_of does not clamp, so the fixture
            // needs an even frame count.
            for (std::int64_t first = 0; first < codes.frames; first += 2) {
                const runtime::AudioBuffer chunk =
                    runtime->decode_stream_chunk(testing::frames_of(codes, first, 2), 0, 2);
                samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
            }
        } else {
            samples = runtime->decode(codes).samples;
        }
        ASSERT_EQ(samples.size(), expected.size());
        EXPECT_LT(max_abs_difference(samples.data(), expected.data(), expected.size()), 1e-4f);
    }
}

}  // namespace
}  // namespace engine::codecs
