/*
 * Checks how a talker prefill becomes rows of prompt embeddings, and which prefills are refused
 * with which message. The fixture holds one set of weights and one projection graph; prefill and
 * voice_clone make the input, build runs build_prompt_state on it, and text, codec and pad produce
 * expected rows from the same weights. The layout tests compare row by row, adding a text part to
 * a codec part where the two run side by side. Because text uses the same projection graph as
 * build, the projection has its own test against a double-precision calculation.
 */
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/models/qwen3_tts/talker_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using ::testing::HasSubstr;

// Floats per prompt row. It has to equal the tiny model's talker width, since flat vectors are cut
// into rows by it.
constexpr std::int64_t H = 64;

// Returns a view, so the vector must outlive it, and subspan does not check the range, which is
// why layout tests assert the prompt's row count first. row(v, 2) covers floats 128 to 191.
std::span<const float> row(const std::vector<float>& rows, std::int64_t index) {
    return std::span<const float>(rows).subspan(static_cast<std::size_t>(index * H), H);
}

std::int64_t rows(const std::vector<float>& values) {
    return static_cast<std::int64_t>(values.size()) / H;
}

// The size of a decides the result's, so b must be at least as long.
std::vector<float> sum(std::span<const float> a, std::span<const float> b) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[i] = a[i] + b[i];
    }
    return out;
}

// A failed ASSERT returns from this helper only; the calling test goes on to its next line.
void expect_row_near(std::span<const float> actual, std::span<const float> expected, float tolerance = 1e-5f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
    }
}

// One tiny model shared by the whole suite: loading and the projection graph are built once.
class TalkerPromptTest : public ::testing::Test {
protected:
    // gtest runs this once for each suite built on the fixture, derived parameterized ones
    // included, so the static pointers are assigned afresh each time. runtime_ only borrows from
    // the shared pointer in holder_, and the projection graph is built from it, so the runtime has
    // to come first.
    static void SetUpTestSuite() {
        directory_ = new testing::TempDirectory("qwen3_talker_prompt");
        model_writers::Qwen3TTSTinyModel model = testing::tiny_talker_model(3);
        model.tts_model_type = "custom_voice";
        model.speakers = {"aria", "bo", "chen"};
        holder_ = new std::shared_ptr<const Qwen3TalkerWeightsRuntime>(
            testing::make_talker_runtime(testing::write_and_load(directory_->path(), model)));
        runtime_ = holder_->get();
        projection_ = new Qwen3TalkerTextProjectionGraph(*runtime_);
    }
    // Deletes in reverse order of creation, so the projection goes before the runtime it was built
    // from. runtime_ is not deleted because holder_ keeps its owner.
    static void TearDownTestSuite() {
        delete projection_;
        delete holder_;
        delete directory_;
    }

    // A configuration with Chinese and a dialect speaker beside the writer's English.
    static Qwen3TTSConfig config() {
        // Works on a copy, so the runtime's own configuration stays as loaded. The new ids are
        // offsets from the codec pad id and must still be rows of the codec table, because tests
        // look them up there.
        Qwen3TTSConfig c = runtime_->config();
        const std::int64_t band = c.talker.codec_pad_id;
        c.talker.codec_language_id["chinese"] = band + 20;
        c.talker.codec_language_id["sichuan_dialect"] = band + 21;
        c.talker.spk_is_dialect["chen"] = "sichuan_dialect";
        return c;
    }

    static PromptEmbeddingState build(const Qwen3TalkerPrefill& prefill) {
        return build_prompt_state(prefill, config(), runtime_->weights(), *projection_);
    }

    // Looks the ids up at the text width, then projects them to one row of H floats per id.
    static std::vector<float> text(std::vector<std::int32_t> ids) {
        return projection_->project(
            lookup_rows(runtime_->weights().text_embedding, runtime_->config().talker.text_hidden_size, ids),
            static_cast<std::int64_t>(ids.size()));
    }

    // Codec rows are already H wide and skip the projection, so they can be added directly to a
    // projected text row.
    static std::vector<float> codec(std::int64_t id) {
        return lookup_rows(runtime_->weights().codec_embedding, H, {id});
    }

    static std::vector<float> pad() { return text({static_cast<std::int32_t>(runtime_->config().tts_pad_token_id)}); }

