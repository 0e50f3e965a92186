/*
 * Exercises the Chatterbox loader on small generated packages, both as a GGUF file and as a
 * directory of safetensors files. The tests follow a package through can_load, inspect, load and
 * create_task_session, and compare what each step reports or refuses. Load tests start from
 * loadable_components and edit shapes, names or whole name spaces before writing, so a refusal can
 * be traced to that one change. Each test writes under a TempDirectory of its own, and tests with
 * several packages give each a separate path below it.
 */
#include "engine/models/chatterbox/chatterbox_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/families/default_loaders.h"
#include "tests/engine/models/chatterbox/chatterbox_small_package.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_directory.h"

namespace engine::models::chatterbox {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using ::testing::ElementsAre;
using ::testing::Field;

// Leaving out family leaves the request without a hint, which is a different case from naming the
// loader's own family.
runtime::ModelLoadRequest request_for(const fs::path& path, std::optional<std::string> family = std::nullopt) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    request.family = std::move(family);
    return request;
}

// Keeps the order of the assets, so comparisons on the result fix the order as well as the names.
std::vector<std::string> names_of(const std::vector<runtime::NamedAsset>& assets) {
    std::vector<std::string> names;
    for (const runtime::NamedAsset& asset : assets) names.push_back(asset.name);
    return names;
}

TEST(ChatterboxLoaderTest, IsTheFifthDefaultLoader) {
    const runtime::LoaderList loaders = runtime::default_loaders();
    // Guards the index 4 below, and a loader added to the defaults has to be accounted for here
    // too.
    ASSERT_EQ(loaders.size(), 5u);
    EXPECT_EQ(loaders[4]->family(), "chatterbox");
    EXPECT_TRUE(loaders[4]->family_aliases().empty());
}

TEST(ChatterboxLoaderTest, CanLoadOnlyChatterboxModelsAndOnlyUnderItsOwnHint) {
    const test_support::TempDirectory root("chatterbox_loader");
    const fs::path gguf = chatterbox_test::write_small_gguf_package(root.path() / "gguf");
    const fs::path safetensors = chatterbox_test::write_small_safetensors_package(root.path() / "safetensors");
    // A directory that exists and holds a config.json, but nothing of Chatterbox's. It shows that
    // the presence of a directory with a config is not enough.
    fs::create_directories(root.path() / "foreign");
    model_writers::write_text_file(root.path() / "foreign" / "config.json", "{}");
    const auto loader = make_chatterbox_loader();
    // The same GGUF is accepted without a hint and under its own family but turned down under
    // another family's name. The "missing" path is never created, and can_load must answer false
    // for it even with the right hint.
    const struct {
        fs::path path;
        std::optional<std::string> hint;
        bool expected;
    } cases[] = {
        {gguf, std::nullopt, true},
        {gguf, "chatterbox", true},
        {gguf, "cosyvoice3", false},
        {safetensors, std::nullopt, true},
        {safetensors, "chatterbox", true},
        {root.path() / "foreign", std::nullopt, false},
        {root.path() / "missing", "chatterbox", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loader->can_load(request_for(c.path, c.hint)), c.expected)
            << c.path << " " << c.hint.value_or("(no hint)");
    }
}

TEST(ChatterboxLoaderTest, APackageWithoutTheV3CheckpointFailsLoadAndInspectInBothLayouts) {
    const test_support::TempDirectory root("chatterbox_loader");
    // The second argument names what to leave out: a component's name space in the GGUF, a file
    // name in the directory layout.
    const fs::path paths[] = {
        chatterbox_test::write_small_gguf_package(root.path() / "gguf", "t3_multilingual_v3"),
        chatterbox_test::write_small_safetensors_package(root.path() / "safetensors", "t3_mtl23ls_v3.safetensors"),
    };
    const auto loader = make_chatterbox_loader();
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path);
        // Only the presence of an error is checked, not its text, so the two layouts may word it
        // differently.
        EXPECT_NE(error_of([&] { loader->load(request_for(path)); }), "<no error>");
        EXPECT_NE(error_of([&] { loader->inspect(request_for(path)); }), "<no error>");
        // The assets function is called directly as well, so the refusal does not depend on going
        // through the loader.
        EXPECT_NE(error_of([&] { load_chatterbox_assets(path); }), "<no error>");
    }
}

