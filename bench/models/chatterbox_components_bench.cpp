// The Chatterbox voice-clone and voice-conversion components at their real sizes with generated
// weights: the T3 formula model in q8_0, the S3 tokenizer in f32, S3Gen at its default
// architecture in f32, a generated CAM++ and a constant voice encoder. One clone chunk of 100
// speech tokens with the committed 1.5 s espeak-ng reference (conditionals, T3 tokens per second,
// token-to-mel, vocoder, real-time factor), a second chunk on the prepared conditionals (what a
// conditionals cache hit leaves), and one conversion of 5 s of source (target reference,
// tokenizer, token-to-mel, vocoder, real-time factor), at 1 and 8 threads.
//
//   bench_models_chatterbox_components_bench [--threads N] [--tokens N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/chatterbox/tts_component.h"
#include "engine/models/chatterbox/vc_component.h"
#include "tests/engine/models/chatterbox/chatterbox_component_models.h"
#include "tests/engine/models/chatterbox/s3_tokenizer_formula_source.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::models::chatterbox;
using engine::runtime::AudioBuffer;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::filesystem::path kFixtures = std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox";

// The wall time spans the whole call, the other times come from the outputs. At 24000 samples a
// second, 96000 samples are 4.00 s of audio; made in 2000 ms they give an RTF of 0.50, and below 1
// means faster than real time. 100 tokens in 500 ms of T3 print as 200.0 tokens/s.
void print_clone(const char* label, const ChatterboxVoiceCloneOutputs& out, double wall_ms) {
    const double seconds = static_cast<double>(out.num_samples) / 24000.0;
    const double tokens = static_cast<double>(out.speech_tokens.size());
    std::printf(
        "  %-24s wall %8.0f ms  t3 %7.0f ms (%5.1f tokens/s)  token2mel %7.0f ms  vocoder %6.0f ms  audio %.2f s  "
        "RTF %.2f\n",
        label, wall_ms, out.t3_total_ms, tokens / (out.t3_total_ms / 1000.0), out.token2mel_ms, out.vocoder_ms, seconds,
        wall_ms / 1000.0 / seconds);
}

