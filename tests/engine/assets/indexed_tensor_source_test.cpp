/*
 * Tests tensor sources opened from a JSON index whose weight_map routes tensor names to
 * safetensors shards. Each test writes shard files and an index under root_, opens the index and
 * checks listings, reads, open descriptors or the exact error text. Shards have to be on disk
 * before the index is opened, since a missing one makes the open fail.
 */
#include "engine/assets/indexed_tensor_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine/assets/open_tensor_source.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/support/open_descriptors.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

using assets_test::error_of;
using assets_test::f32_bytes;

// Padding to four digits makes text order equal numeric order for 0 to 9999: 7 gives
// layer.0007.weight, which sorts before layer.0010.weight. The listing check below depends on
// this.
std::string tensor_name(int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "layer.%04d.weight", i);
    return name;
}

class IndexedTensorSourceTest : public assets_test::SafetensorsFileTest {
protected:
    // A weight_map member per pair, in the order given.
    fs::path write_index(const std::vector<std::pair<std::string, std::string>>& routes,
                         const std::string& name = "model.safetensors.index.json") const {
        // Names are pasted in without JSON escaping, so callers pass names free of quotes and
        // backslashes. An empty list gives an empty weight_map object.
        std::string json = R"({"metadata": {"total_size": 1}, "weight_map": {)";
        for (std::size_t i = 0; i < routes.size(); ++i) {
            json.append(i > 0 ? ",\"" : "\"").append(routes[i].first).append("\": \"");
            json.append(routes[i].second).append("\"");
        }
        return write(name, json + "}}");
    }
};

TEST_F(IndexedTensorSourceTest, ThousandNamesOverTwoShards) {
    std::vector<io::SafeTensorWriteEntry> first;
    std::vector<io::SafeTensorWriteEntry> second;
    std::vector<std::pair<std::string, std::string>> routes;
    // Counting down hands the names over in reverse, so an ascending listing cannot come from the
    // order of the input. Even numbers go to the first shard and odd ones to the second.
    for (int i = 999; i >= 0; --i) {
        const std::string shard = i % 2 == 0 ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
        (i % 2 == 0 ? first : second).push_back({tensor_name(i), "F32", {1, 2}, f32_bytes({float(i), -float(i)})});
        routes.emplace_back(tensor_name(i), shard);
    }
    write_file("model-00001-of-00002.safetensors", first);
    write_file("model-00002-of-00002.safetensors", second);
    const fs::path index = write_index(routes);

    // A thousand routes shrink to two paths. The first route, for 999, names shard 00002, yet
    // 00001 is expected first, so the result does not follow route order either.
    EXPECT_THAT(indexed_tensor_source_shard_paths(index, root_),
                ::testing::ElementsAre(fs::weakly_canonical(root_ / "model-00001-of-00002.safetensors"),
                                       fs::weakly_canonical(root_ / "model-00002-of-00002.safetensors")));

    const TensorSourcePtr source = open_tensor_source(index);
    const std::vector<TensorMetadata> records = source->tensors();
    // Asserted, not expected, because the loop below indexes 1000 records.
    ASSERT_EQ(records.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(records[static_cast<std::size_t>(i)].name, tensor_name(i));
    }
    // 10 lives in the first shard and 999 in the second, so these two reads cover both routes.
    EXPECT_EQ(source->require_f32(tensor_name(10), {1, 2}), (std::vector<float>{10, -10}));
    EXPECT_EQ(source->require_f32(tensor_name(999), {1, 2}), (std::vector<float>{999, -999}));
    EXPECT_EQ(source->require_metadata(tensor_name(3)).dtype, "F32");
    EXPECT_FALSE(source->has_tensor("layer.1000.weight"));
    EXPECT_FALSE(source->optional_f32("layer.1000.weight", std::nullopt).has_value());
    // This text is for a name absent from weight_map. A name that is routed to a shard lacking it
    // fails with "missing tensor" instead, as a later test shows.
    EXPECT_EQ(error_of([&] { source->require_tensor_data("layer.1000.weight"); }),
              "missing indexed tensor route: layer.1000.weight");

    assets_test::CpuTensors cpu;
    ggml_tensor* tensor = cpu.tensor(GGML_TYPE_F16, {1, 2});
    cpu.allocate();
    // The stored F32 values are converted to the F16 tensor. 7 and -7 are exact in half precision,
    // so comparing for equality is sound.
    source->set_backend_tensor(tensor, tensor_name(7), TensorStorageType::f16, {1, 2});
    EXPECT_EQ(core::read_tensor_f16(tensor), (std::vector<float>{7, -7}));
    source->release_storage();
    // Releasing storage does not end the source: a tensor not read before is still readable
    // afterwards.
    EXPECT_EQ(source->require_f32(tensor_name(8), {1, 2}), (std::vector<float>{8, -8}));
}

