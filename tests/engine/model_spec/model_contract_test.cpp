/*
 * Checks what the contract operations make of a model document: metadata, command line options,
 * capabilities and dependencies. Some tests pin the values of builtin rows; others patch a small
 * version 1 or legacy document, install it through use() and then call the operations, which find
 * it through the active scope and not through an argument. A document must therefore be installed
 * before it is read. Failures are compared as text through error_of, which gives "<no error>" when
 * nothing is thrown.
 */
#include "engine/model_spec/model_contract.h"

#include "engine/model_spec/builtin_model_specs.h"
#include "engine/model_spec/spec_lookup.h"
#include "tests/engine/model_spec/builtin_legacy_families.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/model_spec/spec_test_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace ms = engine::model_spec;
namespace rt = engine::runtime;
namespace json = engine::io::json;
namespace fs = std::filesystem;
using io_test::error_of;
using model_spec_test::legacy_document;
using model_spec_test::v1_document;
using model_spec_test::Value;
using model_spec_test::with_value;
using model_spec_test::without_value;
using RunModes = std::vector<rt::RunMode>;

// Keeps the order of the options, so a comparison with the result checks the order as well as the
// names.
std::vector<std::string> names_of(const std::vector<rt::CliOptionInfo>& options) {
    std::vector<std::string> names;
    for (const rt::CliOptionInfo& option : options) {
        names.push_back(option.name);
    }
    return names;
}

// The result refers into the caller's vector and is valid only as long as that vector is. A
// missing name throws, which fails the test with the name in the message instead of dereferencing
// end().
const rt::CliOptionInfo& option_named(const std::vector<rt::CliOptionInfo>& options, const std::string& name) {
    const auto found =
        std::find_if(options.begin(), options.end(), [&](const rt::CliOptionInfo& option) { return option.name == name; });
    if (found == options.end()) {
        throw std::runtime_error("no option " + name);
    }
    return *found;
}

// Documents are given to the contract operations as an override file, which the lookup uses
// whatever family it describes.
class ModelContractTest : public model_spec_test::SpecTreeTest {
protected:
    // Each call rewrites the same override.json. The previous scope is ended first, so the
    // overrides of one test do not nest and the file is not replaced while a scope still points at
    // it.
    void use(const Value& document) {
        scope_.reset();
        scope_.emplace(write_json("override.json", document), fs::path());
    }

    // GoogleTest runs TearDown before it destroys the fixture's members. Without the reset the
    // override would still be installed while the base class tears down.
    void TearDown() override {
        scope_.reset();
        SpecTreeTest::TearDown();
    }

    // Empty until use() is called; a test that does not call it sees the normal lookup, builtin
    // rows included.
    std::optional<ms::ScopedSpecOverride> scope_;
};

