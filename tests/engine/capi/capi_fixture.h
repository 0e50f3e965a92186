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

struct FreeOptions {
    void operator()(vocalith_options* p) const { vocalith_options_free(p); }
};
struct FreeRegistry {
    void operator()(vocalith_registry* p) const { vocalith_registry_free(p); }
};
struct FreeModel {
    void operator()(vocalith_model* p) const { vocalith_model_free(p); }
};
struct FreeSession {
    void operator()(vocalith_session* p) const { vocalith_session_free(p); }
};
struct FreeRequest {
    void operator()(vocalith_request* p) const { vocalith_request_free(p); }
};
struct FreeResult {
    void operator()(vocalith_result* p) const { vocalith_result_free(p); }
};
struct FreeEvent {
    void operator()(vocalith_event* p) const { vocalith_event_free(p); }
};

using OptionsPtr = std::unique_ptr<vocalith_options, FreeOptions>;
using RegistryPtr = std::unique_ptr<vocalith_registry, FreeRegistry>;
using ModelPtr = std::unique_ptr<vocalith_model, FreeModel>;
using SessionPtr = std::unique_ptr<vocalith_session, FreeSession>;
using RequestPtr = std::unique_ptr<vocalith_request, FreeRequest>;
using ResultPtr = std::unique_ptr<vocalith_result, FreeResult>;
using EventPtr = std::unique_ptr<vocalith_event, FreeEvent>;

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
