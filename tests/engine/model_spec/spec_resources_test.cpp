/*
 * Builds small model directories and specification documents on disk, then checks which paths the
 * loader resolves from them or the exact text of the error it raises. A call first looks at the
 * model path, then picks the document's source whose format fits, then resolves the source's root
 * and file references. The tests follow that order, from choosing a source through resolving
 * references to checking entries, and end with a real GGUF that carries its own document and side
 * files. Error prefixes differ by stage, so a matching message also shows how far the call got.
 */
#include "engine/model_spec/spec_resources.h"

#include "engine/assets/gguf_conversion.h"
#include "engine/io/safetensors.h"
#include "engine/model_spec/spec_lookup.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/model_spec/spec_test_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ms = engine::model_spec;
namespace json = engine::io::json;
namespace fs = std::filesystem;
using engine::assets::ResourceBundle;
using engine::assets::ResourceFile;
using assets_test::f32_bytes;
using io_test::error_of;
using model_spec_test::v1_document;
using model_spec_test::Value;
using model_spec_test::with_value;

// One safetensors and one GGUF source, told apart by what they register.
const char* const two_sources = R"([
  {"format": "safetensors", "roots": {"model": "."},
   "files": {"config": "model:config.json"}, "tensors": {"weights": "model:model.safetensors"}},
  {"format": "gguf", "roots": {"model": ".", "weights": "$gguf"},
   "files": {"config": "model:config.json"}, "tensors": {"weights": "weights:"}}
])";

class SpecResources : public model_spec_test::SpecTreeTest {
protected:
    // The fixture document with the given sources, written to root/spec.json.
    fs::path write_spec(const std::string& sources) const {
        // The file name is fixed, so each call overwrites the previous document. A path kept from
        // an earlier call then reads the newest sources, so finish every load that needs the old
        // ones first.
        return write_json("spec.json", with_value(v1_document(), "/sources", json::parse(sources)));
    }

    // Matches the messages only for a document written by write_spec. It works as exact text
    // because SetUp makes root_ canonical.
    std::string spec_label() const { return "model spec '" + (root_ / "spec.json").string() + "'"; }

    // The prefix for failures that happen while loading a source already selected. Selection
    // failures start with "failed to select" and are spelled out in their own tests.
    std::string load_error(const fs::path& model, const std::string& format, const std::string& cause) const {
        return "failed to load model resources using " + spec_label() + " source '" + format + "': " + cause;
    }
};

TEST_F(SpecResources, SourceFollowsWhatLiesAtTheModelPath) {
    const fs::path spec = write_spec(two_sources);
    write("one/config.json", "{}");
    // The file name is arbitrary: a lone GGUF in a directory is picked whatever it is called.
    const fs::path one = write_gguf("one/weights.gguf");
    write("preferred/config.json", "{}");
    // With two GGUFs in the directory, the one named model.gguf wins; other.gguf is used only when
    // passed directly.
    const fs::path preferred = write_gguf("preferred/model.gguf");
    const fs::path other = write_gguf("preferred/other.gguf");
    write("plain/config.json", "{}");
    // The text is not valid safetensors data, so the successful load also shows that building the
    // bundle does not parse the weights.
    const fs::path safetensors = write("plain/model.safetensors", "not read");
    struct Case {
        fs::path model;
        fs::path weights;
    };
    // A model path may be a directory or a weights file. Passing preferred/other.gguf selects that
    // file although model.gguf lies beside it, and "model:config.json" then resolves to
    // preferred/config.json, because the file's parent directory becomes the root.
    const std::vector<Case> cases = {
        {root_ / "one", one},
        {root_ / "preferred", preferred},
        {other, other},
        {root_ / "plain", safetensors},
        {safetensors, safetensors},
    };
    for (const Case& c : cases) {
        const ResourceBundle bundle = ms::load_resource_bundle(c.model, spec);
        // A tensor id can be looked up as a file. For the GGUF cases "weights:" has nothing after
        // the colon, so it resolves to the GGUF itself.
        EXPECT_EQ(bundle.require_file("weights"), c.weights) << c.model;
        EXPECT_EQ(bundle.require_file("config"), c.weights.parent_path() / "config.json") << c.model;
        // Root and directory coincide here because the side files lie next to the weights; they
        // part once a GGUF brings side files of its own.
        EXPECT_EQ(bundle.model_root(), c.weights.parent_path()) << c.model;
        EXPECT_EQ(bundle.model_directory(), c.weights.parent_path()) << c.model;
    }

    // Neither file is named model.gguf, so nothing breaks the tie and the message has to list
    // both.
    write_gguf("pair/a.gguf");
    write_gguf("pair/b.gguf");
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / "pair", spec); }),
              "model directory contains 2 GGUF files: " + (root_ / "pair").string() +
                  "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a single GGUF in the "
                  "directory");
    // The model path is checked before the specification is read.
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / "absent", root_ / "no_spec.json"); }),
              "model path does not exist: " + (root_ / "absent").string());
}