// Reads one builtin row through each operation. The literal values belong to that document, so a
// change of its options, files or languages has to be repeated here.
TEST_F(ModelContractTest, BuiltinCosyvoice3) {
    const std::optional<rt::ModelMetadata> metadata = ms::model_metadata("cosyvoice3");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->family, "cosyvoice3");
    EXPECT_EQ(metadata->variant, "CosyVoice3");
    EXPECT_EQ(metadata->weight_files,
              (std::vector<std::string>{"CosyVoice3-GGUF/cosyvoice3-q8_0.gguf", "CosyVoice3-GGUF/cosyvoice3-f32.gguf"}));
    EXPECT_EQ(metadata->resource_files,
              (std::vector<std::string>{"CosyVoice-BlankEN/config.json", "CosyVoice-BlankEN/merges.txt",
                                        "CosyVoice-BlankEN/tokenizer_config.json", "CosyVoice-BlankEN/vocab.json",
                                        "cosyvoice3.yaml"}));

    const std::optional<rt::ModelCliInterface> cli = ms::cli_interface("cosyvoice3");
    ASSERT_TRUE(cli);
    ASSERT_EQ(cli->request_options.size(), 10U);
    ASSERT_EQ(cli->session_options.size(), 8U);
    EXPECT_TRUE(cli->load_options.empty());
    // Request options of this family carry no dot, while its session options carry the family
    // prefix. The two loops check this for the full lists, beyond the few options looked at one by
    // one below.
    for (const rt::CliOptionInfo& option : cli->request_options) {
        EXPECT_EQ(option.name.find('.'), std::string::npos) << option.name;
    }
    for (const rt::CliOptionInfo& option : cli->session_options) {
        EXPECT_TRUE(option.name.starts_with("cosyvoice3.")) << option.name;
    }
    const rt::CliOptionInfo& weight_type = option_named(cli->session_options, "cosyvoice3.weight_type");
    EXPECT_EQ(weight_type.type, "native|f32|f16|bf16|q8_0|q4_0|q4_k");
    // Defaults are kept as JSON text: a string default keeps its quotes, while the number 1986 and
    // the boolean false further down appear bare.
    EXPECT_EQ(weight_type.default_value, "\"native\"");
    EXPECT_FALSE(weight_type.required);
    const rt::CliOptionInfo& seed = option_named(cli->request_options, "seed");
    EXPECT_EQ(seed.type, "int");
    EXPECT_EQ(seed.default_value, "1986");
    EXPECT_EQ(seed.min_value, "0");
    // A limit that was not declared is nullopt, which differs from an empty text. The same holds
    // for the default of "cosyvoice3.lora".
    EXPECT_EQ(seed.max_value, std::nullopt);
    EXPECT_EQ(option_named(cli->session_options, "cosyvoice3.mem_saver").default_value, "false");
    EXPECT_EQ(option_named(cli->session_options, "cosyvoice3.lora").default_value, std::nullopt);

    const std::optional<rt::CapabilitySet> capabilities = ms::advertised_capabilities("cosyvoice3");
    ASSERT_TRUE(capabilities);
    ASSERT_EQ(capabilities->tasks.size(), 2U);
    EXPECT_EQ(capabilities->tasks[0].task, rt::VoiceTaskKind::tts);
    EXPECT_EQ(capabilities->tasks[1].task, rt::VoiceTaskKind::clon);
    EXPECT_EQ(capabilities->tasks[1].modes, RunModes{rt::RunMode::offline});
    EXPECT_EQ(capabilities->languages.size(), 10U);
    EXPECT_TRUE(capabilities->supports_speaker_reference);
    EXPECT_TRUE(capabilities->supports_style_condition);
    EXPECT_FALSE(capabilities->supports_timestamps);

    const std::optional<ms::ModelContract> contract = ms::find_model_contract("cosyvoice3");
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->metadata.variant, "CosyVoice3");
    EXPECT_EQ(contract->metadata.description, metadata->description);
    // The contract carries the same descriptive metadata as model_metadata but leaves both file
    // lists empty. Code that needs file names has to ask model_metadata, which filled them above.
    EXPECT_TRUE(contract->metadata.weight_files.empty());
    EXPECT_TRUE(contract->metadata.resource_files.empty());
    EXPECT_EQ(contract->capabilities.tasks.size(), 2U);
    // The key sets hold as many names as the option lists counted above, so no two options of a
    // scope share a key.
    EXPECT_EQ(contract->request_option_keys.size(), 10U);
    EXPECT_TRUE(contract->request_option_keys.contains("seed"));
    EXPECT_EQ(contract->session_option_keys.size(), 8U);
    EXPECT_TRUE(contract->session_option_keys.contains("cosyvoice3.weight_type"));
    EXPECT_TRUE(contract->load_option_keys.empty());
    EXPECT_TRUE(ms::dependencies("cosyvoice3").empty());
}

// Holds each builtin row to one of two outcomes: listed as legacy, it answers with nothing;
// otherwise the four optional views must all have a value.
TEST_F(ModelContractTest, EveryBuiltinRowIsReadOrAnswersWithNothing) {
    for (const auto& row : ms::detail::builtin_model_spec_texts()) {
        const std::string family(row.family);
        // The list decides what is expected in both directions. A row that gains a contract has to
        // leave the list, and a new row without one has to join it.
        const bool legacy = model_spec_test::legacy_builtin_families.contains(family);
        // Turning an exception into text lets the loop go on to the next row and report the
        // failure under its family. The ASSERT inside leaves only the lambda, not the test.
        const std::string read = error_of([&] {
            const std::optional<ms::ModelContract> contract = ms::model_contract(family);
            ASSERT_EQ(contract.has_value(), !legacy);
            EXPECT_EQ(ms::model_metadata(family).has_value(), !legacy);
            EXPECT_EQ(ms::cli_interface(family).has_value(), !legacy);
            EXPECT_EQ(ms::advertised_capabilities(family).has_value(), !legacy);
            // Called only to see that it does not throw; the result differs from row to row and is
            // not checked.
            ms::dependencies(family);
            if (contract) {
                EXPECT_EQ(contract->metadata.family, family);
                EXPECT_FALSE(contract->capabilities.tasks.empty());
            }
        });
        EXPECT_EQ(read, "<no error>") << family;
    }
}