    // Role ids, `text_ids` text tokens and five closing ids.
    static Qwen3TalkerPrefill prefill(Qwen3TTSModelType type, std::int32_t text_ids) {
        // Gives 3 + text_ids + 5 ids; text_ids = 4 makes {1, 2, 3, 10, 11, 12, 13, 4, 5, 6, 7, 8}.
        Qwen3TalkerPrefill p;
        p.model_type = type;
        p.input_ids = {1, 2, 3};
        for (std::int32_t i = 0; i < text_ids; ++i) {
            p.input_ids.push_back(10 + i);
        }
        p.input_ids.insert(p.input_ids.end(), {4, 5, 6, 7, 8});
        p.language = "english";
        p.speaker = "aria";
        return p;
    }

    // Reference ids and codes are filled in for both modes, and exactly one mode flag is set. The
    // transcript in ref_ids is 20, 21, 22, between three leading and two closing ids. Codes are
    // stored frame by frame: codebook b of frame f is at f * 3 + b, so frame 1 is {3, 4, 5}.
    static Qwen3TalkerPrefill voice_clone(bool icl, std::int32_t text_ids, std::int64_t frames) {
        Qwen3TalkerPrefill p = prefill(Qwen3TTSModelType::base, text_ids);
        p.speaker = "";
        p.speaker_embedding = Qwen3SpeakerEmbedding{std::vector<float>(H, 0.25f), H};
        p.icl_mode = icl;
        p.x_vector_only_mode = !icl;
        p.ref_ids = {1, 2, 3, 20, 21, 22, 4, 5};
        codecs::Qwen3SpeechCodes codes;
        codes.frames = frames;
        codes.codebooks = 3;
        for (std::int64_t i = 0; i < frames * 3; ++i) {
            codes.values.push_back(static_cast<std::int32_t>(i % 64));
        }
        p.ref_codes = codes;
        return p;
    }

    static testing::TempDirectory* directory_;
    static std::shared_ptr<const Qwen3TalkerWeightsRuntime>* holder_;
    static const Qwen3TalkerWeightsRuntime* runtime_;
    static Qwen3TalkerTextProjectionGraph* projection_;
};

testing::TempDirectory* TalkerPromptTest::directory_ = nullptr;
std::shared_ptr<const Qwen3TalkerWeightsRuntime>* TalkerPromptTest::holder_ = nullptr;
const Qwen3TalkerWeightsRuntime* TalkerPromptTest::runtime_ = nullptr;
Qwen3TalkerTextProjectionGraph* TalkerPromptTest::projection_ = nullptr;

// fc2(SiLU(fc1(x))) in double precision on the host copies of the weights.
TEST_F(TalkerPromptTest, ProjectionMatchesTheTextMlpInBlocksOf32Rows) {
    const Qwen3TalkerWeights& w = runtime_->weights();
    const std::int64_t T = runtime_->config().talker.text_hidden_size;
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < 33; ++i) {
        // 7 and 40 share no factor, so the 33 ids are distinct and rows in the wrong order would
        // show; i = 6 gives 42 % 40 = 2.
        ids.push_back((i * 7) % 40);
    }
    const std::vector<float> all = text(ids);
    ASSERT_EQ(rows(all), 33);
    const auto as_floats = [](const assets::TensorData& d) {
        // Reads the raw bytes as floats, which holds only while these weights are stored as f32.
        const float* p = reinterpret_cast<const float*>(d.data.data());
        return std::vector<float>(p, p + d.data.size() / sizeof(float));
    };
    const std::vector<float> w1 = as_floats(w.text_projection_fc1.weight), b1 = as_floats(*w.text_projection_fc1.bias);
    const std::vector<float> w2 = as_floats(w.text_projection_fc2.weight), b2 = as_floats(*w.text_projection_fc2.bias);
    const std::vector<float> x = lookup_rows(w.text_embedding, T, ids);
    for (std::int64_t r = 0; r < 33; ++r) {
        std::vector<double> hidden(static_cast<std::size_t>(T));
        for (std::int64_t o = 0; o < T; ++o) {
            double a = b1[o];
            for (std::int64_t i = 0; i < T; ++i) {
                a += static_cast<double>(w1[o * T + i]) * x[r * T + i];
            }
            // SiLU is a * sigmoid(a), written as one division: a = 1 gives 1 / 1.3679 = 0.731.
            hidden[o] = a / (1.0 + std::exp(-a));
        }
        std::vector<float> expected(H);
        for (std::int64_t o = 0; o < H; ++o) {
            double a = b2[o];
            for (std::int64_t i = 0; i < T; ++i) {
                a += static_cast<double>(w2[o * T + i]) * hidden[i];
            }
            expected[o] = static_cast<float>(a);
        }
        expect_row_near(row(all, r), expected, 1e-4f);
    }
    // The 33rd row alone and the first 32 alone give the same rows as the two blocks together.
    const std::vector<float> last = text({ids.back()});
    const std::vector<float> first = text(std::vector<std::int32_t>(ids.begin(), ids.end() - 1));
    // Row 32 starts at float 32 * 64 = 2048. The comparison is exact, so the block a row falls in
    // must not change a bit.
    EXPECT_EQ(std::vector<float>(all.begin() + 32 * H, all.end()), last);
    EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + 32 * H), first);
}