// Loads the models afresh for each thread count, because the count is fixed in the context they
// are loaded with. The S3Gen file and the CAM++ checkpoint come from the caller and are only read
// here.
void run(int threads, std::int64_t max_tokens, const std::filesystem::path& s3gen_path,
         const engine::modules::testing::GeneratedCheckpoint& campplus_checkpoint) {
    // Declared before the components loaded through it, so it is destroyed after them.
    engine::core::ExecutionContext context{engine::core::BackendConfig{engine::core::BackendType::cpu, 0, threads, ""}};
    Clock::time_point start = Clock::now();
    chatterbox_test::T3FormulaSource t3_source(chatterbox_test::T3FormulaSource::Layout{});
    // Has to come before the load below, which asks for q8_0 storage from this same source.
    t3_source.store_matrices_as("Q8_0");
    const auto t3 = load_t3_inference_weights(t3_source, context, engine::assets::TensorStorageType::q8_0, false);
    const chatterbox_test::S3TokenizerFormulaSource tokenizer_source;
    const S3TokenizerComponent s3_tokenizer =
        S3TokenizerComponent::load_from_source(tokenizer_source, context, engine::assets::TensorStorageType::f32);
    const auto campplus = components::CAMPPlusEncoderComponent::load_from_source(
        campplus_checkpoint.source(), context, engine::assets::TensorStorageType::f32);
    // Called once for each of the two components, so cloning and conversion get a runtime of their
    // own from the same weights file, while the tokenizer and CAM++ loaded above are handed to
    // both.
    const auto make_s3gen = [&] {
        return engine::codecs::s3gen::S3GenRuntime(engine::assets::open_tensor_source(s3gen_path), context, {},
                                                   {engine::assets::TensorStorageType::f32, false}, {});
    };
    // The small tokenizer is written next to the S3Gen weights, inside the scratch directory that
    // main creates and removes.
    const auto text_tokenizer =
        load_chatterbox_english_tokenizer(chatterbox_test::write_small_grapheme_tokenizer(s3gen_path.parent_path()));
    const ChatterboxTTSComponent tts(t3, text_tokenizer, chatterbox_test::small_voice_encoder(), s3_tokenizer, campplus,
                                     make_s3gen(), {}, context, false);
    const ChatterboxVCComponent vc(s3_tokenizer, campplus, make_s3gen(), {}, false);
    // Covers everything since the start of run, both S3Gen runtimes included, but not the writing
    // of the weights, which main times separately.
    std::printf("threads %d: models loaded in %.0f ms\n", threads, ms_since(start));

    const AudioBuffer reference =
        load_chatterbox_vc_audio_mono(kFixtures / "reference_voice_16k_mono.wav", 16000, {30, "the reference"});
    ChatterboxVoiceCloneConfig config;
    // Both clone calls share this config and the same text, seed included, so they differ in
    // whether the conditionals are computed inside the call or passed in.
    config.seed = 1;
    config.max_tokens = max_tokens;
    config.stop_on_eos = false;  // random weights: the length is max_tokens
    // Restarted after the reference has been read, so decoding the recording is not charged to the
    // clone.
    start = Clock::now();
    const ChatterboxVoiceCloneOutputs first =
        tts.synthesize_voice_clone("hello there, this is a test.", reference, config);
    // Taken before the printing. It includes the conditionals, whose share is shown on the line of
    // its own that follows.
    const double first_ms = ms_since(start);
    std::printf(
        "  clone conditionals       %8.0f ms (prompt mel %.0f, CAM++ %.0f, S3 tokens %.0f, voice encoder %.0f, "
        "T3 prompt %.0f)\n",
        first.prepare_ms, first.prepare_prompt_mel_ms, first.prepare_speaker_ms, first.prepare_s3gen_tokenizer_ms,
        first.prepare_voice_encoder_ms, first.prepare_t3_tokenizer_ms);
    print_clone("clone, first chunk", first, first_ms);

    // Done before the clock restarts, so the second clone's wall time leaves this preparation out.
    const ChatterboxConditionalsOutputs conditionals = tts.prepare_voice_clone_conditionals(reference, config);
    start = Clock::now();
    const ChatterboxVoiceCloneOutputs cached =
        tts.synthesize_voice_clone_with_conditionals("hello there, this is a test.", conditionals, config);
    print_clone("clone, prepared voice", cached, ms_since(start));

    // 5 s of source: the 16 kHz recording repeated; the 48 kHz stereo recording as the target.
    AudioBuffer source{16000, 1, {}};
    // Appends whole copies until there are at least 80000 samples, and the resize then cuts the
    // excess: a 1.5 s reference has 24000 samples, so four copies make 96000, cut to 80000. The
    // reference must not be empty, or the loop would not end.
    while (source.samples.size() < 5u * 16000u) {
        source.samples.insert(source.samples.end(), reference.samples.begin(), reference.samples.end());
    }
    source.samples.resize(5u * 16000u);
    // Only the samples are taken from the loader; the rate and the single channel are stated again
    // here and must match the 48000 asked for and its mono result.
    const AudioBuffer target{
        48000, 1,
        load_chatterbox_vc_audio_mono(kFixtures / "reference_voice_48k_stereo.wav", 48000, {30, "the reference"}).samples};
    ChatterboxVoiceConversionConfig vc_config;
    vc_config.seed = 1;
    start = Clock::now();
    const ChatterboxVoiceConversionOutputs converted = vc.convert(source, target, vc_config);
    const double vc_ms = ms_since(start);
    const double vc_seconds = static_cast<double>(converted.num_samples) / 24000.0;
    // The RTF divides by the length of the converted audio, not by the 5 s of source.
    std::printf(
        "  conversion of 5 s        wall %8.0f ms  target %6.0f ms  tokenizer %6.0f ms  token2mel %7.0f ms  "
        "vocoder %6.0f ms  audio %.2f s  RTF %.2f\n",
        vc_ms, converted.target_ref_ms, converted.source_tokenizer_ms, converted.token2mel_ms, converted.vocoder_ms,
        vc_seconds, vc_ms / 1000.0 / vc_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts{1, 8};
    std::int64_t max_tokens = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A given count replaces the whole default list, so --threads 4 makes one run instead of
        // two. A flag in last place has no value, fails the bounds test and ends in the usage text
        // with exit code 2.
        if (arg == "--threads" && i + 1 < argc) {
            thread_counts = {std::atoi(argv[++i])};
        } else if (arg == "--tokens" && i + 1 < argc) {
            max_tokens = std::atoll(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_models_chatterbox_components_bench [--threads N] [--tokens N]\n");
            return 2;
        }
    }
    const std::filesystem::path directory =
        bench_support::scratch_path("quillmarsh_chatterbox_components_bench");
    std::filesystem::create_directories(directory);
    const std::filesystem::path s3gen_path = directory / "s3gen.safetensors";
    Clock::time_point start = Clock::now();
    // Written once, before the loop over thread counts, so the runs all load the same weights and
    // their times can be compared.
    model_writers::write_s3gen_weights(s3gen_path, engine::codecs::s3gen::S3GenConfig{}, 5);
    const auto campplus_checkpoint = engine::modules::testing::make_campplus_checkpoint(
        "chatterbox_components_bench_campplus",
        engine::modules::testing::campplus_options(engine::modules::CampplusBatchNormLayout::separate, 192), 73);
    std::printf("S3Gen and CAM++ written in %.0f ms\n", ms_since(start));
    for (int threads : thread_counts) run(threads, max_tokens, s3gen_path, *campplus_checkpoint);
    // Comes after the last run: the components are local to run and gone once it returns, so none
    // of them still uses a file in the directory.
    std::filesystem::remove_all(directory);
    return 0;
}