TEST_F(ModelContractTest, LegacyDocumentsAnswerWithNothing) {
    for (const char* family : {"qwen3_tts", "chatterbox"}) {
        EXPECT_EQ(ms::model_contract(family), std::nullopt) << family;
        EXPECT_EQ(ms::find_model_contract(family), std::nullopt) << family;
        EXPECT_EQ(ms::advertised_capabilities(family), std::nullopt) << family;
        EXPECT_EQ(ms::model_metadata(family), std::nullopt) << family;
        EXPECT_EQ(ms::cli_interface(family), std::nullopt) << family;
        EXPECT_TRUE(ms::dependencies(family).empty()) << family;
    }
    // Only a GGUF with a legacy document: no contract, instead of an error.
    write_gguf("legacy.gguf", legacy_document("demo_tts"));
    // Here the document comes from the model path and not from an override, so the fixture's own
    // scope stays empty and a local one is used.
    const ms::ScopedSpecOverride scope(std::nullopt, root_ / "legacy.gguf");
    // The two calls differ on a GGUF that holds only a legacy document: find_model_contract
    // answers with nothing, while model_contract throws and explains what was found.
    EXPECT_EQ(ms::find_model_contract("demo_tts"), std::nullopt);
    const std::string legacy_error = error_of([] { ms::model_contract("demo_tts"); });
    EXPECT_TRUE(legacy_error.starts_with("GGUF for family 'demo_tts' embeds a legacy model spec")) << legacy_error;
}