TEST(ChatterboxLoaderTest, LoadsTheFiveSourcesOfEitherLayout) {
    const test_support::TempDirectory root("chatterbox_loader");
    const fs::path paths[] = {
        chatterbox_test::write_small_gguf_package(root.path() / "gguf"),
        chatterbox_test::write_small_safetensors_package(root.path() / "safetensors"),
    };
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path);
        const std::shared_ptr<const ChatterboxAssets> assets = load_chatterbox_assets(path);
        // The list holds addresses of the shared pointers. The first dereference gives the
        // pointer, which is asserted non-null before the second reaches the tensor source.
        for (const auto* source : {&assets->voice_encoder_weights, &assets->s3gen_weights, &assets->t3_english_weights,
                                   &assets->t3_multilingual_v2_weights, &assets->t3_multilingual_v3_weights}) {
            ASSERT_TRUE(*source);
            EXPECT_TRUE((*source)->has_tensor("probe.bias"));
        }
        EXPECT_TRUE(assets->t3_multilingual_v3_weights->has_tensor("speech_pos_emb.emb.weight"));
        EXPECT_TRUE(assets->bundle.has_file("english_tokenizer"));
        EXPECT_TRUE(assets->bundle.has_file("multilingual_tokenizer"));
        // The tokenizers are read with the sources and kept: the sessions never read the files again.
        // (A GGUF's side files lie in a cache other tests share; the directory's are the package's own.)
        if (!fs::is_directory(path)) continue;
        for (const char* name : {"english_tokenizer", "multilingual_tokenizer"}) {
            model_writers::write_text_file(assets->bundle.require_file(name), "not a tokenizer");
        }
        // Both tokenizers go through the same English functions and must give the same start id.
        // The encoding is checked just for producing ids, not for which ones.
        for (const auto* tokenizer : {&assets->english_tokenizer, &assets->multilingual_tokenizer}) {
            ASSERT_TRUE(*tokenizer);
            EXPECT_EQ(chatterbox_english_start_token_id(**tokenizer), 255);
            EXPECT_FALSE(encode_chatterbox_english_text(**tokenizer, "hi").empty());
        }
    }
}

