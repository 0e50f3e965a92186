/*
 * Checks the bundle that maps resource ids to files and hands out text, parsed documents and
 * tensor sources for them. Registration comes first and settles a canonical path per id; later
 * calls look that path up. Text is read afresh each time, whereas tensor sources are kept, so ids
 * that lead to the same weight file share one opening and differ only in their prefix view. The
 * last test makes the same calls from several threads at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/resource_bundle.h"
#include "tests/engine/assets/assets_test_support.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using assets_test::f32_bytes;
using engine::assets::ResourceBundle;
using engine::assets::ResourceBundleOptions;
using engine::assets::ResourceSpec;
using engine::assets::TensorSourceOptions;
using engine::assets::TensorSourcePtr;

class ResourceBundleTest : public assets_test::SafetensorsFileTest {
protected:
    // Writes one file with two namespaces, enc holding 1, 2 and dec holding 3, 4, so the values
    // read tell which prefix was applied.
    fs::path packed() const {
        return write_file("packed.safetensors", {{"enc/w", "F32", {2}, f32_bytes({1, 2})},
                                                 {"dec/w", "F32", {2}, f32_bytes({3, 4})}});
    }
};

TEST_F(ResourceBundleTest, RegistersFilesOnceUnderCanonicalPaths) {
    const fs::path weights = packed();
    write("config.json", R"({"a": 1})");
    ResourceBundle bundle(root_);
    bundle.add_tensor_source("flow", root_ / "." / "packed.safetensors", "dec");
    bundle.add_model_file("config", "config.json");
    EXPECT_TRUE(bundle.has_file("flow"));
    // Also true for an id registered as a plain file, here a JSON one: the query does not look at
    // the contents.
    EXPECT_TRUE(bundle.has_tensor_source("config"));
    EXPECT_FALSE(bundle.has_file("nope"));
    EXPECT_EQ(bundle.require_file("flow"), fs::weakly_canonical(weights));
    EXPECT_EQ(bundle.find_file("nope"), nullptr);

    const fs::path other = write("other.txt", "x");
    EXPECT_EQ(error_of([&] { bundle.add_file("flow", other); }), "duplicate asset resource id: flow");
    // The refused duplicate leaves the first registration in place.
    EXPECT_EQ(bundle.require_file("flow"), fs::weakly_canonical(weights));
    EXPECT_EQ(error_of([&] { bundle.add_file("", other); }), "asset resource id must not be empty");
    EXPECT_EQ(error_of([&] { bundle.add_file("gone", root_ / "gone.txt"); }),
              "asset resource file does not exist: " + (root_ / "gone.txt").native());
    EXPECT_EQ(error_of([&] { bundle.add_file("dir", root_); }), "asset resource file does not exist: " + root_.native());
    EXPECT_EQ(error_of([&] { bundle.require_file("nope"); }), "missing asset resource: nope");

    // Byte order: upper-case ids sort before lower-case ones.
    bundle.add_file("Zeta", other);
    std::vector<std::string> ids;
    for (const engine::runtime::NamedAsset& asset : bundle.files()) {
        ids.push_back(asset.name);
        EXPECT_EQ(asset.path, bundle.require_file(asset.name));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "config", "flow"}));
}

TEST_F(ResourceBundleTest, ResolvesModelRelativeFilesAgainstTheRootOnly) {
    write("tokenizer.json", "{}");
    ResourceBundle bundle(root_);
    EXPECT_EQ(bundle.model_directory(), root_);
    // Changes only the directory that is reported; the files below are still looked up under
    // root_.
    bundle.set_model_directory(root_ / "elsewhere");
    EXPECT_EQ(bundle.model_directory(), root_ / "elsewhere");

    // The third field marks a file as required. The absent merges.txt is skipped without an error,
    // while the required vocab.txt further down throws.
    bundle.add_model_files({{"tokenizer", "tokenizer.json", true}, {"merges", "merges.txt", false}});
    EXPECT_TRUE(bundle.has_file("tokenizer"));
    EXPECT_FALSE(bundle.has_file("merges"));
    EXPECT_FALSE(bundle.add_optional_model_file("vocab", "vocab.txt"));
    EXPECT_EQ(error_of([&] { bundle.add_model_files({{"vocab", "vocab.txt", true}}); }),
              "asset resource file does not exist: " + (root_ / "vocab.txt").native());
    // An absolute relative part replaces the root.
    EXPECT_TRUE(bundle.add_optional_model_file("abs", root_ / "tokenizer.json"));

    // Braces are needed: with parentheses this would declare a function instead of a bundle.
    ResourceBundle rootless{fs::path()};
    EXPECT_EQ(error_of([&] { rootless.add_optional_model_file("x", "x.txt"); }),
              "asset model_root is required for model-relative resources");
    EXPECT_EQ(error_of([&] { rootless.add_model_file("x", "x.txt"); }),
              "asset model_root is required for model-relative resources");
}

TEST_F(ResourceBundleTest, ReadsAndParsesFilesAnewOnEveryCall) {
    write("config.json", R"({"n": 1})");
    // Holds a comment and a trailing comma, neither of which strict JSON allows.
    write("config.jsonc", "{\"n\": 2, // two\n}");
    write("config.yaml", "model:\n  n: 3\n");
    ResourceBundle bundle(root_);
    bundle.add_model_files({{"json", "config.json", true}, {"jsonc", "config.jsonc", true}, {"yaml", "config.yaml", true}});
    EXPECT_EQ(bundle.parse_json("json").require("n").as_i64(), 1);
    EXPECT_EQ(bundle.parse_jsonc("jsonc").require("n").as_i64(), 2);
    // Nested keys are joined with a dot and scalars stay text, so n: 3 under model becomes model.n
    // with the string 3.
    EXPECT_EQ(bundle.parse_flattened_yaml("yaml").scalars.at("model.n"), "3");
    write("config.json", R"({"n": 10})");
    EXPECT_EQ(bundle.read_text("json"), R"({"n": 10})");
    EXPECT_EQ(error_of([&] { bundle.read_text("nope"); }), "missing asset resource: nope");
}

TEST_F(ResourceBundleTest, OpensEachWeightFileOnceForAllItsIds) {
    const fs::path weights = packed();
    // The folder has to exist for the path through sub/.. to lead to the file.
    fs::create_directories(root_ / "sub");
    ResourceBundle bundle(root_);
    bundle.add_tensor_source("encoder", weights, "enc");
    bundle.add_tensor_source("decoder", root_ / "sub" / ".." / "packed.safetensors", "/dec/");
    bundle.add_file("whole", weights);
    // Registration accepts a namespace the file does not have; the error comes when the id is
    // opened.
    bundle.add_tensor_source("missing_namespace", weights, "nope");

    const TensorSourcePtr encoder = bundle.open_tensor_source("encoder");
    EXPECT_EQ(encoder->require_f32("w", {2}), (std::vector<float>{1, 2}));
    EXPECT_EQ(bundle.open_tensor_source("encoder"), encoder);

    // The file is not opened again: it is gone, yet the other ids still open from it.
    fs::remove(weights);
    const TensorSourcePtr decoder = bundle.open_tensor_source("decoder");
    EXPECT_NE(decoder, encoder);
    EXPECT_EQ(decoder->require_f32("w", {2}), (std::vector<float>{3, 4}));
    EXPECT_EQ(bundle.open_tensor_source("decoder"), decoder);
    const TensorSourcePtr whole = bundle.open_tensor_source("whole");
    EXPECT_TRUE(whole->has_tensor("enc/w"));
    EXPECT_EQ(error_of([&] { bundle.open_tensor_source("missing_namespace"); }),
              "packed GGUF namespace does not exist: nope");

    // The thread-safe reads have caches of their own, so this opens the (missing) file anew.
    EXPECT_NE(error_of([&] { bundle.open_tensor_source("encoder", TensorSourceOptions{true}); }), "<no error>");
    EXPECT_EQ(error_of([&] { bundle.open_tensor_source("unknown"); }), "missing asset resource: unknown");

    // Copies share what was opened so far.
    const ResourceBundle copy = bundle;
    EXPECT_EQ(copy.open_tensor_source("decoder"), decoder);
}

TEST_F(ResourceBundleTest, ALockedBundleOpensOnceAcrossThreads) {
    const fs::path weights = packed();
    ResourceBundle bundle(root_, ResourceBundleOptions{true});
    bundle.add_tensor_source("encoder", weights, "enc");
    bundle.add_tensor_source("decoder", weights, "dec");

    std::vector<TensorSourcePtr> opened(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        // i is captured by value because the loop goes on changing it; each thread writes its own
        // element, so opened needs no lock.
        threads.emplace_back([&, i] {
            opened[i] = bundle.open_tensor_source(i % 2 == 0 ? "encoder" : "decoder", TensorSourceOptions{true});
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Even slots asked for the encoder and odd ones for the decoder, so slots 2, 4 and 6 must
    // equal slot 0 and the other odd ones slot 1.
    for (std::size_t i = 2; i < opened.size(); ++i) {
        EXPECT_EQ(opened[i], opened[i % 2]);
    }
    EXPECT_EQ(opened[1]->require_f32("w", {2}), (std::vector<float>{3, 4}));
}

}  // namespace