// Follows one version 1 document through the contract, then patches a fresh copy for each
// variation, so no variation depends on the one before it.
TEST_F(ModelContractTest, VersionOneDocument) {
    use(v1_document());
    const std::optional<ms::ModelContract> contract = ms::model_contract("demo_tts");
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->metadata.family, "demo_tts");
    EXPECT_EQ(contract->metadata.variant, "Demo TTS");
    ASSERT_EQ(contract->capabilities.tasks.size(), 2U);
    // The document states its modes once, and each task gets the full list. With "modes" patched
    // to ["offline"] below, both tasks have that one mode.
    for (const rt::TaskCapability& task : contract->capabilities.tasks) {
        EXPECT_EQ(task.modes, (RunModes{rt::RunMode::offline, rt::RunMode::streaming}));
    }
    EXPECT_EQ(contract->capabilities.languages, (std::vector<std::string>{"en", "ja"}));
    EXPECT_TRUE(contract->capabilities.supports_speaker_reference);
    EXPECT_FALSE(contract->capabilities.supports_style_condition);

    const rt::ModelCliInterface& cli = contract->cli;
    // Request names stay as declared, dots and all; the other scopes gain the family prefix.
    EXPECT_EQ(names_of(cli.request_options), (std::vector<std::string>{"temperature", "demo_tts.style"}));
    // Options keep their document order: index 1 here is the same option that the pointer
    // "/options/session/1" patches further down.
    EXPECT_EQ(names_of(cli.session_options), (std::vector<std::string>{"demo_tts.exec_plan", "demo_tts.weight_type"}));
    EXPECT_EQ(names_of(cli.load_options), (std::vector<std::string>{"demo_tts.vocoder"}));
    const rt::CliOptionInfo& temperature = cli.request_options[0];
    EXPECT_EQ(temperature.type, "float");
    EXPECT_EQ(temperature.description, "Sampling temperature.");
    EXPECT_EQ(temperature.default_value, "0.8");
    EXPECT_EQ(temperature.min_value, "0");
    EXPECT_EQ(temperature.max_value, "2");
    // The type text of an option with values is those values joined by "|", in place of a type
    // name such as "float".
    EXPECT_EQ(cli.request_options[1].type, "calm|bright");
    EXPECT_EQ(cli.request_options[1].default_value, "\"calm\"");
    // A preset lists its own values in its own order.
    EXPECT_EQ(cli.session_options[1].type, "native|f32|f16|bf16|q8_0");
    EXPECT_EQ(cli.load_options[0].type, "path");
    // The key sets hold the names as shown to the user, so a load option is found as
    // "demo_tts.vocoder" and not as the bare "vocoder" of the document.
    EXPECT_EQ(contract->request_option_keys, (std::unordered_set<std::string>{"temperature", "demo_tts.style"}));
    EXPECT_EQ(contract->load_option_keys, (std::unordered_set<std::string>{"demo_tts.vocoder"}));

    // The preset wins over values given beside it.
    use(with_value(v1_document(), "/options/session/1/values", json::parse(R"(["only", "these"])")));
    EXPECT_EQ(ms::model_contract("demo_tts")->cli.session_options[1].type, "native|f32|f16|bf16|q8_0");
    // An unknown preset stops the whole read, so a misspelled name cannot leave an option with an
    // empty or partial list of values.
    use(with_value(v1_document(), "/options/session/1/preset", Value::make_string("no_such_preset")));
    EXPECT_EQ(error_of([] { ms::model_contract("demo_tts"); }), "unknown model spec option preset: no_such_preset");

    // The document's own tasks and modes, whatever the family is asked for.
    use(with_value(with_value(v1_document(), "/tasks", json::parse(R"(["tts", "clone"])")), "/modes",
                   json::parse(R"(["offline"])")));
    // The override is taken for a family it does not describe, so this call succeeds although the
    // document says "demo_tts".
    const std::optional<rt::CapabilitySet> capabilities = ms::advertised_capabilities("another_name");
    ASSERT_TRUE(capabilities);
    ASSERT_EQ(capabilities->tasks.size(), 2U);
    EXPECT_EQ(capabilities->tasks[0].task, rt::VoiceTaskKind::tts);
    // The document spells the task "clone"; the enumerator it maps to is clon.
    EXPECT_EQ(capabilities->tasks[1].task, rt::VoiceTaskKind::clon);
    EXPECT_EQ(capabilities->tasks[0].modes, RunModes{rt::RunMode::offline});
    EXPECT_EQ(capabilities->tasks[1].modes, RunModes{rt::RunMode::offline});

    // An empty object is a valid contract with three empty lists. A missing or null "options" is
    // something else and is refused, as RefusedDocuments checks.
    use(with_value(v1_document(), "/options", json::parse("{}")));
    const rt::ModelCliInterface empty = ms::model_contract("demo_tts")->cli;
    EXPECT_TRUE(empty.request_options.empty());
    EXPECT_TRUE(empty.session_options.empty());
    EXPECT_TRUE(empty.load_options.empty());
}

// The flags are derived from the names listed under "capabilities". Each case replaces that whole
// object, so no name of the base document can influence the result.
TEST_F(ModelContractTest, CapabilityFlags) {
    struct Case {
        const char* capabilities;
        bool speaker_reference;
        bool style;
        bool timestamps;
    };
    // Several names lead to one flag: "emotion_control" and "style_control" both give style, while
    // "word_timestamps", "segments" and "speech_segments" give timestamps. The last row holds
    // names that must raise none of the three.
    const std::vector<Case> cases = {
        {R"({})", false, false, false},
        {R"({"clone": ["speaker_reference"]})", true, false, false},
        {R"({"tts": ["emotion_control"]})", false, true, false},
        {R"({"tts": ["style_control"]})", false, true, false},
        {R"({"asr": ["word_timestamps"]})", false, false, true},
        {R"({"asr": ["segments"]})", false, false, true},
        {R"({"vad": ["speech_segments"]})", false, false, true},
        {R"({"tts": ["long_form"], "asr": ["language_id"]})", false, false, false},
    };
    for (const Case& c : cases) {
        // Read without validation, so any task may carry any name here.
        use(with_value(v1_document(), "/capabilities", json::parse(c.capabilities)));
        const rt::CapabilitySet set = ms::model_contract("demo_tts")->capabilities;
        EXPECT_EQ(set.supports_speaker_reference, c.speaker_reference) << c.capabilities;
        EXPECT_EQ(set.supports_style_condition, c.style) << c.capabilities;
        EXPECT_EQ(set.supports_timestamps, c.timestamps) << c.capabilities;
    }
}

