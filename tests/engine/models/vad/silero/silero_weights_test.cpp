// Resolving model paths, the process-wide cache of opened weights files, and the runtime's
// upload from a shared source. Generated weights.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/models/vad/silero/silero_vad_runtime.h"
#include "engine/models/vad/silero/silero_vad_weights.h"
#include "tests/engine/models/vad/silero/silero_test_support.h"

namespace {

namespace fs = std::filesystem;
using silero_test::error_of;
using engine::models::silero_vad::load_silero_weights_cached;
using engine::models::silero_vad::resolve_silero_assets;
using engine::models::silero_vad::SileroRuntime;
using engine::models::silero_vad::SileroWeights;

// A path to a file is taken whatever its name, with its parent directory as root. A path to a
// directory is joined with the fixed name silero_vad_16k.safetensors. Both results come back in
// canonical form.
TEST(SileroAssetsTest, ResolvesAFileOfAnyNameOrADirectoryHoldingTheWeights) {
    const fs::path dir = silero_test::fresh_directory("resolve");
    silero_test::write_generated_weights(dir / "model" / "silero_vad_16k.safetensors");
    silero_test::write_generated_weights(dir / "other" / "my_detector.bin");
    // The temporary directory may itself be reached through a symbolic link, so expected strings
    // built from dir could differ from the canonical ones the resolver returns.
    const fs::path canonical = fs::weakly_canonical(dir);

    const auto by_file = resolve_silero_assets(dir / "other" / "my_detector.bin");
    EXPECT_EQ(by_file.root, (canonical / "other").string());
    EXPECT_EQ(by_file.weights, (canonical / "other" / "my_detector.bin").string());

    // The dot segments climb out of "model" and back in, so a resolver that kept the path as
    // written would return a different string.
    const auto by_directory = resolve_silero_assets(dir / "model" / "." / ".." / "model");
    EXPECT_EQ(by_directory.root, (canonical / "model").string());
    EXPECT_EQ(by_directory.weights, (canonical / "model" / "silero_vad_16k.safetensors").string());
}

// The expected messages are built from dir as given, not from its canonical form as in the test
// above.
TEST(SileroAssetsTest, PathErrors) {
    const fs::path dir = silero_test::fresh_directory("resolve_errors");
    fs::create_directories(dir / "only_others");
    // This is a complete weights file under another name: in a directory the lookup goes by the
    // fixed name, not by what the files hold.
    silero_test::write_generated_weights(dir / "only_others" / "weights.safetensors");
    fs::create_directories(dir / "nested" / "silero_vad_16k.safetensors");  // a directory, not the file
    struct Case {
        fs::path path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir / "missing", "Silero VAD model path does not exist: " + (dir / "missing").string()},
        {dir / "only_others",
         "Silero VAD weights not found: " + (dir / "only_others" / "silero_vad_16k.safetensors").string()},
        {dir / "nested", "Silero VAD weights not found: " + (dir / "nested" / "silero_vad_16k.safetensors").string()},
    };
    // If nothing is thrown, error_of returns "no error", which matches none of the messages, so a
    // path accepted by mistake fails here too.
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { resolve_silero_assets(c.path); }), c.message);
}

// The cache must recognise one file behind three spellings of its path. All three results stay in
// scope together, so the entry is alive at each later load.
TEST(SileroWeightsCacheTest, FormsOfOnePathShareTheWeightsWhileAlive) {
    const fs::path dir = silero_test::fresh_directory("cache_share");
    const fs::path file = dir / "silero_vad_16k.safetensors";
    silero_test::write_generated_weights(file);
    // The relative name depends on the working directory, which belongs to the whole process. It
    // is changed for this one load and put back before the other forms are tried.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const auto relative = load_silero_weights_cached("silero_vad_16k.safetensors");
    fs::current_path(previous);
    const auto absolute = load_silero_weights_cached(file);
    const auto dotted = load_silero_weights_cached(dir / "." / ".." / dir.filename() / "silero_vad_16k.safetensors");
    // Shared pointers compare by address, so a second object holding equal weights would fail.
    EXPECT_EQ(relative, absolute);
    EXPECT_EQ(dotted, absolute);
    ASSERT_TRUE(absolute->source);
    EXPECT_TRUE(absolute->source->has_tensor("final_conv.bias"));
}

