#pragma once

// The shipped speech server over a fresh root that holds a copy of the generated demo model (a
// voice-design Qwen3-TTS model with random weights, written once per build tree). A copy, not a
// link: a link would resolve outside the root. Requests pin the seed and cap the frames, so a
// run is short and repeatable even on a loaded two-core machine.

#include <string>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {

inline constexpr int k_demo_sample_rate = 24000;
inline constexpr const char* k_demo_family = "qwen3_tts";

class DemoModelServerTest : public SpeechServerTest {
protected:
    void SetUp() override;
    std::string program() const override { return QUILLMARSH_TTS; }

    // POST /load of the copy with its true digest.
    Reply load_demo() const { return load(k_demo_family, model_); }
    // POST /synthesize in English with seed 7 and at most max_tokens frames.
    Reply synthesize(const std::string& text, const std::string& out, int max_tokens) const;
    // The JSON body of that request.
    static std::string synthesis_body(const std::string& text, const std::string& out, int max_tokens);

    std::string model_;
};

}  // namespace tts_server_testing
