/*
 * Puts a private copy of the demo model into the server's root before each test and builds the
 * JSON requests that tests post against it.
 */
#include "tests/tts-server/support/demo_model_fixture.h"

#include <filesystem>

namespace tts_server_testing {

void DemoModelServerTest::SetUp() {
    // Real syntheses queue behind one another under the engine lock.
    patience_ = std::chrono::minutes(10);
    SpeechServerTest::SetUp();
    // A fatal assertion in the base set-up returns from that function alone, so it has to be
    // checked here before the root is used.
    if (HasFatalFailure()) return;
    model_ = root() + "/quillmarsh-demo.gguf";
    std::error_code error;
    std::filesystem::copy_file(QUILLMARSH_DEMO_MODEL, model_, error);
    ASSERT_FALSE(error) << QUILLMARSH_DEMO_MODEL << ": " << error.message();
}

std::string DemoModelServerTest::synthesis_body(const std::string& text, const std::string& out, int max_tokens) {
    // Text and path are pasted in unescaped, so callers pass strings already valid inside JSON
    // quotes.
    return R"({"text":")" + text + R"(","language":"English","out":")" + out +
           R"(","options":{"seed":7,"max_tokens":)" + std::to_string(max_tokens) + "}}";
}

Reply DemoModelServerTest::synthesize(const std::string& text, const std::string& out, int max_tokens) const {
    return post("/synthesize", synthesis_body(text, out, max_tokens));
}

}  // namespace tts_server_testing
