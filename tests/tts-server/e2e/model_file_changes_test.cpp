// The shipped speech server on a copy of the generated Chatterbox package, whose session reads the
// model file again after the load: it builds its networks at the first synthesis, and builds its
// T3 again when a request asks for another language and then English again. Whatever happens to
// the file after the load, those reads get the bytes that were hashed at the load, or the request
// is refused with 409 model_changed; a change of the file's metadata alone changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/capi/vocalith.h"
#include "tests/support/file_changes.h"
#include "tests/tts-server/support/speech_server_fixture.h"
#include "tests/tts-server/support/wav_bytes.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPackage = QUILLMARSH_CHATTERBOX_PACKAGE_DIR;
constexpr const char* kGguf = "chatterbox-q8_0.gguf";
constexpr const char* kSideFiles[] = {"tokenizer.json", "grapheme_mtl_merged_expanded_v1.json", "Cangjie5_TC.json",
                                      "conds.pt"};

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ModelFileChangesTest : public SpeechServerTest {
protected:
    void SetUp() override {
        patience_ = std::chrono::minutes(10);
        SpeechServerTest::SetUp();
        if (HasFatalFailure()) return;
        // Half a second of a spoken sentence at 16 kHz, as the package's own server test uses.
        const std::string sentence =
            file_bytes(fs::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox" / "reference_voice_16k_mono.wav");
        ASSERT_EQ(sentence.substr(36, 4), "data");
        const Bytes samples(sentence.begin() + 44, sentence.begin() + 44 + 16000);
        const Bytes wav = riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", samples)});
        reference_ = root() + "/reference.wav";
        std::ofstream(reference_, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    std::string program() const override { return QUILLMARSH_TTS; }

    // A model directory of its own inside the root: the model file copied (the test changes it),
    // the side files linked where the file system allows it.
    fs::path place_package(const std::string& name) const {
        const fs::path directory = fs::path(root()) / name;
        fs::create_directories(directory);
        for (const char* side : kSideFiles) {
            std::error_code linked;
            fs::create_hard_link(kPackage / side, directory / side, linked);
            if (linked) fs::copy_file(kPackage / side, directory / side);
        }
        fs::copy_file(kPackage / kGguf, directory / kGguf);
        return directory / kGguf;
    }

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
        const fs::path model = place_package(case_folder);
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
            EXPECT_TRUE(fs::exists(again) && file_bytes(again) == file_bytes(first)) << "the same model speaks the same";
        }
        fs::remove_all(fs::path(root()) / case_folder);
    }
}

}  // namespace
}  // namespace tts_server_testing