TEST(ChatterboxLoaderTest, InspectionDescribesTheModelAndListsItsOptionsAndAssets) {
    const test_support::TempDirectory root("chatterbox_loader");
    // The directory's name matters: it is expected back as the variant and as the last part of
    // model_root.
    const fs::path directory = chatterbox_test::write_small_safetensors_package(root.path() / "Chatterbox");
    const runtime::ModelInspection inspection = make_chatterbox_loader()->inspect(request_for(directory));

    EXPECT_EQ(inspection.metadata.family, "chatterbox");
    EXPECT_EQ(inspection.metadata.variant, "Chatterbox");
    EXPECT_EQ(inspection.metadata.description, "Chatterbox voice cloning and voice conversion loaded from local assets.");
    EXPECT_EQ(fs::path(inspection.model_root).filename(), "Chatterbox");
    // A GGUF's side files are read from where the container unpacks them; that directory names it.
    const fs::path gguf = chatterbox_test::write_small_gguf_package(root.path() / "Chatterbox-GGUF");
    const runtime::ModelInspection packed = make_chatterbox_loader()->inspect(request_for(gguf));
    // Compares two parts of the same result instead of a literal, because the name of the
    // unpacking directory is not fixed by this test.
    EXPECT_EQ(packed.metadata.variant, fs::path(packed.model_root).filename().string());
    EXPECT_EQ(packed.cli.request_options.size(), 15u);

    // ElementsAre fixes number and order at once, so a fourth task or a swapped pair fails.
    EXPECT_THAT(inspection.capabilities.tasks,
                ElementsAre(Field(&runtime::TaskCapability::task, runtime::VoiceTaskKind::tts),
                            Field(&runtime::TaskCapability::task, runtime::VoiceTaskKind::clon),
                            Field(&runtime::TaskCapability::task, runtime::VoiceTaskKind::vc)));
    for (const runtime::TaskCapability& task : inspection.capabilities.tasks) {
        // Equality with a one-element vector means offline must be the single mode, not just one
        // of several.
        EXPECT_EQ(task.modes, std::vector<runtime::RunMode>{runtime::RunMode::offline});
    }
    EXPECT_EQ(inspection.capabilities.languages,
              (std::vector<std::string>{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it", "ko", "ms", "nl",
                                        "no", "pl", "pt", "sv", "sw", "tr"}));
    EXPECT_TRUE(inspection.capabilities.supports_speaker_reference);
    EXPECT_TRUE(inspection.capabilities.supports_style_condition);
    EXPECT_FALSE(inspection.capabilities.supports_timestamps);

    const runtime::ModelCliInterface& cli = inspection.cli;
    // These two stop the test on a mismatch because entries are read by fixed index further down,
    // up to 12 for the request options and 3 for the session options.
    ASSERT_EQ(cli.request_options.size(), 15u);
    ASSERT_EQ(cli.session_options.size(), 9u);
    EXPECT_TRUE(cli.load_options.empty());
    std::vector<std::string> request_names;
    for (const runtime::CliOptionInfo& option : cli.request_options) {
        request_names.push_back(option.name);
        EXPECT_FALSE(option.required) << option.name;
    }
    // The order listed here is what the indexes below rely on: 0 is exaggeration, 7 max_tokens, 11
    // seed and 12 source_audio. Inserting an option means shifting them.
    EXPECT_EQ(request_names, (std::vector<std::string>{"exaggeration", "guidance_scale", "temperature",
                                                       "repetition_penalty", "min_p", "top_p", "flow_guidance_scale",
                                                       "max_tokens", "do_sample", "stop_on_eos", "num_inference_steps",
                                                       "seed", "source_audio", "target_voice", "text_chunk_size"}));
    const runtime::CliOptionInfo& exaggeration = cli.request_options[0];
    EXPECT_EQ(exaggeration.type, "float");
    // Defaults and limits are kept as text, so "0.50" would not match although the number is the
    // same.
    EXPECT_EQ(exaggeration.default_value, "0.5");
    EXPECT_EQ(exaggeration.description,
              "Emotion exaggeration. Captured during clone preparation; changing "
              "it on the same prepared session is "
              "rejected. Default: 0.5.");
    const runtime::CliOptionInfo& seed = cli.request_options[11];
    EXPECT_EQ(seed.type, "int");
    // No default is reported, in line with the description: leaving out the seed picks a random
    // one, so there is no fixed value to show.
    EXPECT_EQ(seed.default_value, std::nullopt);
    EXPECT_EQ(seed.min_value, "0");
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value.
    EXPECT_EQ(seed.max_value, "4294967295");
    EXPECT_EQ(seed.description,
              "Sampling seed; omitted chooses a random seed. Captured during "
              "clone preparation; changing it on the "
              "same prepared session is rejected.");
    EXPECT_EQ(cli.request_options[7].min_value, "1");
    EXPECT_EQ(cli.request_options[12].type, "audio_path");

    std::vector<std::string> session_names;
    for (const runtime::CliOptionInfo& option : cli.session_options) {
        session_names.push_back(option.name);
        // No session option reports an upper limit. One that gains a limit needs this check
        // narrowed.
        EXPECT_EQ(option.max_value, std::nullopt) << option.name;
    }
    EXPECT_EQ(session_names, (std::vector<std::string>{
                                 "chatterbox.weight_type", "chatterbox.t3_weight_type", "chatterbox.multilingual_t3",
                                 "chatterbox.conditionals_cache_slots", "chatterbox.vc_reference_cache_slots",
                                 "chatterbox.mem_saver", "chatterbox.encoder_condition_samples",
                                 "chatterbox.decoder_condition_samples", "chatterbox.t3_speech_cond_prompt_len"}));
    // A choice among fixed values is reported as the values joined by "|". These are the five of
    // the weight_type_full preset, in the same order.
    EXPECT_EQ(cli.session_options[0].type, "native|f32|f16|bf16|q8_0");
    EXPECT_EQ(cli.session_options[0].default_value, std::nullopt);
    EXPECT_EQ(cli.session_options[2].type, "v2|v3");
    // Index 3 is chatterbox.conditionals_cache_slots, for which zero slots is an allowed setting.
    EXPECT_EQ(cli.session_options[3].min_value, "0");

    // The side files are listed as configs under their bundle names, separately from the five
    // weight sources counted next.
    EXPECT_EQ(names_of(inspection.configs), (std::vector<std::string>{"english_tokenizer", "multilingual_tokenizer",
                                                                      "cangjie_mapping", "builtin_conditionals"}));
    EXPECT_EQ(inspection.weights.size(), 5u);
}