// The cache must not own what it hands out: once the last user lets go, the weights are gone and
// the next load opens the file anew.
TEST(SileroWeightsCacheTest, AReleasedFileIsOpenedAgainAndReplacesItsEntry) {
    const fs::path file = silero_test::fresh_directory("cache_release") / "silero_vad_16k.safetensors";
    silero_test::write_generated_weights(file);
    // The returned shared pointer is a temporary that dies at the end of this statement. An owning
    // reference left in the cache would keep the weak pointer from expiring.
    std::weak_ptr<const SileroWeights> released = load_silero_weights_cached(file);
    EXPECT_TRUE(released.expired());
    const auto reopened = load_silero_weights_cached(file);
    ASSERT_TRUE(reopened && reopened->source);
    // The new object must have taken the place of the expired entry; otherwise this call would
    // open the file once more and return another address.
    EXPECT_EQ(load_silero_weights_cached(file), reopened);
}

TEST(SileroWeightsCacheTest, AFileWithoutTheStftBasisIsRefusedAndNotCached) {
    const fs::path file = silero_test::fresh_directory("cache_refuse") / "silero_vad_16k.safetensors";
    silero_test::write_generated_weights(file, {"stft_conv.weight"});
    EXPECT_EQ(error_of([&] { load_silero_weights_cached(file); }),
              "the file has no Silero VAD tensors: " + file.string());
    // The same path now holds a complete file. A remembered failure, or an entry left by the
    // refused load, would show in the second call.
    silero_test::write_generated_weights(file);
    EXPECT_NO_THROW(load_silero_weights_cached(file));
}

// Loading accepts a file that lacks conv2.bias, since the refusal above concerns stft_conv.weight.
// The gap surfaces when the runtime's constructor asks for the tensor.
TEST(SileroWeightsCacheTest, OtherMissingTensorsAreReportedWhenARuntimeIsBuilt) {
    const fs::path file = silero_test::fresh_directory("cache_missing") / "silero_vad_16k.safetensors";
    silero_test::write_generated_weights(file, {"conv2.bias"});
    const auto weights = load_silero_weights_cached(file);
    auto context = silero_test::cpu_context();
    const std::string message =
        error_of([&] { SileroRuntime(weights, context, engine::assets::TensorStorageType::native); });
    // The check fixes just the tensor's name within the message, so the wording around it may
    // change.
    EXPECT_NE(message.find("conv2.bias"), std::string::npos) << message;
}

// There are two levels to be empty: no weights object at all, and a default-constructed one whose
// source is null. Each has its own message.
TEST(SileroRuntimeWeightsTest, MissingWeightsOrSource) {
    auto context = silero_test::cpu_context();
    EXPECT_EQ(error_of([&] { SileroRuntime(nullptr, context, engine::assets::TensorStorageType::native); }),
              "Silero VAD runtime requires weights");
    EXPECT_EQ(error_of([&] {
                  SileroRuntime(std::make_shared<const SileroWeights>(), context, engine::assets::TensorStorageType::native);
              }),
              "Silero VAD weights require a tensor source");
}

// Every runtime uploads from the one shared source and releases its storage afterwards, while
// others may be reading it on their own threads.
TEST(SileroRuntimeWeightsTest, RuntimesBuiltOnSeveralThreadsShareOneSource) {
    const fs::path file = silero_test::fresh_directory("threads") / "silero_vad_16k.safetensors";
    silero_test::write_generated_weights(file);
    const auto weights = load_silero_weights_cached(file);
    std::vector<float> chunk(512);
    // A fixed repeating ramp from -0.5 to about 0.47 gives every runtime the same input.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 37) / 37.0f - 0.5f;

    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    // The slots exist before the threads start, so each thread writes its own elements without a
    // lock: thread 2 in round 1 writes index 2 * 3 + 1 = 7.
    std::vector<float> scores(kThreads * kRounds, -1.0f);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable changes while the threads run, so t is captured by value. The rest is
        // captured by reference and outlives the threads because they are joined below.
        threads.emplace_back([&, t] {
            // An exception leaving a thread's function would end the process, so its text is kept
            // and checked on the main thread after the join.
            try {
                for (int round = 0; round < kRounds; ++round) {
                    auto context = silero_test::cpu_context();
                    SileroRuntime runtime(weights, context, engine::assets::TensorStorageType::native);
                    scores[t * kRounds + round] = runtime.infer_chunk(chunk, 1, 16000)[0];
                }
            } catch (const std::exception& error) {
                errors[t] = error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");
    // Equal weights and an equal chunk in a fresh runtime must give exactly equal scores, so a
    // disturbed upload would show as a difference.
    for (const float score : scores) EXPECT_EQ(score, scores[0]);
}

}  // namespace
