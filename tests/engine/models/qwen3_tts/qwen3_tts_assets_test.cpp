/*
 * Writes small Qwen3 TTS packages, changes their JSON settings and checks what loading or parsing
 * makes of them. Tests of the asset loader work on whole packages on disk, since they need the
 * tensors as well as the settings. Tests of the configuration parser hand it the parsed documents
 * directly. Edits are functions that take the documents by value and return the changed ones, so
 * each case starts from a freshly written model.
 */
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/io/safetensors.h"

#include "tests/support/expected_error.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/temp_directory.h"

namespace engine::models::qwen3_tts {
namespace {

using io::json::Value;

struct TempDirectory : test_support::TempDirectory {
    TempDirectory() : test_support::TempDirectory("qwen3_tts_assets") {}
};

// A copy of the object with one member replaced (or removed when the value is absent).
Value with_member(const Value& object, const std::string& key, const std::optional<Value>& value) {
    // Works on a copy of the members, so the object passed in keeps its old value.
    Value::Object members = object.as_object();
    // The erase is needed even for a replacement, because emplace leaves an existing key
    // untouched.
    members.erase(key);
    if (value) {
        members.emplace(key, *value);
    }
    return Value::make_object(std::move(members));
}

// JSON values are rebuilt from the inside out: first a new talker_config with the change, then a
// new config that holds it.
Value with_talker_member(const Value& config, const std::string& key, const std::optional<Value>& value) {
    return with_member(config, "talker_config", with_member(config.require("talker_config"), key, value));
}

Value str(const std::string& text) {
    return Value::make_string(text);
}
Value num(double value) {
    return Value::make_number(value);
}

// The three documents that parse_qwen3_tts_config takes. Tests that go through the loader use only
// config and speech_tokenizer and leave generation as written on disk.
struct Documents {
    Value config;
    Value generation;
    Value speech_tokenizer;
};

// Gives the settings the model writer produces for a model type. The files are parsed before the
// directory object goes away, so the result does not depend on them.
Documents written_documents(const std::string& type) {
    TempDirectory directory;
    model_writers::Qwen3TTSTinyModel model;
    model.tts_model_type = type;
    model_writers::write_qwen3_tts_model(directory.path(), model);
    return {io::json::parse_file(directory.path() / "config.json"),
            io::json::parse_file(directory.path() / "generation_config.json"),
            io::json::parse_file(directory.path() / "speech_tokenizer" / "config.json")};
}

TEST(Qwen3TTSAssets, LoadsGeneratedModelFromDirectoryAndFromConvertedGguf) {
    TempDirectory root;
    model_writers::Qwen3TTSTinyModel model;
    model_writers::write_qwen3_tts_model(root.path() / "model", model);
    // The GGUF file gets a directory of its own, so loading it cannot pick up the loose files of
    // the source model.
    model_writers::convert_qwen3_tts_model_to_gguf(root.path() / "model", root.path() / "packed" / "model.gguf");

    // Both forms of the package must give the same configuration, tensors and text files.
    for (const std::filesystem::path& path : {root.path() / "model", root.path() / "packed" / "model.gguf"}) {
        SCOPED_TRACE(path.string());
        const std::shared_ptr<const Qwen3TTSAssets> assets = load_qwen3_tts_assets(path);
        EXPECT_EQ(assets->config.tts_model_type, Qwen3TTSModelType::custom_voice);
        EXPECT_EQ(assets->config.num_quantizers, model.decoder.num_quantizers);
        EXPECT_EQ(assets->config.codebook_size, model.decoder.codebook_size);
        EXPECT_EQ(assets->config.output_sample_rate, 24000);
        EXPECT_EQ(assets->config.talker.spk_id.size(), model.speakers.size());
        // The default tiny model is a custom voice model, which carries speaker ids instead of a
        // speaker encoder.
        EXPECT_FALSE(assets->config.has_speaker_encoder);
        EXPECT_TRUE(assets->model_weights->has_tensor("talker.model.codec_embedding.weight"));
        EXPECT_TRUE(assets->speech_tokenizer_weights->has_tensor("decoder.decoder.6.conv.weight"));
        // The two weight sources stay apart even when both come from one GGUF file: a talker
        // tensor must not be visible through the speech tokenizer's source.
        EXPECT_FALSE(assets->speech_tokenizer_weights->has_tensor("talker.model.codec_embedding.weight"));
        EXPECT_TRUE(assets->bundle.has_file("merges"));
        // Text files are looked up by a short key, so the same call works for the directory and
        // for the packed file.
        EXPECT_NE(assets->bundle.read_text("vocab").find("assistant"), std::string::npos);
    }
}

TEST(Qwen3TTSAssets, MissingFileFailsWithoutRecord) {
    TempDirectory root;
    model_writers::write_qwen3_tts_model(root.path(), {});
    // The package is complete except for this one file, so the error can only come from its
    // absence.
    std::filesystem::remove(root.path() / "speech_tokenizer" / "config.json");
    EXPECT_THROW(load_qwen3_tts_assets(root.path()), std::runtime_error);
}

using Edit = std::function<Documents(Documents)>;

void write_text(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // load reads it. Binary mode keeps line ends unchanged.
    std::ofstream(path, std::ios::binary) << text;
}

// Rewrites the package's two configuration files through `edit` (none: left as written), loads it
// and gives the load's error ("" when it loads).
std::string load_error_after_edit(const std::filesystem::path& root, const Edit& edit) {
    if (edit) {
        // The generation document is passed in as a default value and is not written back, so an
        // edit made to it here has no effect.
        const Documents d = edit({io::json::parse_file(root / "config.json"), {},
                                  io::json::parse_file(root / "speech_tokenizer" / "config.json")});
        write_text(root / "config.json", io::json::stringify(d.config));
        write_text(root / "speech_tokenizer" / "config.json", io::json::stringify(d.speech_tokenizer));
    }
    try {
        load_qwen3_tts_assets(root);
    } catch (const std::runtime_error& e) {
        // Only runtime errors become text; an exception of another type leaves this function and
        // fails the test.
        return e.what();
    }
    return "";
}

// Adds the speech encoder's first codebook to the speech tokenizer's file: enough for the loader
// to see the encoder without writing all of its 56 M values.
void add_speech_encoder_codebook(const std::filesystem::path& model_directory) {
    const std::filesystem::path file = model_directory / "speech_tokenizer" / "model.safetensors";
    const io::SafeTensorIndex index = io::load_safetensors_index(file);
    std::ifstream in(file, std::ios::binary);
    // The whole file is read into memory first, because the same path is written again at the end.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<io::SafeTensorWriteEntry> entries;
    // Offsets in the index count from the start of the data section, not of the file. With
    // data_start 200, a tensor from 16 to 48 takes the file's bytes 216 to 248.
    for (const auto& [name, info] : index.tensors) {
        const auto* data = bytes.data() + index.data_start;
        entries.push_back({name, info.dtype, info.shape, {data + info.data_begin, data + info.data_end}});
    }
    // Zeros are enough, as only the tensor's name and shape matter here. 2048 entries of 256
    // four-byte floats make 2097152 bytes.
    entries.push_back({"encoder.quantizer.semantic_residual_vector_quantizer.layers.0.codebook.embed_sum", "F32",
                       {2048, 256}, std::vector<std::uint8_t>(2048 * 256 * 4)});
    io::write_safetensors_file(file, entries);
}

// The speech encoder's codes (16 codebooks of 2048 entries) are voice-clone input for the talker,
// the code predictor and the decoder: a base model whose sizes cannot take them is refused at load.
TEST(Qwen3TTSAssets, BaseModelsWithTheSpeechEncoderMustTakeItsCodes) {
    // The shared start of each refusal; a case adds the setting that is too small and its value.
    const std::string refused = "Qwen3 TTS speech encoder codes (16 codebooks of 2048 entries) do not fit the ";
    const struct {
        const char* name;
        const char* type;
        bool sized;    // 16 code groups of 2048 entries, as with_qwen3_speech_encoder gives
        bool encoder;  // the speech tokenizer carries the encoder
        Edit edit;
        // Compared in full; an empty text means that the package must load.
        std::string error;
    } cases[] = {
        {"sized", "base", true, true, {}, ""},
        {"tiny", "base", false, true, {}, refused + "talker num_code_groups (4)"},
        {"tiny without the encoder", "base", false, false, {}, ""},
        {"tiny custom voice", "custom_voice", false, true, {}, ""},
        {"small code predictor", "base", true, true,
         [](Documents d) {
             // The predictor's settings sit two levels down, so the edit rebuilds the predictor,
             // then the talker and the config around it. Only this size is lowered, which makes it
             // the one the error has to name.
             const Value predictor =
                 with_member(d.config.require("talker_config").require("code_predictor_config"), "vocab_size", num(64));
             d.config = with_talker_member(d.config, "code_predictor_config", predictor);
             return d;
         },
         refused + "code predictor vocab_size (64)"},
        {"small talker vocabulary", "base", true, true,
         [](Documents d) {
             // 2000 is just short of the 2048 entries a codebook has, so codes from 2000 up would
             // have no id.
             d.config = with_talker_member(d.config, "vocab_size", num(2000));
             return d;
         },
         refused + "talker vocab_size (2000)"},
        {"small decoder codebooks", "base", true, true,
         [](Documents d) {
             // The limit applies to the decoder as well: 1024 entries cover only half of the
             // encoder's codes.
             const Value decoder =
                 with_member(d.speech_tokenizer.require("decoder_config"), "codebook_size", num(1024));
             d.speech_tokenizer = with_member(d.speech_tokenizer, "decoder_config", decoder);
             return d;
         },
         refused + "speech decoder codebook_size (1024)"},
    };
    for (const auto& c : cases) {
        TempDirectory directory;
        model_writers::Qwen3TTSTinyModel model;
        model.tts_model_type = c.type;
        if (c.sized) {
            // Gives the model the sizes that take the encoder's codes. The tiny cases skip this
            // and keep their 4 code groups.
            model = model_writers::with_qwen3_speech_encoder(model);
            model.speech_encoder_weights = false;  // added below, in part
        }
        model_writers::write_qwen3_tts_model(directory.path(), model);
        // Must follow the write, since it extends the speech tokenizer file already on disk, and
        // precede the load that looks for the encoder.
        if (c.encoder) add_speech_encoder_codebook(directory.path());
        EXPECT_EQ(load_error_after_edit(directory.path(), c.edit), c.error) << c.name;
    }

    // The writer itself refuses to pair the encoder with sizes that cannot take its codes.
    TempDirectory directory;
    model_writers::Qwen3TTSTinyModel unsized;
    unsized.tts_model_type = "base";
    // Asks for the encoder's weights without the sizes that with_qwen3_speech_encoder would set.
    unsized.speech_encoder_weights = true;
    EXPECT_THROW(model_writers::write_qwen3_tts_model(directory.path() / "model", unsized), std::invalid_argument);
    // The refusal has to come before anything is created, so that no partly written package is
    // left behind.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "model"));
}

// A damaged configuration that counts far more layers or codebooks than the package holds is
// refused at once: the load must not build (and hold in memory) an entry for each of them.
TEST(Qwen3TTSAssets, CountsPastThePackagesTensorsAreRefused) {
    const Value huge = num(100000000);
    // Sets one count in the decoder's settings, which live in the speech tokenizer's document and
    // not in the main config.
    const auto decoder_member = [&](Documents d, const char* key) {
        d.speech_tokenizer =
            with_member(d.speech_tokenizer, "decoder_config",
                        with_member(d.speech_tokenizer.require("decoder_config"), key, huge));
        return d;
    };
    const struct {
        // Also used to build the expected message, so it must match the wording of the error.
        const char* name;
        Edit edit;
    } cases[] = {
        {"talker num_hidden_layers",
         [&](Documents d) {
             d.config = with_talker_member(d.config, "num_hidden_layers", huge);
             return d;
         }},
        {"code predictor num_hidden_layers",
         [&](Documents d) {
             const Value predictor = with_member(d.config.require("talker_config").require("code_predictor_config"),
                                                 "num_hidden_layers", huge);
             d.config = with_talker_member(d.config, "code_predictor_config", predictor);
             return d;
         }},
        {"speech decoder num_hidden_layers", [&](Documents d) { return decoder_member(d, "num_hidden_layers"); }},
        {"speech decoder num_quantizers", [&](Documents d) { return decoder_member(d, "num_quantizers"); }},
    };
    for (const auto& c : cases) {
        TempDirectory directory;
        const std::filesystem::path& root = directory.path();
        model_writers::write_qwen3_tts_model(root, model_writers::Qwen3TTSTinyModel{});
        // Only the start of the message is compared, up to the configured count; the rest is left
        // open. The whole loader runs here, because a count can be judged only against the tensors
        // present.
        EXPECT_THAT(load_error_after_edit(root, c.edit),
                    ::testing::StartsWith(std::string("Qwen3 TTS ") + c.name + " (100000000) is more than the "))
            << c.name;
    }
}

// The type picks the model that is written before the edit, and the message must match exactly.
struct RejectedCase {
    const char* name;
    const char* type;
    Edit edit;
    const char* message;
};

TEST(Qwen3TTSConfigParse, RejectsWithExactMessages) {
    // Returns an edit that captures key and value by copy, because it runs long after this call
    // has returned. An absent value removes the key.
    const auto config_edit = [](const std::string& key, std::optional<Value> value) -> Edit {
        return [=](Documents d) {
            d.config = with_member(d.config, key, value);
            return d;
        };
    };
    const auto talker_edit = [](const std::string& key, std::optional<Value> value) -> Edit {
        return [=](Documents d) {
            d.config = with_talker_member(d.config, key, value);
            return d;
        };
    };
    // The entry for aria stays valid, so the error must name the other speaker and not merely the
    // first one.
    const auto dialect = [](const char* speaker, Value value) -> Edit {
        return [=](Documents d) {
            d.config = with_talker_member(d.config, "spk_is_dialect",
                                          Value::make_object({{"aria", Value::make_bool(false)}, {speaker, value}}));
            return d;
        };
    };
    const std::vector<RejectedCase> cases = {
        {"other case of base", "base", config_edit("tts_model_type", str("Base")),
         "Qwen3 TTS unsupported tts_model_type: Base"},
        {"unknown type", "base", config_edit("tts_model_type", str("clone")),
         "Qwen3 TTS unsupported tts_model_type: clone"},
        {"wrong tokenizer before missing speakers", "custom_voice",
         [](Documents d) {
             // Two things are wrong at once, the tokenizer type and the speaker ids. The expected
             // message fixes the order: the tokenizer type is checked first.
             d.config = with_member(with_talker_member(d.config, "spk_id", std::nullopt), "tokenizer_type",
                                    str("qwen3_tts_tokenizer_25hz"));
             return d;
         },
         "Qwen3 TTS currently supports qwen3_tts_tokenizer_12hz"},
        {"wrong tokenizer before missing speaker encoder", "voice_design",
         [](Documents d) {
             // A voice design model is written without a speaker encoder section, so relabelling
             // it as base gives a base model that lacks one. Here too the tokenizer type must be
             // reported first.
             d.config = with_member(with_member(d.config, "tts_model_type", str("base")), "tokenizer_type", str("x"));
             return d;
         },
         "Qwen3 TTS currently supports qwen3_tts_tokenizer_12hz"},
        {"custom voice without speakers", "custom_voice", talker_edit("spk_id", std::nullopt),
         "Qwen3 custom voice model must provide speaker ids"},
        {"base without speaker encoder", "base", config_edit("speaker_encoder_config", std::nullopt),
         "Qwen3 base TTS model must provide speaker_encoder_config for voice clone"},
        {"speech tokenizer type", "voice_design",
         [](Documents d) {
             d.speech_tokenizer = with_member(d.speech_tokenizer, "model_type", str("qwen3_tts_tokenizer_25hz"));
             return d;
         },
         "Qwen3 TTS speech tokenizer must be qwen3_tts_tokenizer_12hz"},
        {"dialect true", "custom_voice", dialect("bo", Value::make_bool(true)),
         "Qwen3 TTS speaker dialect must be false or a string for speaker: bo"},
        {"dialect number", "custom_voice", dialect("bo", num(1)),
         "Qwen3 TTS speaker dialect must be false or a string for speaker: bo"},
        {"missing talker config", "voice_design", config_edit("talker_config", std::nullopt),
         "missing required json key: talker_config"},
        {"missing code predictor", "voice_design", talker_edit("code_predictor_config", std::nullopt),
         "missing required json key: code_predictor_config"},
        {"missing required talker key", "voice_design", talker_edit("codec_pad_id", std::nullopt),
         "missing required json key: codec_pad_id"},
        {"fractional token id", "voice_design", config_edit("tts_pad_token_id", num(1.5)),
         "json number is not an integer"},
        // Generation limits beyond the talker's 4096 positions would size caches no request can use.
        {"max_new_tokens beyond the talker's positions", "voice_design",
         [](Documents d) {
             // Far beyond 32 bits, yet the message must show the number in full, so the range
             // check has to come before any narrowing.
             d.generation = Value::make_object({{"max_new_tokens", num(1e12)}});
             return d;
         },
         "Qwen3 TTS generation_config max_new_tokens 1000000000000 must be between 1 and the talker's "
         "max_position_embeddings 4096"},
        {"max_new_tokens one past the talker's positions", "voice_design",
         [](Documents d) {
             // The tiny model has 4096 positions, so 4097 is the first value refused at the upper
             // end.
             d.generation = Value::make_object({{"max_new_tokens", num(4097)}});
             return d;
         },
         "Qwen3 TTS generation_config max_new_tokens 4097 must be between 1 and the talker's "
         "max_position_embeddings 4096"},
        {"max_new_tokens zero", "voice_design",
         [](Documents d) {
             // The lower end: at least one token has to be allowed.
             d.generation = Value::make_object({{"max_new_tokens", num(0)}});
             return d;
         },
         "Qwen3 TTS generation_config max_new_tokens 0 must be between 1 and the talker's "
         "max_position_embeddings 4096"},
        {"missing decoder_config", "voice_design",
         [](Documents d) {
             d.speech_tokenizer = with_member(d.speech_tokenizer, "decoder_config", std::nullopt);
             return d;
         },
         "missing required json key: decoder_config"},
    };
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets newly written documents, so no edit carries over into the next.
        const Documents d = c.edit(written_documents(c.type));
        test_support::expect_error([&] { parse_qwen3_tts_config(d.config, d.generation, d.speech_tokenizer); }, c.message);
    }
}

// Covers settings that may be absent or of another kind without an error. Each case edits the
// documents and then inspects the parsed configuration.
TEST(Qwen3TTSConfigParse, DefaultsAndOptionalSections) {
    struct Case {
        const char* name;
        const char* type;
        Edit edit;
        std::function<void(const Qwen3TTSConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"voice design without speaker encoder", "voice_design", [](Documents d) { return d; },
         [](const Qwen3TTSConfig& c) {
             // Without the section the encoder's sizes are 0, not the defaults that apply when the
             // section exists but is empty.
             EXPECT_FALSE(c.has_speaker_encoder);
             EXPECT_EQ(c.speaker_enc_dim, 0);
             EXPECT_EQ(c.speaker_sample_rate, 0);
             EXPECT_EQ(c.tts_model_type, Qwen3TTSModelType::voice_design);
             EXPECT_EQ(c.tts_model_type_text, "voice_design");
         }},
        {"empty speaker encoder section", "base",
         [](Documents d) {
             d.config = with_member(d.config, "speaker_encoder_config", Value::make_object({}));
             return d;
         },
         [](const Qwen3TTSConfig& c) {
             EXPECT_TRUE(c.has_speaker_encoder);
             // The section's presence alone turns the encoder on; the keys it leaves out take
             // these defaults.
             EXPECT_EQ(c.speaker_enc_dim, 1024);
             EXPECT_EQ(c.speaker_sample_rate, 24000);
         }},
        {"max_new_tokens absent", "voice_design",
         [](Documents d) {
             // An empty object is accepted, so the whole generation document may be left without
             // settings.
             d.generation = Value::make_object({});
             return d;
         },
         [](const Qwen3TTSConfig& c) { EXPECT_EQ(c.max_new_tokens, 2048); }},
        {"max_new_tokens string", "voice_design",
         [](Documents d) {
             // A value of the wrong kind counts as absent: the string "100" gives the default
             // 2048, not 100 and not an error. A number out of range is refused instead, as the
             // test above shows.
             d.generation = Value::make_object({{"max_new_tokens", str("100")}});
             return d;
         },
         [](const Qwen3TTSConfig& c) { EXPECT_EQ(c.max_new_tokens, 2048); }},
        {"head_dim from hidden size", "voice_design",
         [](Documents d) {
             // Without head_dim the size is derived as hidden_size / num_attention_heads, here
             // 2048 / 16 = 128.
             Value talker = with_member(d.config.require("talker_config"), "head_dim", std::nullopt);
             talker = with_member(with_member(talker, "hidden_size", num(2048)), "num_attention_heads", num(16));
             Value predictor = with_member(talker.require("code_predictor_config"), "head_dim", std::nullopt);
             // Zero heads must give a head_dim of 0 instead of a division by zero.
             predictor = with_member(predictor, "num_attention_heads", num(0));
             d.config = with_member(d.config, "talker_config", with_member(talker, "code_predictor_config", predictor));
             return d;
         },
         [](const Qwen3TTSConfig& c) {
             EXPECT_EQ(c.talker.head_dim, 128);
             EXPECT_EQ(c.code_predictor.head_dim, 0);
         }},
        {"talker float and position defaults", "voice_design",
         [](Documents d) {
             Value talker = d.config.require("talker_config");
             for (const char* key : {"rms_norm_eps", "rope_theta", "max_position_embeddings", "codec_language_id"}) {
                 talker = with_member(talker, key, std::nullopt);
             }
             // rope_theta was removed in the loop and returns here as a string, so it tests the
             // fallback for a value of the wrong kind while the other three keys test absence.
             d.config = with_member(d.config, "talker_config", with_member(talker, "rope_theta", str("big")));
             return d;
         },
         [](const Qwen3TTSConfig& c) {
             EXPECT_FLOAT_EQ(c.talker.rms_norm_eps, 1e-6f);
             EXPECT_FLOAT_EQ(c.talker.rope_theta, 1000000.0f);
             // Differs from the 4096 the writer puts in the file, which shows that the value is
             // the parser's own default.
             EXPECT_EQ(c.talker.max_position_embeddings, 32768);
             EXPECT_TRUE(c.talker.codec_language_id.empty());
         }},
        {"dialects", "custom_voice",
         [](Documents d) {
             d.config =
                 with_talker_member(d.config, "spk_is_dialect",
                                    Value::make_object({{"aria", Value::make_bool(false)}, {"bo", str("sichuan")}}));
             return d;
         },
         [](const Qwen3TTSConfig& c) {
             // A dialect of false keeps the speaker's entry but with no value. The lookup with at
             // would throw if the entry had been dropped.
             EXPECT_EQ(c.talker.spk_is_dialect.at("aria"), std::nullopt);
             EXPECT_EQ(c.talker.spk_is_dialect.at("bo"), std::optional<std::string>("sichuan"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Documents d = c.edit(written_documents(c.type));
        // Parses in memory only, so no tensor has to match the edited sizes, such as the hidden
        // size of 2048 above.
        c.check(parse_qwen3_tts_config(d.config, d.generation, d.speech_tokenizer));
    }
}

}  // namespace
}  // namespace engine::models::qwen3_tts