TEST(ChatterboxLoaderTest, TheLoadedModelCreatesOfflineSessionsOfItsThreeTasksOnly) {
    const test_support::TempDirectory root("chatterbox_loader");
    // Uses loadable_components because load checks tensor names and shapes, as the refusal cases
    // further down show.
    const fs::path gguf = model_writers::write_chatterbox_package(root.path() / "model", {},
                                                                  chatterbox_test::loadable_components());
    const std::unique_ptr<runtime::ILoadedVoiceModel> model = make_chatterbox_loader()->load(request_for(gguf));
    EXPECT_EQ(model->metadata().family, "chatterbox");
    EXPECT_EQ(model->capabilities().languages.size(), 19u);

    using runtime::RunMode;
    using runtime::VoiceTaskKind;
    // Task and mode are refused with different texts. Each request is wrong in one respect only,
    // so the result does not depend on which check comes first.
    EXPECT_EQ(error_of([&] {
                  model->create_task_session({VoiceTaskKind::asr, RunMode::offline}, {});
              }),
              "Chatterbox supports TTS, voice cloning, and voice conversion");
    EXPECT_EQ(error_of([&] {
                  model->create_task_session({VoiceTaskKind::tts, RunMode::streaming}, {});
              }),
              "Chatterbox only supports offline mode");
    for (const VoiceTaskKind task : {VoiceTaskKind::tts, VoiceTaskKind::clon, VoiceTaskKind::vc}) {
        const std::unique_ptr<runtime::IVoiceTaskSession> session =
            model->create_task_session({task, RunMode::offline}, {});
        EXPECT_EQ(session->family(), "chatterbox");
        EXPECT_EQ(session->task_kind(), task);
        // The session is returned through the general interface. A null cast would mean that it
        // cannot be driven as an offline session.
        EXPECT_NE(dynamic_cast<runtime::IOfflineVoiceTaskSession*>(session.get()), nullptr);
    }
    // The constructor itself must reject null assets, since this path does not go through the
    // loader.
    EXPECT_EQ(error_of([] { ChatterboxLoadedModel({}, {}, nullptr); }), "Chatterbox loaded model requires assets");
}

