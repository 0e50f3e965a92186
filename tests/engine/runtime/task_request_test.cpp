/*
 * Tests how a task request is split into pieces by text chunk, how a preparation request is
 * derived from a task or from bare audio, and how text that cannot be spoken is refused.
 * full_request supplies requests with their fields filled in, and the splitting tests hand their
 * pieces to expect_same_except_text to show that nothing but the text changed. Expected chunks
 * come from calling the chunker directly, so these tests pin the agreement of the two functions
 * and not the cut points. Refusals go through error_of, which turns a thrown message, or its
 * absence, into a string to compare.
 */
#include "engine/runtime/task_request.h"

#include "engine/runtime/session_options.h"
#include "tests/engine/io/error_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rt = engine::runtime;
namespace text = engine::text;
using io_test::error_of;

// A request with something in every field, so a copy that drops one shows.
rt::TaskRequest full_request(std::string input) {
    rt::TaskRequest request;
    request.text = rt::Transcript{std::move(input), "en"};
    request.audio = rt::AudioBuffer{16000, 1, {0.25F, -0.5F}};
    rt::VoiceReference reference{rt::AudioBuffer{24000, 1, {0.1F, 0.2F, 0.3F}}, std::string("ref transcript")};
    rt::StyleCondition style;
    style.emotion = "calm";
    style.speaking_rate = 1.25F;
    style.tags = {{"accent", "north"}};
    request.voice = rt::VoiceCondition{reference, style};
    request.artifacts.push_back(rt::make_text_artifact(rt::ArtifactKind::kind3, "prompt", "abc", {{"k", "v"}}));
    request.options = {{"seed", "7"}};
    request.option_arrays = {{"voices", {"a", "b"}}};
    return request;
}

// Dereferences reference, audio and style without testing them, so a request passed here must have
// them set whenever it has a voice, as full_request does. The ASSERT lines stop the helper before
// a missing optional is dereferenced or an artifact index runs past the end, but they return from
// the helper alone and the calling test goes on.
void expect_same_except_text(const rt::TaskRequest& piece, const rt::TaskRequest& request) {
    ASSERT_EQ(piece.text.has_value(), request.text.has_value());
    if (piece.text) {
        EXPECT_EQ(piece.text->language, request.text->language);
    }
    ASSERT_EQ(piece.audio.has_value(), request.audio.has_value());
    if (piece.audio) {
        EXPECT_EQ(piece.audio->samples, request.audio->samples);
        EXPECT_EQ(piece.audio->sample_rate, request.audio->sample_rate);
    }
    ASSERT_EQ(piece.voice.has_value(), request.voice.has_value());
    if (piece.voice) {
        EXPECT_EQ(piece.voice->reference->audio->samples, request.voice->reference->audio->samples);
        EXPECT_EQ(piece.voice->reference->cached_voice_id, request.voice->reference->cached_voice_id);
        EXPECT_EQ(piece.voice->style->speaking_rate, request.voice->style->speaking_rate);
        EXPECT_EQ(piece.voice->style->tags, request.voice->style->tags);
    }
    ASSERT_EQ(piece.artifacts.size(), request.artifacts.size());
    for (std::size_t i = 0; i < piece.artifacts.size(); ++i) {
        EXPECT_EQ(piece.artifacts[i].bytes, request.artifacts[i].bytes);
        EXPECT_EQ(piece.artifacts[i].metadata, request.artifacts[i].metadata);
    }
    EXPECT_EQ(piece.options, request.options);
    EXPECT_EQ(piece.option_arrays, request.option_arrays);
}

TEST(ChunkTextRequest, OnePiecePerChunkWithEverythingElseCopied) {
    const std::string input = "The first sentence is here. A second one follows it. And a third closes the text.";
    const rt::TaskRequest request = full_request(input);
    for (const auto mode : {text::TextChunkMode::default_mode, text::TextChunkMode::endline}) {
        const std::vector<std::string> chunks = text::split_text_chunks(input, 30, mode);
        // A single chunk would let the comparison pass without a split having taken place. The
        // input has no line break and still has to split in endline mode.
        ASSERT_GT(chunks.size(), 1U);
        const std::vector<rt::TaskRequest> pieces = rt::chunk_text_request(request, 30, mode);
        ASSERT_EQ(pieces.size(), chunks.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].text->text, chunks[i]);
            expect_same_except_text(pieces[i], request);
        }
    }
    // The two-argument form uses the default mode.
    const std::vector<rt::TaskRequest> pieces = rt::chunk_text_request(request, 30);
    const std::vector<std::string> chunks = text::split_text_chunks(input, 30, text::TextChunkMode::default_mode);
    ASSERT_EQ(pieces.size(), chunks.size());
    EXPECT_EQ(pieces.back().text->text, chunks.back());
}