TEST_F(ModelContractTest, RefusedDocuments) {
    // Part of the compared error text, order included, so a task added to the engine's list or
    // moved within it has to be changed here too.
    const std::string all_tasks =
        "vad, asr, diar, sep, music, sfx, edit, audio_generation, tts, clone, vc, s2s, align, design, speaker, svc, "
        "midi, turn, wake_word, classify";
    // A patch sets the JSON value at the pointer, or removes the member for a null value text.
    using Patch = std::pair<const char*, const char*>;
    // The patches are applied in order to a fresh document. A failed expectation names only the
    // pointer of the first one, so that pointer should identify the case.
    struct Case {
        std::vector<Patch> patches;
        std::string expected;
    };
    // The version must be the number 1: the text "1" is refused like 2, 1.5 already fails as a
    // non-integer, and 1.0 passes because its value is whole. For "capabilities" and "options", a
    // JSON null counts as missing.
    const std::vector<Case> cases = {
        {{{"/schema_version", "2"}}, "model spec schema_version: expected 1"},
        {{{"/schema_version", "\"1\""}}, "model spec schema_version: expected 1"},
        {{{"/schema_version", "1.5"}}, "json number is not an integer"},
        {{{"/schema_version", "1.0"}}, "<no error>"},
        {{{"/capabilities", nullptr}}, "model spec has no capabilities contract"},
        {{{"/capabilities", "null"}}, "model spec has no capabilities contract"},
        {{{"/options", nullptr}}, "model spec has no options contract"},
        {{{"/options", "null"}}, "model spec has no options contract"},
        {{{"/modes", R"(["offline", "Offline"])"}}, "unknown model spec run mode: Offline"},
        {{{"/tasks", R"(["tts", "sing"])"}}, "unknown model spec task: sing (expected one of " + all_tasks + ")"},
        // Every mode is read before any task.
        {{{"/tasks", R"(["sing"])"}, {"/modes", R"(["later"])"}}, "unknown model spec run mode: later"},
        {{{"/family", nullptr}}, "missing required json key: family"},
    };
    for (const Case& c : cases) {
        Value document = v1_document();
        for (const auto& [pointer, value] : c.patches) {
            // A null C pointer removes the member, while the text "null" is parsed and stored as a
            // JSON null. Both are needed, since the cases cover the absent member as well as the
            // null one.
            document = value == nullptr ? without_value(document, pointer)
                                        : with_value(document, pointer, json::parse(value));
        }
        use(document);
        EXPECT_EQ(error_of([] { ms::model_contract("demo_tts"); }), c.expected) << c.patches[0].first;
    }
}

TEST_F(ModelContractTest, SectionsOfALegacyDocumentAreNotRead) {
    // Capabilities, options and sources alone do not make a contract: without "schema_version"
    // every view but the dependency list answers with nothing.
    Value document = legacy_document("demo_legacy");
    // Copies over the sections that a contract is read from but not "schema_version", so its
    // absence is what the answers below depend on.
    for (const char* key : {"capabilities", "options", "tasks", "modes", "display_name", "description"}) {
        document = with_value(document, std::string("/") + key, v1_document().require(key));
    }
    use(document);
    EXPECT_EQ(ms::model_contract("demo_legacy"), std::nullopt);
    EXPECT_EQ(ms::advertised_capabilities("demo_legacy"), std::nullopt);
    EXPECT_EQ(ms::cli_interface("demo_legacy"), std::nullopt);
    EXPECT_EQ(ms::model_metadata("demo_legacy"), std::nullopt);
}