// The model directory fixes the format: "plain" asks for a safetensors source and "packed" for a
// GGUF one. Each document then fails at selection, either because its only source has the other
// format or because one of that source's roots cannot be resolved.
TEST_F(SpecResources, SourceSelectionFailures) {
    write("plain/model.safetensors", "not read");
    write_gguf("packed/model.gguf");
    const std::string select = "failed to select safetensors source from ";
    struct Case {
        std::string sources;
        std::string model;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"([{"format": "safetensors", "roots": {"model": ".", "weights": "$gguf"}, "tensors": {"w": "weights:"}}])",
         "plain", select + spec_label() + ": model source requires a GGUF root: weights"},
        {R"([{"format": "safetensors", "roots": {"tok": "tokenizer"}, "files": {"t": "tok:t.json"}}])", "plain",
         select + spec_label() + ": missing model root: tok=" + (root_ / "plain/tokenizer").string()},
        {R"([{"format": "gguf", "roots": {"tok": "tokenizer"}, "files": {"t": "tok:t.json"}}])", "packed",
         "failed to select GGUF source from " + spec_label() + ": missing model root: tok=" +
             (root_ / "packed/tokenizer").string()},
        {R"([{"format": "safetensors", "roots": {"model": "."}, "files": {"c": "model:c.json"}}])", "packed",
         "no gguf model source in " + spec_label()},
        {R"([{"format": "gguf", "roots": {"model": "."}, "files": {"c": "model:c.json"}}])", "plain",
         "no safetensors model source in " + spec_label()},
    };
    for (const Case& c : cases) {
        const fs::path spec = write_spec(c.sources);
        EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / c.model, spec); }), c.expected) << c.sources;
        // Discovery and loading share the selection step, so both report the same text with no
        // prefix of their own.
        EXPECT_EQ(error_of([&] { ms::discover_resources(root_ / c.model, spec, ms::ResourceKind::files); }),
                  c.expected)
            << c.sources;
    }
    // The model path must exist here, or its check would fail before the document is parsed.
    const fs::path broken = write("broken.json", "{");
    const std::string parse = "failed to parse model spec '" + broken.string() + "': failed to parse json at byte ";
    // Only the prefix up to the byte offset is compared; the rest is the JSON parser's wording.
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / "plain", broken); }).substr(0, parse.size()), parse);
}