// Role rows, the codec prefix beside pad (the last one beside BOS), the text beside codec pad,
// then pad beside codec BOS.
TEST_F(TalkerPromptTest, CustomVoiceLayout) {
    const Qwen3TTSTalkerConfig& t = runtime_->config().talker;
    const PromptEmbeddingState state = build(prefill(Qwen3TTSModelType::custom_voice, 4));
    // The first six ids are the prefix in order; the seventh belongs to the final row.
    const std::vector<std::int64_t> k{t.codec_think_id,     t.codec_think_bos_id, t.codec_language_id.at("english"),
                                      t.codec_think_eos_id, t.spk_id.at("aria"),  t.codec_pad_id,
                                      t.codec_bos_id};
    // 3 role rows, 6 prefix rows, 4 text rows and E, the final row.
    ASSERT_EQ(rows(state.prompt), 3 + 6 + 5 + 1);
    const std::vector<float> Pd = pad();
    const std::vector<float> role = text({1, 2, 3});
    for (std::int64_t r = 0; r < 3; ++r) {
        expect_row_near(row(state.prompt, r), row(role, r));
    }
    for (std::int64_t r = 0; r < 5; ++r) {
        expect_row_near(row(state.prompt, 3 + r), sum(Pd, codec(k[r])));
    }
    const std::vector<float> B = text({static_cast<std::int32_t>(runtime_->config().tts_bos_token_id)});
    expect_row_near(row(state.prompt, 8), sum(B, codec(k[5])));
    const std::vector<float> body = text({10, 11, 12, 13});
    for (std::int64_t r = 0; r < 4; ++r) {
        // Text rows start at 3 + 6 = 9. The input's five closing ids get no row of their own.
        expect_row_near(row(state.prompt, 9 + r), sum(row(body, r), codec(t.codec_pad_id)));
    }
    const std::vector<float> E = text({static_cast<std::int32_t>(runtime_->config().tts_eos_token_id)});
    expect_row_near(row(state.prompt, 13), sum(E, codec(t.codec_pad_id)));
    expect_row_near(row(state.prompt, 14), sum(Pd, codec(k[6])));
    // The whole text fits in the prompt, so what trails is a single pad row.
    expect_row_near(state.trailing_text, Pd);
    expect_row_near(state.pad_row, Pd);
}

struct LanguageCase {
    std::string name;
    std::string speaker;
    std::vector<std::string> languages;  // all give the same prompt
    std::string language_key;            // "" for the nothink prefix
};

