/*
 * Checks how a list of candidate file names becomes named assets, and how one asset is then chosen
 * from such a list. Discovery runs against real files in a scratch directory, because existence
 * and file type decide what is kept. Selection runs on vectors built in memory and compares
 * addresses, so a result must point into the caller's own vector and not at a copy.
 */
#include "engine/runtime/named_asset_selection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

namespace {

using namespace engine::runtime;
using io_test::error_of;
namespace fs = std::filesystem;

using NamedAssetTest = io_test::ScratchDirectoryTest;

std::vector<std::string> names_of(const std::vector<NamedAsset>& assets) {
    std::vector<std::string> names;
    for (const NamedAsset& asset : assets) names.push_back(asset.name);
    return names;
}

TEST_F(NamedAssetTest, NamesByStemUnlessTheStemIsShared) {
    write("config.yaml", "a: 1");
    write("voice.bin", "x");
    write("weights.safetensors", "x");
    fs::create_directories(root_ / "dir.bin");
    // At this point config.json, missing.pt and .hidden do not exist and dir.bin is a directory,
    // so three of the seven names remain. The stem "config" still counts as shared: config.yaml
    // keeps its full name because config.json was asked for, though no such file was found.
    const auto assets = discover_named_assets(
        root_, {"config.json", "config.yaml", "voice.bin", "missing.pt", "dir.bin", "weights.safetensors", ".hidden"});
    EXPECT_EQ(names_of(assets), (std::vector<std::string>{"config.yaml", "voice", "weights"}));
    EXPECT_EQ(assets[1].path, fs::weakly_canonical(root_ / "voice.bin"));
    write(".hidden", "x");
    // A file name without a stem is named by its full name.
    EXPECT_EQ(names_of(discover_named_assets(root_, {".hidden"})), std::vector<std::string>{".hidden"});
}

TEST(NamedAssetSelection, PicksTheRequestedOrTheOnlyAsset) {
    const std::vector<NamedAsset> two = {{"a", "/m/a.bin"}, {"b", "/m/b.bin"}};
    const std::vector<NamedAsset> one = {{"only", "/m/only.bin"}};
    EXPECT_EQ(select_named_asset(two, std::string("b"), "weight"), &two[1]);
    EXPECT_EQ(select_named_asset(one, std::nullopt, "weight"), &one[0]);
    // With no name requested, an empty list gives null. A requested name that is not there throws
    // instead, as the last check shows.
    EXPECT_EQ(select_named_asset({}, std::nullopt, "weight"), nullptr);
    // The plain lookup reports an unknown name as null, where the selecting call throws for the
    // same name.
    EXPECT_EQ(find_named_asset(two, "c"), nullptr);
    EXPECT_EQ(&require_named_asset(two, "a", "config"), &two[0]);
    EXPECT_EQ(error_of([&] { select_named_asset(two, std::nullopt, "weight"); }),
              "multiple weight candidates found; specify --weight");
    EXPECT_EQ(error_of([&] { select_named_asset(two, std::string("c"), "weight"); }), "unknown weight id: c");
    EXPECT_EQ(error_of([&] { select_named_asset({}, std::string("c"), "config"); }), "unknown config id: c");
}

}  // namespace