// The lists are sorted by file name and not by key: the keys Config, tokenizer, vocab would put
// tokenizer.json before b/vocab.json. Upper case sorts first in byte order, hence Z.json at the
// head.
TEST_F(ModelContractTest, MetadataFileLists) {
    Value document = with_value(v1_document(), "/sources", json::parse(R"([
      {"format": "gguf", "roots": {"model": ".", "weights": "$gguf"},
       "files": {"tokenizer": "model:tokenizer.json", "vocab": "model:b/vocab.json", "Config": "model:Z.json"},
       "optional_files": {"extra": "model:a.txt"},
       "tensors": {"talker": {"source": "weights:", "prefix": "talker"}, "codec": "model:codec.gguf"},
       "optional_tensors": {"spare": "model:spare.gguf"}},
      {"format": "safetensors", "roots": {"model": "."},
       "files": {"tokenizer": "model:tokenizer.json", "merges": "model:merges.txt"},
       "tensors": {"talker": "model:talker.safetensors", "codec": "model:codec.gguf"}}
    ])"));
    // Package files open the weight list, so model.gguf and voices/extra.gguf precede the tensor
    // files of the sources.
    document = with_value(document, "/packages/1/files", json::parse(R"(["model.gguf", "voices/extra.gguf"])"));
    use(document);
    const std::optional<rt::ModelMetadata> metadata = ms::model_metadata("demo_tts");
    ASSERT_TRUE(metadata);
    // Each object's names in byte order, then the next object's new ones; repeats and empty
    // names are dropped, optional tensors are not listed.
    EXPECT_EQ(metadata->resource_files,
              (std::vector<std::string>{"Z.json", "b/vocab.json", "tokenizer.json", "a.txt", "merges.txt"}));
    // From the first source "weights:" leaves an empty name and is dropped, and codec.gguf is
    // added. The second source repeats codec.gguf and adds talker.safetensors. The optional
    // spare.gguf stays out.
    EXPECT_EQ(metadata->weight_files,
              (std::vector<std::string>{"model.gguf", "voices/extra.gguf", "codec.gguf", "talker.safetensors"}));
}

TEST_F(ModelContractTest, Dependencies) {
    // The three conditions compare with 0, "false" and false. They look alike but have different
    // JSON types, and the type is what selects the kind of value checked below.
    Value document = with_value(v1_document(), "/dependencies", json::parse(R"([
      {"kind": "model", "family": "demo_vocoder", "scope": "load", "option": "vocoder", "required": false,
       "required_when": [{"scope": "request", "option_key": "temperature", "equals": 0},
                         {"scope": "load", "option_key": "demo_tts.vocoder", "equals": "false"},
                         {"scope": "session", "option_key": "demo_tts.exec_plan", "equals": false}]},
      {"kind": "bundled_model", "family": "demo_codec", "scope": "load", "option": "vocoder", "required": true,
       "path": "codec/model.gguf"}
    ])"));
    use(document);
    // Keys are formed from the family asked for.
    const std::vector<ms::ModelDependency> found = ms::dependencies("renamed");
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].kind, "model");
    EXPECT_EQ(found[0].family, "demo_vocoder");
    EXPECT_EQ(found[0].scope, "load");
    EXPECT_EQ(found[0].option, "vocoder");
    // Formed from the argument "renamed" and the option "vocoder"; the "demo_tts" of the document
    // plays no part in it.
    EXPECT_EQ(found[0].option_key, "renamed.vocoder");
    EXPECT_FALSE(found[0].required);
    // An absent path is nullopt, so it can be told from a path that was given, as the second
    // dependency has one.
    EXPECT_EQ(found[0].path, std::nullopt);
    ASSERT_EQ(found[0].required_when.size(), 3U);
    const auto& conditions = found[0].required_when;
    EXPECT_EQ(conditions[0].scope, "request");
    // The key of a condition is taken as written: "temperature" gains no "renamed." prefix, unlike
    // the dependency's own option key.
    EXPECT_EQ(conditions[0].option_key, "temperature");
    EXPECT_EQ(conditions[0].value_kind, ms::ModelDependencyCondition::number);
    EXPECT_EQ(conditions[0].number_value, 0.0);
    EXPECT_EQ(conditions[1].value_kind, ms::ModelDependencyCondition::text);
    EXPECT_EQ(conditions[1].string_value, "false");
    EXPECT_EQ(conditions[2].value_kind, ms::ModelDependencyCondition::boolean);
    EXPECT_FALSE(conditions[2].bool_value);
    EXPECT_TRUE(found[1].required);
    EXPECT_TRUE(found[1].required_when.empty());
    EXPECT_EQ(found[1].path, "codec/model.gguf");
    // A condition built without a document starts out as text, so code that fills one in by hand
    // must set the kind for numbers and booleans.
    EXPECT_EQ(ms::ModelDependencyCondition{}.value_kind, ms::ModelDependencyCondition::text);

    // An empty list gives an empty result and not an error.
    use(with_value(v1_document(), "/dependencies", json::parse("[]")));
    EXPECT_TRUE(ms::dependencies("demo_tts").empty());
    // The schema version is not consulted: a legacy document's list is read the same way.
    use(with_value(legacy_document("demo_legacy"), "/dependencies", document.require("dependencies")));
    EXPECT_EQ(ms::dependencies("demo_legacy").size(), 2U);
}

}  // namespace
