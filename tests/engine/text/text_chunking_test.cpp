/*
 * Pins down how text is cut into chunks under a budget in the default, Japanese, endline and
 * tag-aware modes, and how the size and mode are read from string options. Most tests feed a short
 * text and a small budget to split_text_chunks and compare the exact list of chunks, so a change
 * in where a cut falls or which blanks are dropped shows up at once. Failures are checked through
 * error_of, which yields the message to compare. The modes are not independent: endline chunking
 * hands a piece that is too long to the Japanese mode.
 */
#include "engine/text/text_chunking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/io/error_message.h"

namespace {

using engine::text::parse_text_chunk_mode_override;
using engine::text::parse_text_chunk_size_override;
using engine::text::split_text_chunks;
using engine::text::TextChunkMode;
using engine::text::utf8_codepoint_count;
using io_test::error_of;
using Chunks = std::vector<std::string>;
using Options = std::unordered_map<std::string, std::string>;

struct ChunkCase {
    // Labels a failure. In WordBudgetWindows it also selects the mode, so a name there that begins
    // with "unknown" has an effect.
    const char* name;
    std::string text;
    // Counted in code points, not bytes: four kana letters take twelve bytes and still fit a
    // budget of 4.
    int64_t budget;
    Chunks chunks;
};

// Ten CJK letters: 日本語の文章を分ける処理 without its last letter.
const std::string ten_cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x82\x92"
                            "\xe5\x88\x86\xe3\x81\x91\xe3\x82\x8b";
// One three-byte letter each, so the length of an expected chunk in code points is the number of
// names joined.
const std::string kana_a = "\xe3\x81\x82", kana_i = "\xe3\x81\x84", kana_u = "\xe3\x81\x86";
const std::string kana_ka = "\xe3\x81\x8b", kana_ki = "\xe3\x81\x8d", kana_ku = "\xe3\x81\x8f";
const std::string kana_ke = "\xe3\x81\x91", kana_ko = "\xe3\x81\x93";
const std::string full_stop = "\xe3\x80\x82", ideographic_comma = "\xe3\x80\x81";

TEST(TextChunkMode, Names) {
    // Found through the namespace of its TextChunkMode argument, which is why it has no
    // using-declaration above.
    EXPECT_EQ(text_chunk_mode_name(TextChunkMode::default_mode), "default");
    EXPECT_EQ(text_chunk_mode_name(TextChunkMode::tag_aware), "tag_aware");
    EXPECT_EQ(text_chunk_mode_name(TextChunkMode::japanese), "japanese");
    EXPECT_EQ(text_chunk_mode_name(TextChunkMode::endline), "endline");
    // A cast can produce a value that no enumerator has; one on either side of the named modes
    // must give a name too.
    EXPECT_EQ(text_chunk_mode_name(static_cast<TextChunkMode>(4)), "unknown");
    EXPECT_EQ(text_chunk_mode_name(static_cast<TextChunkMode>(-1)), "unknown");
}

TEST(TextChunking, EmptyTextsAndBadBudgets) {
    // 9 lies outside the named modes, and the checks for blank text and for the budget must treat
    // it like the others.
    for (const int mode : {0, 1, 2, 3, 9}) {
        EXPECT_TRUE(split_text_chunks("", 5, static_cast<TextChunkMode>(mode)).empty()) << mode;
        EXPECT_TRUE(split_text_chunks(" \t\r\n\v\f ", 5, static_cast<TextChunkMode>(mode)).empty()) << mode;
        // The budget is checked before the text is looked at.
        EXPECT_EQ(error_of([&] { split_text_chunks("\xff", 0, static_cast<TextChunkMode>(mode)); }),
                  "text chunk budget must be positive")
            << mode;
        EXPECT_EQ(error_of([&] { split_text_chunks("a", -3, static_cast<TextChunkMode>(mode)); }),
                  "text chunk budget must be positive");
    }
    // Blanks around the text are trimmed even when it fits the budget and nothing is cut.
    EXPECT_THAT(split_text_chunks("  short text \n", 100), testing::ElementsAre("short text"));
}

// Each message starts with the kind of text being read and then tells three faults apart: a
// sequence that runs past the end, a byte that cannot lead a sequence, and a lead byte followed by
// something other than a continuation byte. In the last case 0xc3 is followed by the closing
// parenthesis, and the message names the leading tag because the tag is checked separately from
// the body.
TEST(TextChunking, MalformedUtf8NamesTheMode) {
    struct Case {
        std::string text;
        TextChunkMode mode;
        std::string message;
    };
    const Case cases[] = {
        {"abc \xc3", TextChunkMode::default_mode, "text chunk contains truncated UTF-8"},
        {"a\x80", TextChunkMode::default_mode, "text chunk contains invalid UTF-8"},
        {"a\xf8\x80\x80\x80", TextChunkMode::default_mode, "text chunk contains invalid UTF-8"},
        {"a\xc3\x41", TextChunkMode::default_mode, "text chunk contains invalid UTF-8 continuation byte"},
        {"\xe3\x81", TextChunkMode::japanese, "Japanese text chunk contains truncated UTF-8"},
        {"Hi.\n\x80", TextChunkMode::endline, "endline text chunk contains invalid UTF-8"},
        {"word \xc3", TextChunkMode::tag_aware, "tag-aware text chunk contains truncated UTF-8"},
        {"(\xc3) body", TextChunkMode::tag_aware,
         "tag-aware leading text chunk tag contains invalid UTF-8 continuation byte"},
    };
    for (const Case& c : cases) {
        // The budget of 100 is larger than any of these texts, so bytes are checked even where no
        // cut is needed.
        EXPECT_EQ(error_of([&] { split_text_chunks(c.text, 100, c.mode); }), c.message) << c.text;
    }
}

TEST(TextChunking, CodepointCount) {
    EXPECT_EQ(utf8_codepoint_count("", "x"), 0u);
    // Sequences of one, two, three and four bytes: ten bytes, four code points.
    EXPECT_EQ(utf8_codepoint_count("a\xc3\xa9\xe3\x81\x82\xf0\x9f\x98\x80", "x"), 4u);
    // Only lead and continuation bytes are checked: overlong forms and surrogates count.
    EXPECT_EQ(utf8_codepoint_count("\xc0\xae\xed\xa0\x80", "x"), 2u);
    // The second argument is used only as the start of the error message.
    EXPECT_EQ(error_of([] { utf8_codepoint_count("ab\xe3\x81", "piece"); }), "piece contains truncated UTF-8");
}

TEST(DefaultChunking, WordBudgetWindows) {
    // The first text has 12 code points against a budget of 8, so it is cut at the blank, which is
    // dropped. Ten CJK letters against 4 need three pieces; substr counts bytes, so offsets 9 and
    // 18 are cuts after the third and sixth letter. The budget is not a hard limit: a long Latin
    // word stays whole, and the second piece of the mixed text has 9 code points against 6. In "aa
    // bb. cc, dddd" the window could reach the comma at exactly 10, yet the sentence end is
    // preferred.
    const std::vector<ChunkCase> cases = {
        {"second word overflows", "Hello world.", 8, {"Hello", "world."}},
        {"long word without CJK stays whole", "abcdefghijkl xy", 5, {"abcdefghijkl", "xy"}},
        {"ten CJK letters near thirds",
         ten_cjk,
         4,
         {ten_cjk.substr(0, 9), ten_cjk.substr(9, 9), ten_cjk.substr(18)}},
        // L = 11, two pieces, target 5: candidates 2 and 9; 5 - 2 < 9 - 5 takes the lower one.
        {"nearest cut between CJK letters",
         ten_cjk.substr(0, 9) + "aaaaa" + ten_cjk.substr(0, 9),
         6,
         {ten_cjk.substr(0, 6), ten_cjk.substr(6, 3) + "aaaaa" + ten_cjk.substr(0, 9)}},
        {"cut after the sentence end rather than the later clause", "aa bb. cc, dddd", 10, {"aa bb.", "cc, dddd"}},
        {"cut after the last clause break", "aa bb, cc dd eeee", 10, {"aa bb,", "cc dd eeee"}},
        {"the first segment is never cut off alone", "aa. bb cc dddd", 8, {"aa. bb", "cc dddd"}},
        {"CJK punctuation is a segment of its own",
         kana_a + kana_i + full_stop + kana_u + kana_ka + kana_ki + kana_ku,
         4,
         {kana_a + kana_i + full_stop, kana_u + kana_ka + kana_ki + kana_ku}},
        {"unknown mode numbers run the default mode", "Hello world.", 8, {"Hello", "world."}},
    };
    for (const ChunkCase& c : cases) {
        const TextChunkMode mode =
            std::string(c.name).starts_with("unknown") ? static_cast<TextChunkMode>(7) : TextChunkMode::default_mode;
        EXPECT_EQ(split_text_chunks(c.text, c.budget, mode), c.chunks) << c.name;
    }
    // Without a mode argument the default mode applies.
    EXPECT_EQ(split_text_chunks("Hello world.", 8), (Chunks{"Hello", "world."}));
}

// A window of five letters is cut back to the last punctuation in it. With the full stop, the
// window holds three letters, the stop and one more letter, so the first chunk ends after four and
// the remaining five fit exactly. Without punctuation the cut falls at the budget, after the fifth
// letter.
TEST(JapaneseChunking, WindowsCutAtPunctuation) {
    const std::string five = kana_ka + kana_ki + kana_ku + kana_ke + kana_ko;
    const std::string three = kana_a + kana_i + kana_u;
    EXPECT_EQ(split_text_chunks(three + full_stop + five, 5, TextChunkMode::japanese),
              (Chunks{three + full_stop, five}));
    EXPECT_EQ(split_text_chunks(three + ideographic_comma + five, 5, TextChunkMode::japanese),
              (Chunks{three + ideographic_comma, five}));
    EXPECT_EQ(split_text_chunks(three + five, 5, TextChunkMode::japanese),
              (Chunks{three + kana_ka + kana_ki, kana_ku + kana_ke + kana_ko}));
    // Blanks at a window's start are skipped and do not count.
    EXPECT_EQ(split_text_chunks("ab.   cdefg", 5, TextChunkMode::japanese), (Chunks{"ab.", "cdefg"}));
    // A text exactly as long as the budget is one chunk.
    EXPECT_EQ(split_text_chunks(five, 5, TextChunkMode::japanese), (Chunks{five}));
}

// A sentence end closes a chunk only when its line ends there too, and it does so even if the
// whole text would fit the budget. Blanks, tabs and a carriage return before the line feed are
// allowed and dropped. In the last case "abcdefgh, ijk." has 14 code points against 10, so it is
// cut again after the comma.
TEST(EndlineChunking, SentenceEndsThatCloseALine) {
    EXPECT_EQ(split_text_chunks("Hi.\nYes", 100, TextChunkMode::endline), (Chunks{"Hi.", "Yes"}));
    EXPECT_EQ(split_text_chunks("Hi. Yes", 100, TextChunkMode::endline), (Chunks{"Hi. Yes"}));
    EXPECT_EQ(split_text_chunks("Hi.  \t\nYes", 100, TextChunkMode::endline), (Chunks{"Hi.", "Yes"}));
    EXPECT_EQ(split_text_chunks("Hi!\r\nYes?\nNo", 100, TextChunkMode::endline), (Chunks{"Hi!", "Yes?", "No"}));
    // Other control characters after the sentence end keep the line together.
    EXPECT_EQ(split_text_chunks("Hi.\x01\nYes", 100, TextChunkMode::endline), (Chunks{"Hi.\x01\nYes"}));
    // A line without a sentence end joins the next; a short text may give several chunks.
    EXPECT_EQ(split_text_chunks("one\ntwo.\nthree", 100, TextChunkMode::endline), (Chunks{"one\ntwo.", "three"}));
    // A piece over the budget is cut by the Japanese mode.
    EXPECT_EQ(split_text_chunks("abcdefgh, ijk.\nz", 10, TextChunkMode::endline),
              (Chunks{"abcdefgh,", "ijk.", "z"}));
}

TEST(TagAwareChunking, LeadingTagIsRepeated) {
    const std::string text = "(calm) First sentence. Second sentence.";
    // The tag's 6 code points and one joining blank come off the budget: 30 - 6 - 1 = 23 is left
    // for the body. The two sentences need 15 + 1 + 16 = 32 together, so each gets a chunk of its
    // own.
    EXPECT_EQ(split_text_chunks(text, 30, TextChunkMode::tag_aware),
              (Chunks{"(calm) First sentence.", "(calm) Second sentence."}));
    // Body budget max(3 - 6 - 1, 1) = 1: every unit alone.
    EXPECT_EQ(split_text_chunks(text, 3, TextChunkMode::tag_aware),
              (Chunks{"(calm) First", "(calm) sentence.", "(calm) Second", "(calm) sentence."}));
    // Blanks between tag and body shrink to the single one used for joining.
    EXPECT_EQ(split_text_chunks("(calm)   Hello there.", 100, TextChunkMode::tag_aware),
              (Chunks{"(calm) Hello there."}));
    // No body after the tag, or no closing parenthesis: the whole text is the body.
    EXPECT_EQ(split_text_chunks("(calm)", 3, TextChunkMode::tag_aware), (Chunks{"(calm)"}));
    EXPECT_EQ(split_text_chunks("(calm words here", 6, TextChunkMode::tag_aware),
              (Chunks{"(calm", "words", "here"}));
}

TEST(TagAwareChunking, UnitsAndSentences) {
    const std::string q = "\"";
    // A straight quote may open or close, so the character after it decides; a curly closing quote
    // needs no such test. A bracketed tag is kept whole at any length, here 17 code points against
    // a budget of 8. Pieces of an oversized sentence are not merged with their neighbours: "dd.
    // Ok." would take 7 of 8 code points, but "dd." and "Ok." stay apart.
    const std::vector<ChunkCase> cases = {
        {"ambiguous quote before a letter opens the next unit", q + "Hi." + q + "Then left.", 12,
         {q + "Hi.", q + "Then left."}},
        {"ambiguous quote before a blank stays", q + "Hi." + q + " Then left.", 12, {q + "Hi." + q, "Then left."}},
        {"a tag is one unit", "[laugh]", 3, {"[laugh]"}},
        {"tag with blanks inside stays whole", "Wait [long pause here] go on.", 8,
         {"Wait", "[long pause here]", "go on."}},
        {"firm closer stays before a letter", "\xe2\x80\x9cHi.\xe2\x80\x9dThen left.", 12,
         {"\xe2\x80\x9cHi.\xe2\x80\x9d", "Then left."}},
        {"sentence end closes a word before a letter", "One.Two three.", 5, {"One.", "Two", "three."}},
        {"sentences are merged while they fit", "A b. C d. E f. G h.", 10, {"A b. C d.", "E f. G h."}},
        {"an oversized sentence is cut by units, never joined", "Hi. aa bb cc dd. Ok.", 8,
         {"Hi.", "aa bb cc", "dd.", "Ok."}},
        {"an opener starts a unit", "word<tag>next", 6, {"word", "<tag>", "next"}},
    };
    for (const ChunkCase& c : cases) {
        EXPECT_EQ(split_text_chunks(c.text, c.budget, TextChunkMode::tag_aware), c.chunks) << c.name;
    }
}

TEST(ChunkOverrides, SizeOption) {
    // A missing key and an empty value both count as not set, and unrelated keys are ignored.
    EXPECT_FALSE(parse_text_chunk_size_override({}));
    EXPECT_FALSE(parse_text_chunk_size_override({{"text_chunk_size", ""}, {"other", "5"}}));
    EXPECT_EQ(parse_text_chunk_size_override({{"text_chunk_size", "120"}}), 120);
    // A leading blank and a plus sign are accepted, while a trailing blank is an error, as "12 "
    // shows below.
    EXPECT_EQ(parse_text_chunk_size_override({{"chunk_size", " +42"}}), 42);
    // Both keys may be given if they agree; an empty one does not conflict and leaves the choice
    // to the other.
    EXPECT_EQ(parse_text_chunk_size_override({{"text_chunk_size", "7"}, {"chunk_size", "7"}}), 7);
    EXPECT_EQ(parse_text_chunk_size_override({{"text_chunk_size", ""}, {"chunk_size", "9"}}), 9);
    struct Case {
        Options options;
        std::string message;
    };
    // Anything left over after the digits makes the value no integer, so "1.5" is refused, not cut
    // to 1. The twenty-digit number is well formed but does not fit 64 bits, hence its own
    // message. The message names the key that held the value.
    const std::vector<Case> cases = {
        {{{"text_chunk_size", "12abc"}}, "text_chunk_size must be an integer"},
        {{{"text_chunk_size", "abc"}}, "text_chunk_size must be an integer"},
        {{{"text_chunk_size", "12 "}}, "text_chunk_size must be an integer"},
        {{{"chunk_size", "1.5"}}, "chunk_size must be an integer"},
        {{{"text_chunk_size", "0"}}, "text_chunk_size must be positive"},
        {{{"chunk_size", "-4"}}, "chunk_size must be positive"},
        {{{"text_chunk_size", "99999999999999999999"}}, "text_chunk_size is out of range"},
        {{{"text_chunk_size", "5"}, {"chunk_size", "6"}}, "conflicting option values for text_chunk_size and chunk_size"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { parse_text_chunk_size_override(c.options); }), c.message) << c.message;
    }
}