// A package lists the languages it can speak, so a caller is told up front which ones it takes:
// those whose T3 checkpoint it holds, in the order of the family's list.
TEST(ChatterboxLoaderTest, APackageListsOnlyTheLanguagesWhoseCheckpointItHolds) {
    const std::vector<std::string> all{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it",
                                       "ko", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    std::vector<std::string> all_but_english = all;
    // Removes the one value and keeps the order of the rest, leaving 18 of the 19 languages.
    std::erase(all_but_english, "en");
    // hollow lists the name spaces replaced by a marker without a T3. Either multilingual
    // checkpoint alone still serves the 18 other languages, so the list shrinks to English only
    // when both are hollow. Without the English checkpoint just "en" goes.
    const struct {
        std::vector<std::string> hollow;
        std::vector<std::string> languages;
    } cases[] = {
        {{}, all},
        {{"t3_multilingual_v2", "t3_multilingual_v3"}, {"en"}},
        {{"t3_multilingual_v2"}, all},
        {{"t3_multilingual_v3"}, all},
        {{"t3_english"}, all_but_english},
    };
    const test_support::TempDirectory root("chatterbox_loader");
    int index = 0;
    for (const auto& c : cases) {
        // Recorded before index++ below, so the number in a failure is also the name of the
        // package's directory.
        SCOPED_TRACE(index);
        std::vector<model_writers::SyntheticComponent> components = chatterbox_test::loadable_components();
        for (model_writers::SyntheticComponent& component : components) {
            if (std::find(c.hollow.begin(), c.hollow.end(), component.prefix) != c.hollow.end()) {
                component = model_writers::chatterbox_english_only_marker(component.prefix);
            }
        }
        const fs::path gguf =
            model_writers::write_chatterbox_package(root.path() / std::to_string(index++), {}, components);
        const auto loader = make_chatterbox_loader();
        EXPECT_EQ(loader->load(request_for(gguf))->capabilities().languages, c.languages);
        // load and inspect must agree, so a caller who only inspects a package sees the same
        // languages as one who loads it.
        EXPECT_EQ(loader->inspect(request_for(gguf)).capabilities.languages, c.languages);
        // This call takes no package, so it reports the whole family's list even when the package
        // at hand holds less.
        EXPECT_EQ(loader->advertised_capabilities().languages, all);
    }
}

// The components are built on first use, so the load checks what they will read: a package
// that could never speak is refused by its load, not by its first synthesis.
TEST(ChatterboxLoaderTest, LoadRefusesWhatTheComponentsCouldNeverRead) {
    using model_writers::SyntheticComponent;
    // Returns a reference into the vector, so assigning to its shape changes the package about to
    // be written. A name that is not found throws, so a renamed tensor breaks the test instead of
    // leaving the package unedited.
    const auto tensor_of = [](std::vector<SyntheticComponent>& components, const std::string& prefix,
                              const std::string& name) -> model_writers::SyntheticTensor& {
        for (SyntheticComponent& component : components) {
            if (component.prefix != prefix) continue;
            for (model_writers::SyntheticTensor& tensor : component.tensors) {
                if (tensor.name == name) return tensor;
            }
        }
        throw std::runtime_error("no tensor " + prefix + "/" + name);
    };
    // Does nothing when no tensor matches. The case then fails on its own, because the expected
    // "missing tensor" message does not come.
    const auto drop = [](std::vector<SyntheticComponent>& components, const std::string& prefix,
                         const std::string& name) {
        for (SyntheticComponent& component : components) {
            if (component.prefix != prefix) continue;
            std::erase_if(component.tensors, [&](const auto& tensor) { return tensor.name == name; });
        }
    };
    // Swaps the whole component for the marker, unlike drop, which takes away one tensor and
    // leaves a checkpoint that is incomplete.
    const auto hollow = [](std::vector<SyntheticComponent>& components, const std::string& prefix) {
        for (SyntheticComponent& component : components) {
            if (component.prefix == prefix) component = model_writers::chatterbox_english_only_marker(prefix);
        }
    };
    // The vocabulary opens as an array and the text then ends, so it is not valid JSON.
    const std::string garbage_tokenizer = "{\"model\": {\"type\": \"BPE\", \"vocab\": [";
    // edit changes the components before they are written. message is the beginning of the
    // expected error, or "<no error>" when the load must succeed.
    const struct {
        const char* name;
        std::function<void(std::vector<SyntheticComponent>&)> edit;
        // Null keeps the tokenizer, whereas an empty string is a replacement too and writes an
        // empty file.
        const char* tokenizer_text;  // replaces tokenizer.json when set
        std::string message;
    } cases[] = {
        {"as written", [](auto&) {}, nullptr, "<no error>"},
        // The width is read from the text embedding: swapped, it disagrees with the perceiver.
        {"English text embedding stored as [width, rows]",
         [&](auto& c) { tensor_of(c, "t3_english", "text_emb.weight").shape = {8, 6}; }, nullptr,
         "tensor shape mismatch for cond_enc.spkr_enc.weight"},
        {"v3 perceiver query with a leading rank too many",
         [&](auto& c) { tensor_of(c, "t3_multilingual_v3", "cond_enc.perceiver.pre_attention_query").shape = {1, 1, 32, 8}; },
         nullptr, "tensor shape mismatch for cond_enc.perceiver.pre_attention_query"},
        {"v2 down projection one row short",
         [&](auto& c) { tensor_of(c, "t3_multilingual_v2", "tfmr.layers.0.mlp.down_proj.weight").shape = {7, 16}; },
         nullptr, "tensor shape mismatch for tfmr.layers.0.mlp.down_proj.weight"},
        // A name space without a T3 (a conversion for fewer languages) refuses only the languages
        // that need it, when a session is asked for one; part of a T3 is a broken checkpoint.
        {"English only: the multilingual name spaces hold no T3",
         [&](auto& c) {
             // With both multilingual name spaces hollow the package must still load, since
             // English remains.
             hollow(c, "t3_multilingual_v2");
             hollow(c, "t3_multilingual_v3");
         },
         nullptr, "<no error>"},
        {"no English T3", [&](auto& c) { hollow(c, "t3_english"); }, nullptr, "<no error>"},
        {"v2 name space holding the conditioning encoder alone",
         [&](auto& c) {
             // Strips everything but the conditioning encoder from the v2 name space. What remains
             // counts as part of a T3, so the load must fail and name text_emb.weight, where a
             // wholly hollow name space would pass.
             for (SyntheticComponent& component : c) {
                 if (component.prefix != "t3_multilingual_v2") continue;
                 std::erase_if(component.tensors,
                               [](const auto& tensor) { return !tensor.name.starts_with("cond_enc."); });
             }
         },
         nullptr, "missing tensor in namespace t3_multilingual_v2: text_emb.weight"},
        {"v3 name space without a down projection",
         [&](auto& c) { drop(c, "t3_multilingual_v3", "tfmr.layers.0.mlp.down_proj.weight"); }, nullptr,
         "missing tensor in namespace t3_multilingual_v3: tfmr.layers.0.mlp.down_proj.weight"},
        {"speech head of another vocabulary",
         [&](auto& c) { tensor_of(c, "t3_english", "speech_head.weight").shape = {9, 8}; }, nullptr,
         "tensor shape mismatch for speech_head.weight"},
        {"voice encoder without its projection bias", [&](auto& c) { drop(c, "voice_encoder", "proj.bias"); }, nullptr,
         "missing tensor in namespace voice_encoder: proj.bias"},
        {"voice encoder input layer of another width",
         [&](auto& c) { tensor_of(c, "voice_encoder", "lstm.weight_ih_l0").shape = {1024, 80}; }, nullptr,
         "tensor shape mismatch for lstm.weight_ih_l0"},
        // S3Gen's networks are built on first use too; their tensors are checked at the load.
        {"flow speaker projection stored as [in, out]",
         [&](auto& c) { tensor_of(c, "s3gen", "flow.spk_embed_affine_layer.weight").shape = {192, 80}; }, nullptr,
         "tensor shape mismatch for flow.spk_embed_affine_layer.weight"},
        {"flow decoder projection with a leading rank too many",
         [&](auto& c) { tensor_of(c, "s3gen", "flow.decoder.estimator.final_proj.weight").shape = {1, 80, 256, 1}; },
         nullptr, "tensor shape mismatch for flow.decoder.estimator.final_proj.weight"},
        {"vocoder harmonic mixer one input too many",
         [&](auto& c) { tensor_of(c, "s3gen", "mel2wav.m_source.l_linear.weight").shape = {1, 10}; }, nullptr,
         "tensor shape mismatch for mel2wav.m_source.l_linear.weight"},
        {"speaker encoder head kernel of another size",
         [&](auto& c) { tensor_of(c, "s3gen", "speaker_encoder.head.conv1.weight").shape = {32, 1, 5, 5}; },
         nullptr, "tensor shape mismatch for speaker_encoder.head.conv1.weight"},
        {"speech tokenizer memory kernel of another width",
         [&](auto& c) {
             tensor_of(c, "s3gen", "tokenizer.encoder.blocks.0.attn.fsmn_block.weight").shape = {1280, 1, 29};
         },
         nullptr, "tensor shape mismatch for tokenizer.encoder.blocks.0.attn.fsmn_block.weight"},
        {"tokenizer cut off", [](auto&) {}, garbage_tokenizer.c_str(), "Chatterbox tokenizer file is invalid ("},
        {"tokenizer empty", [](auto&) {}, "", "Chatterbox tokenizer file is invalid ("},
    };
    const test_support::TempDirectory root("chatterbox_loader");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case keeps a replaced tokenizer.json from reaching the next case.
        const fs::path directory = root.path() / std::to_string(index++);
        std::vector<SyntheticComponent> components = chatterbox_test::loadable_components();
        // Runs outside error_of, so an exception from tensor_of ends the test and is not mistaken
        // for a refusal by the loader.
        c.edit(components);
        model_writers::write_chatterbox_side_files(directory);
        // Comes after write_chatterbox_side_files so that the replacement is the text that stays,
        // and before the GGUF is written, because that writer is handed the same directory.
        if (c.tokenizer_text != nullptr) model_writers::write_text_file(directory / "tokenizer.json", c.tokenizer_text);
        const fs::path gguf = directory / "chatterbox.gguf";
        model_writers::write_synthetic_gguf(directory, gguf, components, assets::TensorStorageType::f32, 1,
                                            "chatterbox", {"conds.pt"});
        const std::string error = error_of([&] { make_chatterbox_loader()->load(request_for(gguf)); });
        // Cuts the error to the length of the expected text, so details after it, such as those
        // following "is invalid (", may vary. An error shorter than the expectation stays whole
        // and fails the comparison.
        EXPECT_EQ(error.substr(0, c.message.size()), c.message);
    }
}

// A package cut off inside its tensor data is refused by its load in every family's loader,
// since each GGUF source checks its tensors' ranges when it is opened.
TEST(ChatterboxLoaderTest, LoadRefusesAPackageCutOffInsideItsTensors) {
    const test_support::TempDirectory root("chatterbox_loader");
    const fs::path gguf =
        model_writers::write_chatterbox_package(root.path() / "cut", {}, chatterbox_test::loadable_components());
    // Truncates the file in place to half its size. The cut has to fall inside the tensor data,
    // because one in the header could not give the out-of-bounds message expected below.
    fs::resize_file(gguf, fs::file_size(gguf) / 2);
    const std::string error = error_of([&] { make_chatterbox_loader()->load(request_for(gguf)); });
    // A result of 0 means the error starts with this text. What follows it is left open.
    EXPECT_EQ(error.rfind("GGUF tensor data range is out of bounds: ", 0), 0u) << error;
}

}  // namespace
}  // namespace engine::models::chatterbox