TEST_F(SpecResources, ReferencesResolveInsideTheirRoots) {
    write("model/nested/inside.txt", "x");
    write("model/top.txt", "x");
    // What an escaping reference would reach if it were followed.
    write("secret", "not a model file");
    // A second decoy inside the root: if the ".." were dropped instead of refused,
    // "model:../secret" would find this file.
    write("model/secret", "x");
    struct Case {
        std::string reference;
        std::string expected;  // a path below root_, or the cause of the refusal
    };
    // The root "sub" is model/nested. So "sub:../top.txt" lands on model/top.txt, which exists and
    // lies inside "model", yet is refused. The directory "inner" is never created, so ".." has to
    // be folded in the path text rather than by walking the disk. "nested/../../secret" goes one
    // level down and two up, ending one above its root.
    const std::vector<Case> cases = {
        {"model:top.txt", "model/top.txt"},
        {"model:", "model"},
        {"sub:inside.txt", "model/nested/inside.txt"},
        {"sub:inner/../inside.txt", "model/nested/inside.txt"},
        {"model:nested/./../nested/inside.txt", "model/nested/inside.txt"},
        {"model:../secret", "invalid model resource reference: model:../secret"},
        {"model:/etc/passwd", "invalid model resource reference: model:/etc/passwd"},
        // Leaving its own root is refused even where another root would contain the path.
        {"sub:../top.txt", "invalid model resource reference: sub:../top.txt"},
        {"sub:../../secret", "invalid model resource reference: sub:../../secret"},
        {"model:nested/../../secret", "invalid model resource reference: model:nested/../../secret"},
        {"model://etc/passwd", "invalid model resource reference: model://etc/passwd"},
    };
    for (const Case& c : cases) {
        // stringify_string adds the quotes and escapes, so the reference can be spliced into the
        // document as it stands.
        const fs::path spec =
            write_spec(R"([{"format": "safetensors", "roots": {"model": ".", "sub": "nested"}, "files": {"r": )" +
                       json::stringify_string(c.reference) + "}}]");
        const bool refused = c.expected.starts_with("invalid");
        // A failed ASSERT only leaves the lambda, so error_of still returns and the comparison
        // below runs as well.
        const std::string discovered = error_of([&] {
            const std::vector<ResourceFile> found = ms::discover_resources(root_ / "model", spec, ms::ResourceKind::files);
            ASSERT_EQ(found.size(), 1U);
            EXPECT_EQ(found[0].path, root_ / c.expected) << c.reference;
        });
        EXPECT_EQ(discovered, refused ? "failed to discover model resources using " + spec_label() +
                                            " source 'safetensors': " + c.expected
                                      : "<no error>")
            << c.reference;
        // Loading must refuse the same references for the same cause, under its own prefix.
        if (refused) {
            EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / "model", spec); }),
                      load_error(root_ / "model", "safetensors", c.expected));
        }
    }
    // Root locations are held to the same rule.
    for (const std::string location : {"..", "../model", "/etc", "nested/../.."}) {
        // "../model" leads back to the very directory it started from and is still refused: the
        // location is judged by its form, not by where it ends.
        const fs::path spec = write_spec(R"([{"format": "safetensors", "roots": {"model": )" +
                                         json::stringify_string(location) + R"(}, "files": {"r": "model:"}}])");
        // Roots are resolved while the source is being selected, hence this prefix instead of the
        // one used for references.
        EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / "model", spec); }),
                  "failed to select safetensors source from " + spec_label() +
                      ": invalid model resource root: model=" + location);
    }
    // A malformed reference never gets this far: the document is refused as a whole.
    const fs::path spec = write_spec(R"([{"format": "safetensors", "roots": {"model": "."}, "files": {"r": ":x"}}])");
    const std::string parse = "failed to parse " + spec_label() + ": ";
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(root_ / "model", spec); }).substr(0, parse.size()), parse);
}

TEST_F(SpecResources, RequiredOptionalAndDuplicateResources) {
    const fs::path config = write("model/config.json", "{}");
    const fs::path extra = write("model/extra.json", "{}");
    const fs::path weights = write("model/model.safetensors", "not read");
    const fs::path spec = write_spec(R"([{"format": "safetensors", "roots": {"model": "."},
        "files": {"config": "model:config.json", "missing": "model:missing.json"},
        "optional_files": {"extra": "model:extra.json", "absent": "model:absent.json"},
        "tensors": {"weights": "model:model.safetensors", "again": {"source": "model:model.safetensors"}},
        "optional_tensors": {"absent_weights": {"source": "model:absent.safetensors", "prefix": "x"}}}])");
    const fs::path model = root_ / "model";

    // Required entries are listed whether or not they exist, then the optional ones that exist.
    const std::vector<ResourceFile> files = ms::discover_resources(model, spec, ms::ResourceKind::files);
    // "config", "missing" and "extra" make three; "absent" is optional and not on disk, so it is
    // dropped.
    ASSERT_EQ(files.size(), 3U);
    // The set leaves the order of the two required entries open. Only their place ahead of the
    // optional one is fixed.
    const std::set<std::pair<std::string, fs::path>> required = {{files[0].id, files[0].path},
                                                                 {files[1].id, files[1].path}};
    EXPECT_EQ(required, (std::set<std::pair<std::string, fs::path>>{{"config", config},
                                                                    {"missing", model / "missing.json"}}));
    EXPECT_EQ(files[2].id, "extra");
    EXPECT_EQ(files[2].path, extra);
    const std::vector<ResourceFile> tensors = ms::discover_resources(model, spec, ms::ResourceKind::tensors);
    // "weights" and "again" make two, though they name one file; "absent_weights" is optional and
    // left out.
    ASSERT_EQ(tensors.size(), 2U);
    EXPECT_EQ(tensors[0].path, weights);
    EXPECT_EQ(tensors[1].path, weights);

    // Discovery listed the missing required file without complaint; loading is the step that
    // insists it exists.
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(model, spec); }),
              load_error(model, "safetensors",
                         "missing model package file 'missing': " + (model / "missing.json").string()));
    // Supplying the file is the only change, so the same document now loads.
    write("model/missing.json", "{}");
    const ResourceBundle bundle = ms::load_resource_bundle(model, spec);
    EXPECT_EQ(bundle.require_file("extra"), extra);
    EXPECT_FALSE(bundle.has_file("absent"));
    EXPECT_FALSE(bundle.has_file("absent_weights"));
    // Several tensor ids may name one file.
    EXPECT_TRUE(bundle.has_tensor_source("weights"));
    EXPECT_TRUE(bundle.has_tensor_source("again"));

    const fs::path missing_tensor = write_spec(R"([{"format": "safetensors", "roots": {"model": "."},
        "tensors": {"weights": "model:gone.safetensors"}}])");
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(model, missing_tensor); }),
              load_error(model, "safetensors",
                         "missing model tensor source 'weights': " + (model / "gone.safetensors").string()));
    // Every tensor source is a file of the bundle too, so the ids share one namespace.
    const fs::path duplicate = write_spec(R"([{"format": "safetensors", "roots": {"model": "."},
        "files": {"config": "model:config.json"}, "tensors": {"config": "model:model.safetensors"}}])");
    // Both files exist, so the clash of ids is the only possible cause.
    EXPECT_EQ(error_of([&] { ms::load_resource_bundle(model, duplicate); }),
              load_error(model, "safetensors", "duplicate asset resource id: config"));
}

