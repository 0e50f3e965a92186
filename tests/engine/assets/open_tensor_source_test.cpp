/*
 * Checks that opening a tensor source picks a reader from the file name alone, ignoring case, and
 * that the lookup by stem follows a fixed order of endings. The tests write small files under
 * root_, open them through the overloads with and without a prefix or options, and then read names
 * or values back to show which reader was reached. Refusals are compared as text through error_of.
 */
#include "engine/assets/open_tensor_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/engine/assets/assets_test_support.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

using assets_test::error_of;
using assets_test::f32_bytes;

class OpenTensorSourceTest : public assets_test::SafetensorsFileTest {};

TEST_F(OpenTensorSourceTest, ClassifiesByNameBeforeOpeningAnything) {
    const fs::path upper = write_file("Model.SAFETENSORS", {{"enc/w", "F32", {2}, f32_bytes({1, 2})}});
    EXPECT_TRUE(open_tensor_source(upper)->has_tensor("enc/w"));
    EXPECT_TRUE(open_tensor_source(upper, TensorSourceOptions{true})->has_tensor("enc/w"));

    // Unsupported names are refused without touching the file, which need not exist.
    for (const char* name : {"weights.npz", "index.json", "safetensors", "noextension", "x.safetensors.index.jsonl"}) {
        const fs::path path = root_ / name;
        EXPECT_EQ(error_of([&] { open_tensor_source(path); }), "unsupported tensor source format: " + path.native());
    }
    // The checkpoint and GGUF names go to their own readers, whatever those report.
    for (const char* name : {"weights.pt", "w.PTH", "pytorch_model.bin", "m.ckpt", "model.GGUF"}) {
        // The endings are matched in mixed case and behind a leading x_, so w.PTH is tried as
        // x_w.PTH.
        const fs::path path = write("x_" + std::string(name), "not a model");
        const std::string error = error_of([&] { open_tensor_source(path); });
        // rfind with position 0 can only match at the start, so this says the error does not begin
        // with the refusal text.
        EXPECT_NE(error.rfind("unsupported tensor source format", 0), 0u) << error;
    }
}

TEST_F(OpenTensorSourceTest, IndexNamesOpenTheShardedSourceOverTheirDirectory) {
    write_file("part.safetensors", {{"w", "F32", {2}, f32_bytes({1, 2})}});
    const fs::path index = write("Model.SafeTensors.Index.JSON", R"({"weight_map": {"w": "part.safetensors"}})");
    const TensorSourcePtr source = open_tensor_source(index);
    // The index itself is reported as the source, not the shard that holds w.
    EXPECT_EQ(source->source_path(), index);
    EXPECT_EQ(source->require_f32("w", {2}), (std::vector<float>{1, 2}));
}

TEST_F(OpenTensorSourceTest, PrefixesWrapTheFileSource) {
    const fs::path path = write_file("packed.safetensors", {{"enc/w", "F32", {2}, f32_bytes({1, 2})},
                                                            {"dec/w", "F32", {1}, f32_bytes({3})}});
    const TensorSourcePtr view = open_tensor_source(path, "enc");
    EXPECT_TRUE(view->has_tensor("w"));
    EXPECT_FALSE(view->has_tensor("enc/w"));
    EXPECT_EQ(open_tensor_source(path, "dec", TensorSourceOptions{true})->require_f32("w", {1}),
              (std::vector<float>{3}));
    // An empty prefix adds no view, so the full stored name dec/w still works.
    EXPECT_TRUE(open_tensor_source(path, std::string_view())->has_tensor("dec/w"));
}

TEST_F(OpenTensorSourceTest, FindsTheFirstCandidateFile) {
    const struct {
        std::vector<std::string> present;
        std::string expected;
    } cases[] = {
        {{"model.bin", "model.safetensors"}, "model.safetensors"},
        {{"model.ckpt"}, "model.ckpt"},
        {{"model.gguf", "model.pth"}, "model.pth"},
        {{"model.npz", "other.safetensors", "model.json"}, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty directory; otherwise model.safetensors from the first
        // case would win in the later ones.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const std::string& name : c.present) {
            write(name, "x");
        }
        const std::optional<fs::path> found = find_tensor_file(root_, "model");
        // No file found and an empty expected both become an empty path, so one comparison covers
        // both outcomes.
        EXPECT_EQ(found.value_or(fs::path()), c.expected.empty() ? fs::path() : root_ / c.expected);
    }
    fs::create_directories(root_ / "model.safetensors");  // a directory is not a weights file
    EXPECT_FALSE(find_tensor_file(root_, "model").has_value());
}

}  // namespace
}  // namespace engine::assets