TEST_F(IndexedTensorSourceTest, HoldsOneDescriptorPerShardUntilItGoes) {
    // Each shard is read through the file opened with it, after releases too, so its
    // descriptor lives as long as the source and no longer.
    constexpr int k_shards = 40;
    std::vector<std::pair<std::string, std::string>> routes;
    for (int i = 0; i < k_shards; ++i) {
        const std::string shard = "shard-" + std::to_string(i) + ".safetensors";
        write_file(shard, {{tensor_name(i), "F32", {1, 2}, f32_bytes({float(i), -float(i)})}});
        routes.emplace_back(tensor_name(i), shard);
    }
    const fs::path index = write_index(routes);
    // Taken while no source is open, so it is the baseline for the counts in every round.
    const long before = test_support::open_descriptor_count();
    // The counter also picks the tensor to read, so it has to stay below k_shards. Each round thus
    // reads from a different shard.
    for (int load = 0; load < 20; ++load) {
        TensorSourcePtr source = open_tensor_source(index);
        EXPECT_EQ(test_support::open_descriptor_count(), before + k_shards);
        source->release_storage();
        EXPECT_EQ(source->require_f32(tensor_name(load), {1, 2}), (std::vector<float>{float(load), -float(load)}));
        EXPECT_EQ(test_support::open_descriptor_count(), before + k_shards);
        source.reset();
        // Stops at the first round that leaves a descriptor open, since later counts would all be
        // off by the same amount.
        ASSERT_EQ(test_support::open_descriptor_count(), before) << "after load " << load;
    }
}

TEST_F(IndexedTensorSourceTest, RoutesToShardsThatLackTheTensor) {
    write_file("a.safetensors", {{"x", "F32", {1}, f32_bytes({1})}});
    // The shard for y exists but holds just x. Opening succeeds, and the gap shows up when y is
    // looked up or the tensors are listed.
    const TensorSourcePtr source = open_indexed_tensor_source(write_index({{"x", "a.safetensors"}, {"y", "a.safetensors"}}),
                                                              root_);
    EXPECT_TRUE(source->has_tensor("x"));
    EXPECT_FALSE(source->has_tensor("y"));
    EXPECT_EQ(error_of([&] { source->require_metadata("y"); }), "missing tensor: y");
    EXPECT_EQ(error_of([&] { source->tensors(); }), "missing tensor: y");
}

TEST_F(IndexedTensorSourceTest, IndexAndShardFailures) {
    write_file("a.safetensors", {{"x", "F32", {1}, f32_bytes({1})}});
    const fs::path empty = write_index({});
    EXPECT_EQ(error_of([&] { open_tensor_source(empty); }),
              "indexed tensor source has an empty weight_map: " + empty.native());
    const fs::path no_map = write("none.safetensors.index.json", R"({"metadata": {}})");
    EXPECT_EQ(error_of([&] { open_tensor_source(no_map); }), "missing required json key: weight_map");
    // Shard a exists and b does not, so one absent shard is enough to fail both the open and the
    // path listing, before any tensor is requested.
    const fs::path missing = write_index({{"x", "a.safetensors"}, {"y", "b.safetensors"}});
    EXPECT_EQ(error_of([&] { open_tensor_source(missing); }),
              "missing indexed tensor shard: " + (root_ / "b.safetensors").native());
    EXPECT_EQ(error_of([&] { indexed_tensor_source_shard_paths(missing, root_); }),
              "missing indexed tensor shard: " + (root_ / "b.safetensors").native());
}

// The index is outside input: its shard names may not reach outside its directory, and a
// shard may not be an index again (an index naming itself would recurse without end).
TEST_F(IndexedTensorSourceTest, ShardNamesStayInsideTheIndexDirectory) {
    // The two files store different values for x, 5 and 1, so the value read tells which file the
    // route reached.
    fs::create_directories(root_ / "sub");
    write_file("sub/inner.safetensors", {{"x", "F32", {1}, f32_bytes({5})}});
    write_file("a.safetensors", {{"x", "F32", {1}, f32_bytes({1})}});
    const TensorSourcePtr nested = open_tensor_source(write_index({{"x", "sub/inner.safetensors"}}));
    EXPECT_EQ(nested->require_f32("x", {1}), (std::vector<float>{5}));

    const fs::path outside = root_ / "sub" / "outside.safetensors.index.json";
    // The index sits in sub, so ../a.safetensors and the absolute path name a file that does
    // exist; the refusal is not about a missing shard. sub/../a.safetensors lexically ends up back
    // beside the index and is refused all the same.
    const std::vector<std::string> escaping{"../a.safetensors", (root_ / "a.safetensors").native(),
                                            "sub/../../a.safetensors", "sub/../a.safetensors", ""};
    for (const std::string& name : escaping) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the open. Reopening truncates the file, which lets one path serve all the names.
        std::ofstream(outside) << R"({"weight_map": {"x": ")" + name + R"("}})";
        EXPECT_EQ(error_of([&] { open_tensor_source(outside); }),
                  "indexed tensor shard name leaves the index directory: " + name);
    }
    // The route names the default file name of write_index, so this index points at itself.
    const fs::path self = write_index({{"x", "model.safetensors.index.json"}});
    EXPECT_EQ(error_of([&] { open_tensor_source(self); }),
              "indexed tensor shard is itself an index: model.safetensors.index.json");
}

}  // namespace
}  // namespace engine::assets
