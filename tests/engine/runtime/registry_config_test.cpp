/*
 * Checks the path from a configuration file to a registry of loaders: the file is read into a list
 * of family names, and the names select loaders from those available. Fake loaders stand in for
 * real ones, so only names and order matter. The last test joins both steps and adds the case
 * without a file, which registers every available loader.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/model_registry.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"
#include "tests/engine/runtime/fake_loaders.h"

namespace {

using namespace runtime_test;
using io_test::error_of;
using ::testing::ElementsAre;
using Names = std::vector<std::string>;

using RegistryConfigTest = io_test::ScratchDirectoryTest;

TEST_F(RegistryConfigTest, ReadsFamiliesFromEveryFileForm) {
    struct Case {
        const char* file;
        std::string text;
        Names families;
    };
    // The first row splits at its commas into " qwen3_tts ", " ", "chatterbox" and "". Trimming
    // and dropping the blank pieces leaves two names. Repeats are kept, as "a,a" shows, and a file
    // with neither key gives an empty list instead of an error.
    const Case cases[] = {
        {"a.json", R"({"families": " qwen3_tts , ,chatterbox,"})", {"qwen3_tts", "chatterbox"}},
        {"b.yaml", "families: silero_vad,cosyvoice3\nother: x\n", {"silero_vad", "cosyvoice3"}},
        {"c.yml", "loaders: \"a, b\"\n", {"a", "b"}},
        {"d.conf", "# registry\nfamilies = qwen3_tts\nloaders = chatterbox\n", {"qwen3_tts"}},
        // "families" wins even when it lists nothing.
        {"e.json", R"({"families": "", "loaders": "qwen3_tts,chatterbox"})", {}},
        {"f.txt", "families= , \t,\n", {}},
        {"g.json", R"({"loaders": "\tchatterbox\n"})", {"chatterbox"}},
        {"h.json", R"({"unrelated": "qwen3_tts"})", {}},
        {"i.txt", "", {}},
        {"j.json", R"({"families": "a,a"})", {"a", "a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_registry_config(write(c.file, c.text)).families, c.families) << c.file;
    }
    // The reader's own failures pass through.
    EXPECT_THAT(error_of([&] { load_registry_config(write("bad.json", "{")); }), ::testing::HasSubstr("json"));
    // Any failure will do here: the matcher merely rules out the marker that error_of gives when
    // nothing was thrown.
    EXPECT_THAT(error_of([&] { load_registry_config(root_ / "absent.json"); }), ::testing::Not("<no error>"));
}

TEST(RegistryFromConfig, TakesTheNamedLoadersInConfigurationOrder) {
    const auto a = make_fake_loader("a", {"alias_a"});
    const auto b = make_fake_loader("b");
    const auto b_again = make_fake_loader("b");
    // The null entry checks that a gap in the list is passed over rather than dereferenced.
    const LoaderList available = {a, nullptr, b, b_again};

    // Asking for "b" twice registers its loader twice, so the size is 3, while families() gives
    // each name once, in sorted order.
    const ModelRegistry registry = make_registry_from_config({{"b", "a", "b"}}, available);
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_THAT(registry.families(), ElementsAre("a", "b"));
    ModelLoadRequest hinted;
    hinted.family = "b";
    // The first loader of a family is taken: the second b is never registered.
    EXPECT_EQ(registry.find_loader(hinted), b.get());

    // A configuration that names nothing gives an empty registry, not the full one.
    EXPECT_TRUE(make_registry_from_config({}, available).empty());
    // Names are matched against families alone. "alias_a" belongs to the available loader a, and
    // is still unknown here.
    EXPECT_EQ(error_of([&] { make_registry_from_config({{"a", "alias_a"}}, available); }),
              "registry config requested unknown loader family: alias_a");
    EXPECT_EQ(error_of([&] { make_registry_from_config({{"c"}}, {}); }),
              "registry config requested unknown loader family: c");
}

TEST_F(RegistryConfigTest, DefaultRegistryUsesTheFileOrEveryLoader) {
    const LoaderList available = {make_fake_loader("silero_vad"), make_fake_loader("qwen3_tts"),
                                  make_fake_loader("chatterbox")};
    const ModelRegistry all = make_default_registry(std::nullopt, available);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_THAT(all.families(), ElementsAre("chatterbox", "qwen3_tts", "silero_vad"));

    const ModelRegistry some = make_default_registry(write("r.json", R"({"families": "chatterbox, qwen3_tts"})"), available);
    EXPECT_THAT(some.families(), ElementsAre("chatterbox", "qwen3_tts"));

    // A file with an empty list switches all loaders off. That is different from giving no file,
    // which keeps them all.
    EXPECT_TRUE(make_default_registry(write("empty.yaml", "families: \"\"\nloaders: qwen3_tts\n"), available).empty());
    // An existing directory is turned down with the same message as a missing path.
    EXPECT_EQ(error_of([&] { make_default_registry(root_, available); }),
              "registry config path does not exist: " + root_.string());
    EXPECT_EQ(error_of([&] { make_default_registry(root_ / "none.json", available); }),
              "registry config path does not exist: " + (root_ / "none.json").string());
}

}  // namespace