class TalkerPromptLanguageTest : public TalkerPromptTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(TalkerPromptLanguageTest, SelectsTheCodecPrefix) {
    const LanguageCase& c = GetParam();
    const Qwen3TTSConfig cfg = config();
    const Qwen3TTSTalkerConfig& t = cfg.talker;
    std::vector<float> first;
    for (const std::string& language : c.languages) {
        Qwen3TalkerPrefill p = prefill(Qwen3TTSModelType::custom_voice, 2);
        p.language = language;
        p.speaker = c.speaker;
        const PromptEmbeddingState state = build(p);
        // An empty vector marks the first spelling; later ones must match its prompt exactly.
        if (first.empty()) {
            first = state.prompt;
        } else {
            EXPECT_EQ(state.prompt, first) << language;
        }
    }
    const std::vector<float> Pd = pad();
    // Without a language the prefix is one row shorter, 12 prompt rows against 13. Row 5 tells the
    // two apart: it holds the think end id in one and the language id in the other.
    if (c.language_key.empty()) {
        ASSERT_EQ(rows(first), 3 + 5 + 3 + 1);
        expect_row_near(row(first, 3), sum(Pd, codec(t.codec_nothink_id)));
        expect_row_near(row(first, 5), sum(Pd, codec(t.codec_think_eos_id)));
    } else {
        ASSERT_EQ(rows(first), 3 + 6 + 3 + 1);
        expect_row_near(row(first, 5), sum(Pd, codec(t.codec_language_id.at(c.language_key))));
    }
}

// A dialect speaker turns Chinese or auto into the dialect but leaves English alone, while auto
// with a plain speaker selects no language row. The name field becomes part of the test name, so
// gtest accepts only letters, digits and underscores in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TalkerPromptLanguageTest,
    ::testing::Values(LanguageCase{"english_spellings", "aria", {"EN", "en", "english", "English"}, "english"},
                      LanguageCase{"auto", "aria", {"Auto", "auto", "AUTO"}, ""},
                      LanguageCase{"upper_case_speaker", "ARIA", {"en"}, "english"},
                      LanguageCase{"dialect_with_chinese", "Chen", {"zh", "Chinese"}, "sichuan_dialect"},
                      LanguageCase{"dialect_with_auto", "chen", {"auto"}, "sichuan_dialect"},
                      LanguageCase{"dialect_speaker_in_english", "chen", {"english"}, "english"},
                      LanguageCase{"plain_speaker_in_chinese", "bo", {"zh"}, "chinese"}),
    [](const ::testing::TestParamInfo<LanguageCase>& case_info) { return case_info.param.name; });

// change edits a filled-in prefill just before it is built; message only has to occur somewhere in
// the error text.
struct PromptRefusal {
    std::string name;
    std::function<void(Qwen3TalkerPrefill&)> change;
    std::string message;
};

class TalkerPromptRefusalTest : public TalkerPromptTest, public ::testing::WithParamInterface<PromptRefusal> {};

TEST_P(TalkerPromptRefusalTest, FailsWithItsMessage) {
    Qwen3TalkerPrefill p = voice_clone(true, 3, 2);
    p.model_type = Qwen3TTSModelType::custom_voice;
    p.speaker = "aria";
    // rfind from position 0 tests for a leading clone_. The prefix of a case's name thus selects
    // the model type and with it the checks the case can reach.
    if (GetParam().name.rfind("clone_", 0) == 0) {
        p.model_type = Qwen3TTSModelType::base;
    }
    GetParam().change(p);
    try {
        build(p);
        // Reached only when nothing was thrown. Exceptions that are not runtime errors escape the
        // catch and fail the test too.
        FAIL() << "built a prompt";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
    }
}

