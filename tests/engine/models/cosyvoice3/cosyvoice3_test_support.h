#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/debug/logging.h"
#include "engine/io/json.h"
#include "tests/support/model_writers/cosyvoice3_package_writer.h"
#include "tests/support/temp_directory.h"

namespace engine::models::cosyvoice3::testing {

// A directory of this process and test, removed with everything in it.
struct TempDirectory : test_support::TempDirectory {
    TempDirectory() : test_support::TempDirectory("cosyvoice3") {}
};

// Sets VOCALITH_RKNN_APERTURE_MIB (or unsets it) for one scope and restores what was there.
class ScopedApertureBudget {
public:
    explicit ScopedApertureBudget(const std::optional<std::string>& value) {
        if (const char* old = std::getenv(kName)) previous_ = old;
        set(value);
    }
    ~ScopedApertureBudget() { set(previous_); }
    ScopedApertureBudget(const ScopedApertureBudget&) = delete;
    ScopedApertureBudget& operator=(const ScopedApertureBudget&) = delete;

private:
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(kName, value->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    static constexpr const char* kName = "VOCALITH_RKNN_APERTURE_MIB";
    std::optional<std::string> previous_;
};

// The tensors loading the assets reads, and one tensor of each component it only opens: a
// package of a few million values instead of half a billion.
inline std::vector<model_writers::SyntheticComponent> asset_check_components(
    const model_writers::CosyVoice3PackageOptions& options) {
    static const std::set<std::string> read{
        "llm.model.model.embed_tokens.weight",
        "speech_embedding.weight",
        "llm_decoder.weight",
        "llm.model.model.layers.0.self_attn.q_proj.weight",
        "llm.model.model.layers.0.self_attn.k_proj.weight",
        "llm.model.model.layers.0.self_attn.v_proj.weight",
        "input_embedding.weight",
        "spk_embed_affine_layer.weight",
        "decoder.rand_noise",
        "decoder.estimator.input_embed.proj.weight",
        "decoder.estimator.proj_out.weight",
        "conv_pre.parametrizations.weight.original1",
        "conv_post.parametrizations.weight.original1",
    };
    std::vector<model_writers::SyntheticComponent> components = model_writers::cosyvoice3_package_inventory(options);
    for (model_writers::SyntheticComponent& component : components) {
        std::vector<model_writers::SyntheticTensor> kept;
        for (const model_writers::SyntheticTensor& tensor : component.tensors) {
            if (read.contains(tensor.name)) kept.push_back(tensor);
        }
        if (kept.empty()) kept.push_back(component.tensors.front());
        component.tensors = std::move(kept);
    }
    return components;
}

// The tensor of that name in the components, for a test to change before writing.
inline model_writers::SyntheticTensor& find_tensor(std::vector<model_writers::SyntheticComponent>& components,
                                                   const std::string& name) {
    for (model_writers::SyntheticComponent& component : components) {
        for (model_writers::SyntheticTensor& tensor : component.tensors) {
            if (tensor.name == name) return tensor;
        }
    }
    throw std::runtime_error("no synthetic tensor " + name);
}

inline void remove_tensor(std::vector<model_writers::SyntheticComponent>& components, const std::string& name) {
    for (model_writers::SyntheticComponent& component : components) {
        std::erase_if(component.tensors, [&](const model_writers::SyntheticTensor& t) { return t.name == name; });
    }
}

// The message of the runtime error the call throws, or "no error".
inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Counts the "cosyvoice3.frontend.reference_ms" timing lines (one per reference the front end
// computes) while it lives.
class ReferenceTimingLines {
public:
    ReferenceTimingLines() { debug::set_log_callback(&ReferenceTimingLines::on_line, this); }
    ~ReferenceTimingLines() { debug::set_log_callback(nullptr, nullptr); }
    ReferenceTimingLines(const ReferenceTimingLines&) = delete;
    ReferenceTimingLines& operator=(const ReferenceTimingLines&) = delete;
    int count = 0;

private:
    static void on_line(debug::LogLevel, const char* text, void* user) {
        if (std::string(text).find("] cosyvoice3.frontend.reference_ms ") != std::string::npos) {
            ++static_cast<ReferenceTimingLines*>(user)->count;
        }
    }
};

// A JSON fixture of tests/fixtures/cosyvoice3/ by its file name.
inline io::json::Value fixture_json(const std::string& file) {
    return io::json::parse_file(std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "cosyvoice3" / file);
}

// The numbers of a fixture's JSON array.
inline std::vector<std::int32_t> json_ids(const io::json::Value& array) {
    std::vector<std::int32_t> out;
    for (const io::json::Value& value : array.as_array()) out.push_back(static_cast<std::int32_t>(value.as_i64()));
    return out;
}

inline std::vector<float> json_floats(const io::json::Value& array) {
    std::vector<float> out;
    for (const io::json::Value& value : array.as_array()) out.push_back(value.as_f32());
    return out;
}

}  // namespace engine::models::cosyvoice3::testing