// Where there is nothing to cut, the result is still one piece and not an empty list, so a loop
// over the pieces runs once.
TEST(ChunkTextRequest, RequestsWithoutChunksStayWhole) {
    for (const char* blank : {"", "   \n\t "}) {
        const rt::TaskRequest request = full_request(blank);
        const std::vector<rt::TaskRequest> pieces = rt::chunk_text_request(request, 10);
        ASSERT_EQ(pieces.size(), 1U);
        // Blank text comes back character for character, spaces, newline and tab included, whereas
        // "  short  " further down is trimmed.
        EXPECT_EQ(pieces[0].text->text, blank);
        expect_same_except_text(pieces[0], request);
    }
    // With no text at all, the helper checks that the piece has none either and still compares the
    // other fields.
    rt::TaskRequest without_text = full_request("unused");
    without_text.text.reset();
    const std::vector<rt::TaskRequest> pieces = rt::chunk_text_request(without_text, 10);
    ASSERT_EQ(pieces.size(), 1U);
    expect_same_except_text(pieces[0], without_text);
    // A text that fits its budget is one chunk, trimmed by the chunker.
    EXPECT_EQ(rt::chunk_text_request(full_request("  short  "), 100)[0].text->text, "short");
    // A budget of 0 is refused with an exception; it does not mean "no limit".
    EXPECT_EQ(error_of([] { rt::chunk_text_request(full_request("text"), 0); }), "text chunk budget must be positive");
}

TEST(PreparationRequest, CarriesTheShapeOfTheWork) {
    const rt::TaskRequest request = full_request("hello");
    const rt::SessionPreparationRequest prepared = rt::build_preparation_request(request);
    EXPECT_TRUE(prepared.has_audio);
    EXPECT_EQ(prepared.sample_rate, 16000);
    EXPECT_EQ(prepared.channels, 1);
    // Counts floats over all channels, not frames: 2 mono samples give 2, and the stereo buffer
    // further down gives 10 for its 10 floats, not 5.
    EXPECT_EQ(prepared.audio_values, 2);
    EXPECT_EQ(prepared.text->text, "hello");
    EXPECT_EQ(prepared.voice->reference->audio->samples, request.voice->reference->audio->samples);
    EXPECT_EQ(prepared.options, request.options);
    EXPECT_EQ(prepared.option_arrays, request.option_arrays);

    rt::TaskRequest text_only = full_request("hello");
    text_only.audio.reset();
    // Without input audio the three numbers are 0. The voice still has its own reference audio,
    // which must not be taken for input.
    const rt::SessionPreparationRequest without_audio = rt::build_preparation_request(text_only);
    EXPECT_FALSE(without_audio.has_audio);
    EXPECT_EQ(without_audio.sample_rate, 0);
    EXPECT_EQ(without_audio.channels, 0);
    EXPECT_EQ(without_audio.audio_values, 0);
    EXPECT_TRUE(without_audio.voice.has_value());

    // Bare audio brings no text, voice or options, so those stay empty.
    const rt::SessionPreparationRequest from_audio =
        rt::build_preparation_request(rt::AudioBuffer{48000, 2, std::vector<float>(10, 0.0F)});
    EXPECT_TRUE(from_audio.has_audio);
    EXPECT_EQ(from_audio.sample_rate, 48000);
    EXPECT_EQ(from_audio.channels, 2);
    EXPECT_EQ(from_audio.audio_values, 10);
    EXPECT_FALSE(from_audio.text.has_value());
    EXPECT_FALSE(from_audio.voice.has_value());
    EXPECT_TRUE(from_audio.options.empty());
}

// One refusal for every speech family: its own message for no text, that message and a reason for
// white space alone, nothing for text with anything else in it.
TEST(RequireTextToSpeak, RefusesMissingEmptyAndWhitespaceText) {
    const std::string requirement = "Family requires text input";
    const std::string blank = requirement + ": the text holds only whitespace";
    const struct {
        std::optional<std::string> text;
        std::string error;
    } cases[] = {
        {std::nullopt, requirement},
        {"", requirement},
        {" ", blank},
        {"\t\n\v\f\r ", blank},
        {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", blank},  // no-break, ideographic, line separator
        {" a ", "<no error>"},
        {"\xE2\x80\x8B", "<no error>"},  // a zero-width space is no White_Space
        {" \xFF ", "<no error>"},          // a byte that is no UTF-8 is something
    };
    for (const auto& c : cases) {
        std::optional<rt::Transcript> text;
        // A missing text stays an empty optional, which keeps that case apart from a transcript
        // holding an empty string, though both must give the bare requirement.
        if (c.text) text = rt::Transcript{*c.text, "en"};
        // error_of yields "<no error>" when nothing is thrown, so accepted texts go through the
        // same comparison. The streamed text names the failing case.
        EXPECT_EQ(error_of([&] { rt::require_text_to_speak(text, requirement); }), c.error) << c.text.value_or("none");
    }
}

}  // namespace