TEST(ChunkOverrides, ModeOption) {
    EXPECT_FALSE(parse_text_chunk_mode_override({{"chunk_mode", ""}}));
    // The accepted spellings, aliases included. The loop tries each one under both keys, so
    // neither key may support fewer than the other.
    const std::pair<const char*, TextChunkMode> values[] = {
        {"default", TextChunkMode::default_mode}, {"word_budget", TextChunkMode::default_mode},
        {"tag_aware", TextChunkMode::tag_aware},  {"tag-aware", TextChunkMode::tag_aware},
        {"tagaware", TextChunkMode::tag_aware},   {"japanese", TextChunkMode::japanese},
        {"ja", TextChunkMode::japanese},          {"endline", TextChunkMode::endline},
    };
    for (const auto& [value, mode] : values) {
        EXPECT_EQ(parse_text_chunk_mode_override({{"text_chunk_mode", value}}), mode) << value;
        EXPECT_EQ(parse_text_chunk_mode_override({{"chunk_mode", value}}), mode) << value;
    }
    const std::string allowed = " must be one of default (or alias: word_budget), tag_aware, japanese, endline";
    // Names are matched exactly: case matters, and a leading blank is not skipped as it is for the
    // size.
    EXPECT_EQ(error_of([] { parse_text_chunk_mode_override({{"text_chunk_mode", "Japanese"}}); }),
              "text_chunk_mode" + allowed);
    EXPECT_EQ(error_of([] { parse_text_chunk_mode_override({{"chunk_mode", " ja"}}); }), "chunk_mode" + allowed);
    // Both values name the same mode, yet they conflict: the option texts must agree, not just the
    // modes they stand for.
    EXPECT_EQ(error_of([] { parse_text_chunk_mode_override({{"text_chunk_mode", "ja"}, {"chunk_mode", "japanese"}}); }),
              "conflicting option values for text_chunk_mode and chunk_mode");
}

}  // namespace
