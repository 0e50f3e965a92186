// The shipped speech server on a copy of the generated Chatterbox package, whose session reads the
// model file again after the load: it builds its networks at the first synthesis, and builds its
// T3 again when a request asks for another language and then English again. Whatever happens to
// the file after the load, those reads get the bytes that were hashed at the load, or the request
// is refused with 409 model_changed; a change of the file's metadata alone changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/capi/vocalith.h"
#include "tests/support/file_changes.h"
#include "tests/tts-server/support/chatterbox_package.h"
#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPackage = QUILLMARSH_CHATTERBOX_PACKAGE_DIR;

class ModelFileChangesTest : public SpeechServerTest {
protected:
    void SetUp() override {
        patience_ = std::chrono::minutes(10);
        SpeechServerTest::SetUp();
        if (HasFatalFailure()) return;
        reference_ = root() + "/reference.wav";
        ASSERT_TRUE(write_chatterbox_reference(reference_));
    }
    std::string program() const override { return QUILLMARSH_TTS; }

    Reply speak(const std::string& language, const std::string& out) const {
        return post("/synthesize", R"({"text":"Hello.","language":")" + language + R"(","out":")" + out +
                                       R"(","reference":{"path":")" + reference_ +
                                       R"("},"options":{"seed":7,"max_tokens":2}})");
    }

    std::string reference_;
};

TEST_F(ModelFileChangesTest, AfterTheLoadOnlyTheModelFilesBytesCount) {
    int index = 0;
    for (const test_support::FileChange& change : test_support::k_file_changes) {
        SCOPED_TRACE(change.name);
        const std::string case_folder = "case" + std::to_string(index++);
        const fs::path model = place_chatterbox_package(kPackage, root(), case_folder, true);
        if (change.prepare != nullptr) change.prepare(model);
        const Reply loaded = load("chatterbox", model.string());
        ASSERT_EQ(loaded.status, 200) << loaded.body;
        const std::string first = root() + "/" + case_folder + "-first.wav";
        const Reply spoken = speak("en", first);
        ASSERT_EQ(spoken.status, 200) << spoken.body;

        test_support::wait_past_change_time(model);
        change.apply(model);

        // German drops the English T3 (this package cannot speak German); English then builds it
        // again from the model file.
        const std::string german = root() + "/" + case_folder + "-german.wav";
        EXPECT_NE(speak("de", german).status, 200);
        const std::string again = root() + "/" + case_folder + "-again.wav";
        const Reply answer = speak("en", again);
        if (change.changes_bytes) {
            EXPECT_EQ(answer.status, 409) << answer.body;
            EXPECT_EQ(answer.body, R"({"error":"model_changed","detail":")" VOCALITH_MODEL_FILE_CHANGED R"("})");
            EXPECT_FALSE(fs::exists(again)) << "no speech from other bytes than those loaded";
        } else {
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_TRUE(fs::exists(again) && read_file(again) == read_file(first)) << "the same model speaks the same";
        }
        fs::remove_all(fs::path(root()) / case_folder);
    }
}

}  // namespace
}  // namespace tts_server_testing