// An input of 7 ids cannot hold the 3 role and 5 closing ids; 8 ids can but leave no text, so that
// case is refused with the projection's message instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, TalkerPromptRefusalTest,
    ::testing::Values(PromptRefusal{"unknown_language", [](auto& p) { p.language = "Klingon"; },
                                    "Qwen3 talker unsupported language: Klingon"},
                      PromptRefusal{"two_letter_unknown", [](auto& p) { p.language = "XX"; },
                                    "Qwen3 talker unsupported language: XX"},
                      PromptRefusal{"unknown_speaker", [](auto& p) { p.speaker = "Zed"; },
                                    "Qwen3 custom voice unsupported speaker: Zed"},
                      PromptRefusal{"short_input", [](auto& p) { p.input_ids.resize(7); },
                                    "Qwen3 talker prefill input ids are too short"},
                      PromptRefusal{"empty_text", [](auto& p) { p.input_ids.resize(8); },
                                    "Qwen3 text projection input shape mismatch"},
                      PromptRefusal{"clone_both_modes", [](auto& p) { p.x_vector_only_mode = true; },
                                    "Qwen3 talker voice clone prefill requires exactly one prompt mode"},
                      PromptRefusal{"clone_no_mode", [](auto& p) { p.icl_mode = false; },
                                    "Qwen3 talker voice clone prefill requires exactly one prompt mode"},
                      PromptRefusal{"clone_wrong_embedding_before_mode",
                                    [](auto& p) {
                                        // Breaks two rules at once, both modes set and an
                                        // embedding 8 wide instead of 64. Expecting the embedding
                                        // message pins that check ahead of the mode check.
                                        p.x_vector_only_mode = true;
                                        p.speaker_embedding = Qwen3SpeakerEmbedding{std::vector<float>(8, 0.0f), 8};
                                    },
                                    "Qwen3 talker voice clone prefill requires speaker embedding"},
                      PromptRefusal{"clone_icl_without_codes", [](auto& p) { p.ref_codes.reset(); },
                                    "Qwen3 talker ICL prefill requires reference ids and codes"},
                      PromptRefusal{"clone_icl_short_reference",
                                    [](auto& p) {
                                        // Four ids cannot hold the three leading and two closing
                                        // ids around a transcript.
                                        p.ref_ids = {1, 2, 3, 4};
                                    },
                                    "Qwen3 talker ICL reference prompt ids are too short"}),
    [](const ::testing::TestParamInfo<PromptRefusal>& case_info) { return case_info.param.name; });

TEST_F(TalkerPromptTest, VoiceDesignInstructionRowsComeFirst) {
    // prefill also sets a speaker, yet voice design gives it no row.
    Qwen3TalkerPrefill plain = prefill(Qwen3TTSModelType::voice_design, 3);
    const PromptEmbeddingState without = build(plain);
    // No speaker row: 3 role rows, 5 prefix rows, 3 text rows and E, the final row.
    EXPECT_EQ(rows(without.prompt), 3 + 5 + 4 + 1);
    plain.instruct_ids = {30, 31, 32, 33};
    const PromptEmbeddingState with = build(plain);
    ASSERT_EQ(rows(with.prompt), rows(without.prompt) + 4);
    const std::vector<float> instruction = text({30, 31, 32, 33});
    expect_row_near(std::span<const float>(with.prompt).first(4 * H), instruction);
    // The rows after the instruction must be bit for bit the prompt without one, so an instruction
    // shifts rows but alters none.
    EXPECT_EQ(std::vector<float>(with.prompt.begin() + 4 * H, with.prompt.end()), without.prompt);
}

TEST_F(TalkerPromptTest, XVectorPromptPutsTheSpeakerEmbeddingAmongTheCodecRows) {
    const Qwen3TalkerPrefill p = voice_clone(false, 3, 2);
    const PromptEmbeddingState state = build(p);
    const Qwen3TTSTalkerConfig& t = runtime_->config().talker;
    // 3 role rows, the English prefix (4), speaker, pad beside B; 3 text rows and E; final row.
    ASSERT_EQ(rows(state.prompt), 3 + 6 + 4 + 1);
    // Row 7 follows 3 role rows and 4 prefix rows. The embedding is added as it is, in place of a
    // codec lookup, so it has to be H wide. The reference ids and frames in p get no rows in this
    // mode.
    expect_row_near(row(state.prompt, 7), sum(pad(), p.speaker_embedding->values));
    expect_row_near(row(state.prompt, 13), sum(pad(), codec(t.codec_bos_id)));
    expect_row_near(state.trailing_text, pad());
}

struct IclCase {
    std::string name;
    std::int32_t text_ids;
    std::int64_t frames;
};

class TalkerPromptIclTest : public TalkerPromptTest, public ::testing::WithParamInterface<IclCase> {};

