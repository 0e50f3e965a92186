// What a caller asks of a session that the model refuses (an option it does not know, a value an
// option cannot take, a task the model lacks) is the caller's to change: the C interface answers it
// with the invalid-argument status and the refusal's message, as for any other request mistake.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capi_fixture.h"
#include "engine/capi/vocalith.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

using capi_test::ModelPtr;
using capi_test::OptionsPtr;
using capi_test::RegistryPtr;

TEST(SessionRefusalStatus, Qwen3TtsMistakesAreInvalidArguments) {
    const test_support::TempDirectory directory("session_refusal_status");
    model_writers::Qwen3TTSTinyModel tiny;
    tiny.tts_model_type = "voice_design";
    model_writers::write_qwen3_tts_model(directory.path(), tiny);

    vocalith_registry* registry_handle = nullptr;
    ASSERT_EQ(vocalith_registry_create(nullptr, &registry_handle), VOCALITH_OK) << vocalith_last_error();
    const RegistryPtr registry(registry_handle);
    vocalith_model* model_handle = nullptr;
    ASSERT_EQ(vocalith_model_load(registry.get(), directory.path().c_str(), nullptr, nullptr, &model_handle),
              VOCALITH_OK)
        << vocalith_last_error();
    const ModelPtr model(model_handle);

    const struct {
        const char* task;
        std::vector<std::pair<const char*, const char*>> options;
        std::string message;
    } cases[] = {
        {"tts", {{"qwen3_tts.speed", "1"}}, "unknown Qwen3 TTS session option: qwen3_tts.speed"},
        {"tts",
         {{"qwen3_tts.talker_weight_type", "q4_0"}},
         "Qwen3 TTS talker_weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {"clon", {}, "Qwen3 voice design model supports TTS and voice design"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const OptionsPtr options(vocalith_options_create());
        for (const auto& [key, value] : c.options) {
            ASSERT_EQ(vocalith_options_set(options.get(), key, value), VOCALITH_OK);
        }
        vocalith_session* session = nullptr;
        EXPECT_EQ(vocalith_session_create(model.get(), c.task, "offline", nullptr, options.get(), &session),
                  VOCALITH_INVALID_ARGUMENT);
        EXPECT_EQ(std::string(vocalith_last_error()), c.message);
        EXPECT_EQ(session, nullptr);
    }
}

}  // namespace
