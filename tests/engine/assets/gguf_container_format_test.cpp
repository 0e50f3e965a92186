/*
 * Tests the helpers that give a GGUF container its names, shapes and extra keys, first as plain
 * functions and then through a real file. Logical names and shapes do not always fit ggml's
 * limits, so aliases and separate layout keys carry the exact values. The round trip sets the keys
 * and tensors, writes the file and reads it back through the engine's own readers. The last test
 * checks that refused input leaves the key section untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/gguf_container_format.h"
#include "engine/assets/gguf_embedded_files.h"
#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/assets/open_tensor_source.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/gguf_test_file.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using assets_test::f32_bytes;
using assets_test::GgufTestFile;
using namespace engine::assets;
using Dims = std::vector<std::int64_t>;

class GgufContainerFormatTest : public io_test::ScratchDirectoryTest {};

TEST(GgufContainerNames, LongOrTakenNamesGetPositionalAliases) {
    const std::string name63(63, 'a');
    const std::string name64(64, 'b');
    // ggml keeps a name in 64 bytes including the terminator, so 63 characters fit and 64 do not.
    // The alias number is the tensor's position: name64 is at index 5.
    EXPECT_EQ(gguf_tensor_names({"w", name63, "x", "y", "z", name64}),
              (std::vector<std::string>{"w", name63, "x", "y", "z", "_vocalith.5"}));
    // The logical name of an earlier tensor may be exactly a later tensor's alias.
    EXPECT_EQ(error_of([&] { gguf_tensor_names({"_vocalith.3", "a", "b", name64}); }),
              "failed to create a unique GGUF tensor alias");
    // A later tensor whose logical name an earlier alias took gets an alias of its own.
    EXPECT_EQ(gguf_tensor_names({name64, "_vocalith.0"}), (std::vector<std::string>{"_vocalith.0", "_vocalith.1"}));
}

TEST(GgufContainerNames, PackedPrefixesAreNormalisedAndMayNotClimb) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"text_encoder", "text_encoder"}, {"/enc/", "enc"}, {"a\\b\\", "a/b"}, {"", ""}, {"///", ""}};
    for (const auto& [given, normal] : cases) {
        EXPECT_EQ(normalize_packed_tensor_prefix(given), normal) << given;
    }
    // The message quotes the namespace as normalised.
    const std::vector<std::pair<std::string, std::string>> bad{
        {".", "."}, {"/./", "."}, {"a/../b", "a/../b"}, {"..x", "..x"}, {"\\..\\x\\", "../x"}};
    for (const auto& [given, normal] : bad) {
        // The init-capture makes an ordinary variable of the structured binding, which a C++17
        // lambda cannot capture by name.
        EXPECT_EQ(error_of([given = given] { normalize_packed_tensor_prefix(given); }),
                  "invalid packed GGUF tensor prefix: " + normal);
    }
    EXPECT_EQ(packed_tensor_name("text_encoder", "layers.0.weight"), "text_encoder/layers.0.weight");
    // An empty namespace adds no separator, so unpacked tensors keep their plain names.
    EXPECT_EQ(packed_tensor_name("", "w"), "w");
}

TEST(GgufContainerNames, LogicalShapesMapToReversedGgmlDims) {
    EXPECT_EQ(gguf_ggml_dims("s", {}), (std::array<std::int64_t, 4>{1, 1, 1, 1}));
    // ggml puts the fastest-varying dimension first and pads with 1. By this rule {7} and {1, 7}
    // both give 7, 1, 1, 1, which is why rank and shape are also stored as keys.
    EXPECT_EQ(gguf_ggml_dims("m", {7, 1}), (std::array<std::int64_t, 4>{1, 7, 1, 1}));
    EXPECT_EQ(gguf_ggml_dims("t", {2, 3, 4, 5}), (std::array<std::int64_t, 4>{5, 4, 3, 2}));
    EXPECT_EQ(error_of([] { gguf_ggml_dims("big", {1, 2, 3, 4, 5}); }), "GGUF supports tensor ranks from 0 to 4: big");
}

TEST_F(GgufContainerFormatTest, KeysWrittenByTheWriterHelpersReadBack) {
    // At 68 characters this name needs an alias, so the round trip also covers reading a tensor by
    // a logical name that differs from its stored one.
    const std::string long_name = "decoder/" + std::string(60, 'l');
    const std::vector<std::string> logical{"decoder/scale", long_name, "encoder/w"};
    const std::vector<Dims> shapes{{}, {3, 1}, {2, 2}};
    const std::vector<std::string> stored = gguf_tensor_names(logical);

    GgufTestFile file;
    set_gguf_embedded_model_spec(file.gguf(), "cosyvoice3", "{\"family\": \"cosyvoice3\"}");
    set_gguf_embedded_files(file.gguf(), {{"config.json", "abc"}, {"sub/./vocab.txt", "12345"}});
    set_gguf_tensor_layout(file.gguf(), logical, shapes);
    for (std::size_t i = 0; i < logical.size(); ++i) {
        const auto ne = gguf_ggml_dims(logical[i], shapes[i]);
        // A scalar has no logical dimensions but is still stored with one ggml dimension of 1.
        const int rank = std::max<int>(1, static_cast<int>(shapes[i].size()));
        // Each tensor is filled with its own index, so the reads below can tell them apart:
        // encoder/w holds 2 and the long name holds 1.
        std::vector<float> values(static_cast<std::size_t>(ne[0] * ne[1] * ne[2] * ne[3]), static_cast<float>(i));
        file.add_tensor(stored[i], GGML_TYPE_F32, Dims(ne.begin(), ne.begin() + rank), f32_bytes(values));
    }
    const fs::path path = file.write(root_ / "packed.gguf");

    const auto offsets_id = gguf_find_key(file.gguf(), "vocalith.embedded_files.offsets");
    ASSERT_GE(offsets_id, 0);
    const auto* offsets = static_cast<const std::uint64_t*>(gguf_get_arr_data(file.gguf(), offsets_id));
    // There is one more offset than files: abc takes bytes 0 to 3 and 12345 takes bytes 3 to 8, so
    // the last offset equals the data length.
    EXPECT_EQ(std::vector<std::uint64_t>(offsets, offsets + 3), (std::vector<std::uint64_t>{0, 3, 8}));
    EXPECT_EQ(gguf_get_arr_n(file.gguf(), gguf_find_key(file.gguf(), "vocalith.embedded_files.data")), 8u);

    const auto spec = read_gguf_embedded_model_spec(path);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->family, "cosyvoice3");
    EXPECT_EQ(gguf_embedded_sidecar_names(path), (std::vector<std::string>{"config.json", "sub/vocab.txt"}));

    const TensorSourcePtr source = open_tensor_source(path);
    EXPECT_EQ(source->require_metadata("decoder/scale").shape, Dims{});
    EXPECT_EQ(source->require_metadata(long_name).shape, (Dims{3, 1}));
    EXPECT_EQ(source->require_f32("encoder/w", {2, 2}), std::vector<float>(4, 2.0f));
    // Opening with a namespace strips it, so the tensor is found without its decoder/ part.
    const TensorSourcePtr decoder = open_tensor_source(path, "decoder");
    EXPECT_EQ(decoder->require_f32(std::string(60, 'l'), {3, 1}), std::vector<float>(3, 1.0f));
}

TEST_F(GgufContainerFormatTest, WriterRefusesWhatNoReaderCouldLoad) {
    GgufTestFile file;
    for (const auto& [family, json] : std::vector<std::pair<std::string, std::string>>{{"", "{}"}, {"x", ""}}) {
        EXPECT_EQ(error_of([&, family = family, json = json] {
                      set_gguf_embedded_model_spec(file.gguf(), family, json);
                  }),
                  "GGUF embedded model spec is empty");
    }
    EXPECT_LT(gguf_find_key(file.gguf(), "vocalith.model_spec.version"), 0);
    // The valid entry comes first, so a helper that wrote keys while still checking would leave
    // some behind and fail the key count below.
    EXPECT_EQ(error_of([&] { set_gguf_embedded_files(file.gguf(), {{"ok", "1"}, {"../up", "2"}}); }),
              "GGUF contains an unsafe embedded sidecar name: ../up");
    EXPECT_EQ(error_of([&] { set_gguf_tensor_layout(file.gguf(), {"five"}, {{1, 1, 1, 1, 1}}); }),
              "GGUF supports tensor ranks from 0 to 4: five");
    EXPECT_EQ(error_of([&] { set_gguf_tensor_layout(file.gguf(), {"enc/w", "dec/w", "enc/w"}, {{1}, {1}, {1}}); }),
              "duplicate packed GGUF tensor name: enc/w");
    // Nothing half-written: no embedded-file or layout keys were set.
    EXPECT_EQ(gguf_get_n_kv(file.gguf()), 0);
    // An empty list is accepted and writes no keys, rather than empty arrays.
    set_gguf_embedded_files(file.gguf(), {});
    EXPECT_EQ(gguf_get_n_kv(file.gguf()), 0);
}

}  // namespace
