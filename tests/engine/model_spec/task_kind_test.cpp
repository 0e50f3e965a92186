/*
 * Checks the runtime's task table and run modes against a literal copy of the table, in both
 * directions between kinds, tokens and spec names. A token such as "clon" names a kind at runtime,
 * while a spec name such as "clone" is what a model spec writes, and several spec names may share
 * one token. Parsing throws on unknown text, whereas the lookups by spec name and by kind report a
 * miss in their result.
 */
#include "engine/model_spec/task_kind.h"

#include "tests/engine/io/error_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using engine::runtime::RunMode;
using engine::runtime::VoiceTaskKind;
namespace rt = engine::runtime;
using io_test::error_of;

// A row's position in documented_rows stands for the numeric value of its kind, so the order of
// the rows matters.
struct TaskRow {
    const char* token;
    std::vector<std::string> spec_names;
};

// The task table as the product documents it, in kind order.
const std::vector<TaskRow> documented_rows = {
    {"vad", {"vad"}},
    {"asr", {"asr"}},
    {"diar", {"diar"}},
    {"sep", {"sep"}},
    {"gen", {"music", "sfx", "edit", "audio_generation"}},
    {"tts", {"tts"}},
    {"clon", {"clone"}},
    {"vc", {"vc"}},
    {"s2s", {"s2s"}},
    {"align", {"align"}},
    {"vdes", {"design"}},
    {"spk", {"speaker"}},
    {"svc", {"svc"}},
    {"midi", {"midi"}},
    {"turn", {"turn"}},
    {"wake", {"wake_word"}},
    {"cls", {"classify"}},
};

TEST(TaskVocabulary, HoldsEveryKindInOrderWithItsNames) {
    std::size_t count = 0;
    const rt::TaskVocabularyEntry* rows = rt::task_vocabulary(count);
    // Must stop the test on a mismatch, because the loop indexes documented_rows up to count.
    ASSERT_EQ(count, documented_rows.size());
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(documented_rows[i].token);
        // Row index and enum value must agree: gen is the fifth row, so its kind has to be 4.
        EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i);
        EXPECT_STREQ(rows[i].token, documented_rows[i].token);
        std::vector<std::string> names(rows[i].spec_names, rows[i].spec_names + rows[i].spec_name_count);
        EXPECT_EQ(names, documented_rows[i].spec_names);
        EXPECT_STREQ(rt::to_string(rows[i].kind), rows[i].token);
        EXPECT_EQ(rt::parse_voice_task_kind(rows[i].token), rows[i].kind);
        for (const auto& name : names) {
            // Several names can lead back to one token, as music, sfx, edit and audio_generation
            // do to gen.
            EXPECT_EQ(rt::task_token_for_spec_name(name), rows[i].token);
            EXPECT_TRUE(rt::is_spec_task_name(name));
        }
    }
}

TEST(TaskVocabulary, RefusesAnythingButAnExactToken) {
    const std::string expected = " (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, midi, "
                                 "turn, wake, or cls)";
    // "clone" is a spec name whose token is "clon". The others show that case is not folded and
    // spaces are not trimmed. The input is echoed as given, so an empty one leaves two spaces
    // before "(expected".
    for (const std::string token : {"clone", "TTS", "", " tts", "tts "}) {
        EXPECT_EQ(error_of([&] { rt::parse_voice_task_kind(token); }), "unsupported task: " + token + expected);
    }
}

TEST(TaskVocabulary, SpecNamesAreNotTokens) {
    EXPECT_EQ(rt::task_token_for_spec_name("clone"), "clon");
    EXPECT_FALSE(rt::is_spec_task_name("wake"));
    EXPECT_FALSE(rt::is_spec_task_name("clon"));
    EXPECT_FALSE(rt::is_spec_task_name("Tts"));
    EXPECT_FALSE(rt::is_spec_task_name(""));
    for (const char* name : {"wake", "gen", "", "MUSIC"}) {
        const std::string_view token = rt::task_token_for_spec_name(name);
        EXPECT_TRUE(token.empty()) << name;
        // A miss is a view with a null data pointer, not a view of an empty literal.
        EXPECT_EQ(token.data(), nullptr) << name;
    }
}

TEST(TaskVocabulary, UnknownKindNamesUnknown) {
    // The 17 rows take the values 0 to 16, so 17 is the first one past the end, and -1 tests the
    // lower side.
    EXPECT_STREQ(rt::to_string(static_cast<VoiceTaskKind>(17)), "unknown");
    EXPECT_STREQ(rt::to_string(static_cast<VoiceTaskKind>(-1)), "unknown");
}

TEST(RunModes, ParseAndNameExactly) {
    EXPECT_EQ(rt::parse_run_mode("offline"), RunMode::offline);
    EXPECT_EQ(rt::parse_run_mode("streaming"), RunMode::streaming);
    EXPECT_STREQ(rt::to_string(RunMode::offline), "offline");
    EXPECT_STREQ(rt::to_string(RunMode::streaming), "streaming");
    EXPECT_STREQ(rt::to_string(static_cast<RunMode>(2)), "unknown");
    for (const std::string text : {"Offline", "", "stream", "offline "}) {
        EXPECT_EQ(error_of([&] { rt::parse_run_mode(text); }), "unsupported run mode: " + text);
    }
}

}  // namespace