TEST_F(SpecResources, GgufSourceReadsTensorsThroughPrefixes) {
    // Both sources call their tensor "w" but give it 2 and 3 elements, so a mixed-up prefix shows
    // in the shape.
    engine::io::write_safetensors_file(root_ / "src/llm.safetensors", {{"w", "F32", {2}, f32_bytes({1, 2})}});
    engine::io::write_safetensors_file(root_ / "src/flow.safetensors", {{"w", "F32", {3}, f32_bytes({1, 2, 3})}});
    write("src/config.json", "{\"hidden\": 4}");
    // This document is never written to the tree as a file; it is only embedded. Its prefixes must
    // equal those handed to the conversion below.
    const Value spec = with_value(v1_document(), "/sources", json::parse(R"([
      {"format": "gguf", "roots": {"model": ".", "weights": "$gguf"},
       "files": {"config": "model:config.json"},
       "tensors": {"llm_weights": {"source": "weights:", "prefix": "llm"},
                   "flow_weights": {"source": "weights:", "prefix": "flow"}}}])"));
    const fs::path gguf = root_ / "model/model.gguf";
    fs::create_directories(gguf.parent_path());
    // The side file travels inside the GGUF, as published models carry theirs.
    engine::assets::convert_tensor_sources_to_gguf(
        {{root_ / "src/llm.safetensors", "llm"}, {root_ / "src/flow.safetensors", "flow"}}, gguf,
        engine::assets::TensorStorageType::native, false, true, root_ / "src", {},
        engine::assets::GgufEmbeddedModelSpec{"demo_tts", json::stringify(spec)}, {});

    // Only the family name is given, so the document has to come from the GGUF in the model
    // directory.
    const ResourceBundle bundle = ms::load_resource_bundle_for_family(root_ / "model", "demo_tts");
    // The lookup state of the call is gone with it.
    EXPECT_EQ(ms::detail::active_gguf_path(), std::nullopt);
    EXPECT_EQ(bundle.require_file("llm_weights"), gguf);
    EXPECT_EQ(bundle.require_file("flow_weights"), gguf);
    // The first pair spells out its type so that the braced second one can convert to it.
    for (const auto& [id, size] : {std::pair<const char*, std::int64_t>{"llm_weights", 2}, {"flow_weights", 3}}) {
        const auto tensors = bundle.open_tensor_source(id)->tensors();
        // The GGUF holds two tensors, but each source shows only the one under its prefix.
        ASSERT_EQ(tensors.size(), 1U) << id;
        EXPECT_EQ(tensors[0].name, "w") << id;
        // The braces build a one-element shape, {2} or {3}; parentheses would build that many
        // zeros.
        EXPECT_EQ(tensors[0].shape, std::vector<std::int64_t>{size}) << id;
    }
    // The unpacked side files are the bundle's root; the model's own directory stays its model
    // directory.
    EXPECT_NE(bundle.model_root(), gguf.parent_path());
    EXPECT_EQ(bundle.model_directory(), gguf.parent_path());
    EXPECT_EQ(bundle.read_text("config"), "{\"hidden\": 4}");
    EXPECT_EQ(bundle.require_file("config"), bundle.model_root() / "config.json");

    // The tensors are listed by the GGUF's path, their prefixes dropped.
    const ms::ScopedSpecOverride scope(std::nullopt, root_ / "model");
    // The "@gguf/" path names the embedded document, not a file on disk. The scope object above
    // must stay alive across this call.
    const std::vector<ResourceFile> listed =
        ms::discover_resources(root_ / "model", "@gguf/demo_tts.json", ms::ResourceKind::tensors);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].path, gguf);
    EXPECT_EQ(listed[1].path, gguf);
}

}  // namespace