// The joined text (3 transcript ids, the text, E) runs beside BOS and the reference frames;
// whichever is longer decides the prompt's end.
TEST_P(TalkerPromptIclTest, TextBesideReferenceFrames) {
    const IclCase& c = GetParam();
    const Qwen3TalkerPrefill p = voice_clone(true, c.text_ids, c.frames);
    const PromptEmbeddingState state = build(p);
    // With 6 text ids and 2 frames, the text side has 3 + 6 + 1 = 10 rows and the codec side 1 + 2
    // = 3.
    const std::int64_t t_rows = 3 + c.text_ids + 1;
    const std::int64_t head = 3 + 6;
    const std::vector<float> Pd = pad();
    std::vector<std::int32_t> joined{20, 21, 22};
    for (std::int32_t i = 0; i < c.text_ids; ++i) {
        joined.push_back(10 + i);
    }
    std::vector<float> X = text(joined);
    const std::vector<float> E = text({static_cast<std::int32_t>(runtime_->config().tts_eos_token_id)});
    X.insert(X.end(), E.begin(), E.end());
    const Qwen3TalkerWeights& w = runtime_->weights();
    // Row 1 + f: the three codebooks of frame f summed from their own tables.
    const auto frame = [&](std::int64_t f) {
        const std::vector<std::int32_t>& v = p.ref_codes->values;
        std::vector<float> r =
            sum(codec(v[f * 3]), lookup_rows(w.code_predictor_codec_embeddings[0], H, {v[f * 3 + 1]}));
        return sum(r, lookup_rows(w.code_predictor_codec_embeddings[1], H, {v[f * 3 + 2]}));
    };
    // More text than frames: the prompt ends with the last frame, at 9 + 3 = 12 rows for 6 text
    // ids and 2 frames, and the other 10 - 3 = 7 text rows become trailing_text, from row 3 of X
    // on.
    if (c.frames + 1 < t_rows) {
        ASSERT_EQ(rows(state.prompt), head + c.frames + 1);
        ASSERT_EQ(rows(state.trailing_text), t_rows - c.frames - 1);
        expect_row_near(state.trailing_text, std::span<const float>(X).subspan((c.frames + 1) * H));
    } else {
        ASSERT_EQ(rows(state.prompt), head + c.frames + 1);
        expect_row_near(state.trailing_text, Pd);
        // The last frame sits beside E when both sides are equally long (2 text ids and 5 frames,
        // 6 rows each) and beside pad when the frames run on (1 text id and 7 frames, 5 rows
        // against 8).
        expect_row_near(row(state.prompt, head + c.frames),
                        sum(t_rows == c.frames + 1 ? row(X, t_rows - 1) : Pd, frame(c.frames - 1)));
    }
    expect_row_near(row(state.prompt, head), sum(row(X, 0), codec(runtime_->config().talker.codec_bos_id)));
    expect_row_near(row(state.prompt, head + 1), sum(row(X, 1), frame(0)), 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Cases, TalkerPromptIclTest,
                         ::testing::Values(IclCase{"text_beyond_frames", 6, 2}, IclCase{"text_fills_frames", 2, 5},
                                           IclCase{"frames_beyond_text", 1, 7}),
                         [](const ::testing::TestParamInfo<IclCase>& case_info) { return case_info.param.name; });

TEST_F(TalkerPromptTest, ReferenceCodebookBeyondThePredictorTablesIsOutOfRange) {
    Qwen3TalkerPrefill p = voice_clone(true, 3, 2);
    // Two frames of four codebooks need 8 values, so resize adds two zeros to the existing 6. The
    // codec table and two predictor tables serve three codebooks, which leaves the fourth without
    // one. The expected std::out_of_range is not a std::runtime_error, unlike the refusals above.
    p.ref_codes->codebooks = 4;
    p.ref_codes->values.resize(8, 0);
    EXPECT_THROW(build(p), std::out_of_range);
}

TEST(TalkerPrefillTest, EqualityComparesEveryFieldAndNeverEqualsNaN) {
    Qwen3TalkerPrefill a;
    a.input_ids = {1, 2, 3};
    a.speaker_embedding = Qwen3SpeakerEmbedding{{1.0f, 2.0f}, 2};
    Qwen3TalkerPrefill b = a;
    EXPECT_EQ(a, b);
    b.language = "auto";
    EXPECT_NE(a, b);
    // Starts again from a so that the codes are the only difference.
    b = a;
    // Codes that are present but empty still differ from no codes.
    b.ref_codes = codecs::Qwen3SpeechCodes{};
    EXPECT_NE(a, b);
    // NaN is unequal to itself, so a prefill holding one does not even equal itself; a comparison
    // by address or by bytes would fail here.
    a.speaker_embedding->values[0] = std::nanf("");
    EXPECT_NE(a, a);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
