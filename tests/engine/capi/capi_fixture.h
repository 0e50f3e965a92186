#pragma once

// What the C interface tests share: owning wrappers of the handles, a per-test directory for
// scripted model files, and a registry that offers the scripted family.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "capi_test_loader/scripted_loader.h"
#include "engine/capi/vocalith.h"

namespace capi_test {

// Releases a handle with the interface's own free function.
template <auto free_handle>
struct Free {
    template <typename Handle>
    void operator()(Handle* handle) const {
        free_handle(handle);
    }
};

using OptionsPtr = std::unique_ptr<vocalith_options, Free<vocalith_options_free>>;
using RegistryPtr = std::unique_ptr<vocalith_registry, Free<vocalith_registry_free>>;
using ModelPtr = std::unique_ptr<vocalith_model, Free<vocalith_model_free>>;
using SessionPtr = std::unique_ptr<vocalith_session, Free<vocalith_session_free>>;
using RequestPtr = std::unique_ptr<vocalith_request, Free<vocalith_request_free>>;
using ResultPtr = std::unique_ptr<vocalith_result, Free<vocalith_result_free>>;
using EventPtr = std::unique_ptr<vocalith_event, Free<vocalith_event_free>>;

inline std::string last_error() {
    return vocalith_last_error();
}

// The metadata of the result's artifact with this id; empty when the result has none.
inline std::map<std::string, std::string> artifact_meta(const vocalith_result* result, const std::string& id) {
    std::map<std::string, std::string> meta;
    for (std::size_t i = 0; i < vocalith_result_artifact_count(result); ++i) {
        const char* artifact_id = nullptr;
        EXPECT_EQ(vocalith_result_artifact(result, i, nullptr, &artifact_id, nullptr, nullptr), VOCALITH_OK);
        if (id != artifact_id) continue;
        for (std::size_t j = 0; j < vocalith_result_artifact_meta_count(result, i); ++j) {
            const char* key = nullptr;
            const char* value = nullptr;
            EXPECT_EQ(vocalith_result_artifact_meta(result, i, j, &key, &value), VOCALITH_OK);
            meta[key] = value;
        }
    }
    return meta;
}

// A registry offering the scripted family, and a fresh directory for model files, per test.
class CapiTest : public ::testing::Test {
protected:
    CapiTest()
        : loaders_({capi_testing::make_scripted_loader()}),
          directory_(std::filesystem::temp_directory_path() /
                     ("capi_test_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(directory_);
        vocalith_registry* registry = nullptr;
        EXPECT_EQ(vocalith_registry_create(nullptr, &registry), VOCALITH_OK) << last_error();
        registry_.reset(registry);
    }
    ~CapiTest() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path model_file(const std::string& json_text, const std::string& name = "model.json") {
        return capi_testing::write_model_file(directory_, name, json_text);
    }

    // Loads a scripted model file with the family hint; fails the test on any error.
    ModelPtr load(const std::string& json_text) {
        const std::string path = model_file(json_text).string();
        vocalith_load_settings settings{capi_testing::k_scripted_family, nullptr, nullptr, nullptr};
        vocalith_model* model = nullptr;
        EXPECT_EQ(vocalith_model_load(registry_.get(), path.c_str(), &settings, nullptr, &model), VOCALITH_OK)
            << last_error();
        return ModelPtr(model);
    }

    SessionPtr session(vocalith_model* model, const char* task = "tts", const char* mode = "offline",
                       const vocalith_session_settings* settings = nullptr, const vocalith_options* options = nullptr) {
        vocalith_session* session = nullptr;
        EXPECT_EQ(vocalith_session_create(model, task, mode, settings, options, &session), VOCALITH_OK) << last_error();
        return SessionPtr(session);
    }

    ResultPtr run(vocalith_session* session, const vocalith_request* request) {
        vocalith_result* result = nullptr;
        EXPECT_EQ(vocalith_session_run(session, request, &result), VOCALITH_OK) << last_error();
        return ResultPtr(result);
    }

    capi_testing::ScopedAdditionalLoaders loaders_;
    std::filesystem::path directory_;
    RegistryPtr registry_;
};

}  // namespace capi_test
