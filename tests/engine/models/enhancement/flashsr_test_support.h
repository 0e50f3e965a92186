#pragma once

// Shared by the FlashSR tests: the generated checkpoint at the real shapes, loaded per test, the
// seeded inputs and the switch between the two realisations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/models/enhancement/flashsr_model.h"
#include "tests/support/model_writers/flashsr_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "tests/support/temp_directory.h"

namespace flashsr_test {

inline float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

inline float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (const float v : samples) p = std::max(p, std::fabs(v));
    return p;
}

inline std::vector<float> input_samples(std::int64_t count, std::uint64_t seed = 7) {
    return model_writers::SeededValues(seed).uniform(count, 0.5f);
}

// Sets VOCALITH_FLASHSR_DSP for one scope (unset when the value is absent) and restores it.
class ScopedDspSwitch {
public:
    explicit ScopedDspSwitch(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("VOCALITH_FLASHSR_DSP")) previous_ = old;
        if (value) {
            ::setenv("VOCALITH_FLASHSR_DSP", value->c_str(), 1);
        } else {
            ::unsetenv("VOCALITH_FLASHSR_DSP");
        }
    }
    ~ScopedDspSwitch() {
        if (previous_) {
            ::setenv("VOCALITH_FLASHSR_DSP", previous_->c_str(), 1);
        } else {
            ::unsetenv("VOCALITH_FLASHSR_DSP");
        }
    }

private:
    std::optional<std::string> previous_;
};

class FlashSrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new test_support::TempDirectory("flashsr");
        model_writers::write_flashsr_weights(directory_->path() / "flashsr.safetensors");
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }

    static engine::audio::FlashSrModel write_and_load(const model_writers::FlashSrWriterOptions& options,
                                                      const std::string& name) {
        const std::filesystem::path dir = directory_->path() / name;
        std::filesystem::create_directories(dir);
        model_writers::write_flashsr_weights(dir / "flashsr.safetensors", options);
        return engine::audio::FlashSrModel::load_from_directory(dir);
    }
    static engine::audio::FlashSrModel load(int threads = 1) {
        engine::core::BackendConfig config;
        config.threads = threads;
        return engine::audio::FlashSrModel::load_from_directory(directory_->path(), config);
    }

    static inline test_support::TempDirectory* directory_ = nullptr;
};

// One realisation's answer through the model: the host one (the default) or the graph.
inline engine::audio::MonoAudio run_realisation(const engine::audio::FlashSrModel& model, const std::vector<float>& x,
                                                bool host) {
    const ScopedDspSwitch realisation(host ? std::nullopt : std::optional<std::string>("0"));
    return model.super_resolve_mono_16k(x);
}

// Both realisations' answers for N input samples: 3 N samples at a peak of 0.999, within 1e-4
// of each other.
inline void expect_outputs_agree(const engine::audio::MonoAudio& host, const engine::audio::MonoAudio& graph,
                                 std::int64_t n) {
    SCOPED_TRACE(n);
    for (const engine::audio::MonoAudio* audio : {&host, &graph}) {
        EXPECT_EQ(audio->sample_rate, 48000);
        EXPECT_EQ(audio->samples.size(), static_cast<std::size_t>(3 * n));
        EXPECT_NEAR(peak(audio->samples), 0.999f, 1e-6f);
    }
    EXPECT_LT(max_difference(host.samples, graph.samples), 1e-4f);
}

// Both realisations through the model on N seeded samples.
inline void expect_realisations_agree(const engine::audio::FlashSrModel& model, std::int64_t n) {
    const std::vector<float> x = input_samples(n);
    expect_outputs_agree(run_realisation(model, x, true), run_realisation(model, x, false), n);
}

}  // namespace flashsr_test
