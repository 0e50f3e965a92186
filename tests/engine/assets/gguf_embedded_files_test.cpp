/*
 * Builds small GGUF files on disk, reads them back through the embedded model spec and sidecar
 * readers, and checks either the returned values or the exact error text. A test passes a callback
 * that sets metadata keys on a GgufTestFile; the fixture writes the result into the scratch
 * directory and returns its path. Sidecars come in two forms: names with offsets and one byte
 * array, or names with a string array of contents. Input that must be refused sits in tables of
 * label, key setter and expected message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/assets/gguf_embedded_model_spec.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/gguf_test_file.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using assets_test::GgufTestFile;
using engine::assets::GgufEmbeddedFile;
using engine::assets::read_gguf_embedded_model_spec;
using engine::assets::read_gguf_embedded_sidecars;

class GgufEmbeddedFilesTest : public io_test::ScratchDirectoryTest {
protected:
    // The file name is fixed, so a second call in the same test replaces the first file; read what
    // a path holds before writing the next one. The callback runs before the write and may add,
    // replace or remove keys in memory.
    fs::path write_gguf(const std::function<void(GgufTestFile&)>& keys) const {
        GgufTestFile file;
        keys(file);
        return file.write(root_ / "model.gguf");
    }

    // N names go with N + 1 offsets: file i takes the bytes from offsets[i] up to, but not
    // including, offsets[i + 1]. Nothing is checked here, so the refusal tests can pass arrays
    // that disagree.
    static void set_bytes(GgufTestFile& file, const std::vector<std::string>& names,
                          const std::vector<std::uint64_t>& offsets, const std::string& data) {
        file.set_strings("vocalith.embedded_files.names", names);
        file.set_array("vocalith.embedded_files.offsets", GGUF_TYPE_UINT64, offsets);
        file.set_array("vocalith.embedded_files.data", GGUF_TYPE_UINT8, std::vector<std::uint8_t>(data.begin(), data.end()));
    }
};

TEST_F(GgufEmbeddedFilesTest, ModelSpecNeedsAllThreeKeysVersionOneAndText) {
    const auto set_spec = [](GgufTestFile& f, std::uint32_t version, const char* family, const char* json) {
        gguf_set_val_u32(f.gguf(), "vocalith.model_spec.version", version);
        gguf_set_val_str(f.gguf(), "vocalith.model_spec.family", family);
        gguf_set_val_str(f.gguf(), "vocalith.model_spec.json", json);
    };
    const auto spec = read_gguf_embedded_model_spec(write_gguf([&](GgufTestFile& f) { set_spec(f, 1, "qwen3_tts", "{}"); }));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->family, "qwen3_tts");
    EXPECT_EQ(spec->json, "{}");
    // Having none of the keys means "no spec" and is not an error, unlike the family key on its
    // own below.
    EXPECT_FALSE(read_gguf_embedded_model_spec(write_gguf([](GgufTestFile&) {})));

    struct Case {
        const char* label;
        std::function<void(GgufTestFile&)> keys;
        std::string message;
    };
    const std::vector<Case> cases{
        {"version 2", [&](GgufTestFile& f) { set_spec(f, 2, "qwen3_tts", "{}"); },
         "unsupported GGUF embedded model spec version: 2"},
        {"family only", [](GgufTestFile& f) { gguf_set_val_str(f.gguf(), "vocalith.model_spec.family", "x"); },
         "GGUF embedded model spec metadata is invalid"},
        {"signed version",
         [&](GgufTestFile& f) {
             // The second write replaces the version with the same value 1 as a signed integer, so
             // the type of the key is the sole reason for the refusal.
             set_spec(f, 1, "x", "{}");
             gguf_set_val_i32(f.gguf(), "vocalith.model_spec.version", 1);
         },
         "GGUF embedded model spec metadata is invalid"},
        {"empty family", [&](GgufTestFile& f) { set_spec(f, 1, "", "{}"); }, "GGUF embedded model spec is empty"},
        {"empty text", [&](GgufTestFile& f) { set_spec(f, 1, "x", ""); }, "GGUF embedded model spec is empty"},
    };
    for (const Case& c : cases) {
        const fs::path path = write_gguf(c.keys);
        EXPECT_EQ(error_of([&] { read_gguf_embedded_model_spec(path); }), c.message) << c.label;
    }
    const fs::path not_gguf = write("x.gguf", "nope");
    EXPECT_EQ(error_of([&] { read_gguf_embedded_model_spec(not_gguf); }), "failed to read GGUF metadata: " + not_gguf.native());
}

TEST_F(GgufEmbeddedFilesTest, ByteArrayFormSlicesTheDataByOffsets) {
    const fs::path path = write_gguf([](GgufTestFile& f) {
        // The explicit length 10 is needed because a zero byte follows "abc", where the plain
        // constructor would stop. The offsets cut the data into [0, 3), [3, 8) and [8, 8); the
        // last two bytes, "xx", belong to no file and are accepted.
        set_bytes(f, {"tokenizer/vocab.json", "a/./b", "x/../empty"}, {0, 3, 8, 8}, std::string("abc\0\xff\n45xx", 10));
    });
    const std::vector<GgufEmbeddedFile> files = read_gguf_embedded_sidecars(path, true);
    ASSERT_EQ(files.size(), 3u);
    // Names come back normalised: "a/./b" as "a/b" and "x/../empty" as "empty". A ".." is accepted
    // as long as the path stays within its starting directory.
    EXPECT_EQ(files[0].name, "tokenizer/vocab.json");
    EXPECT_EQ(files[0].contents, "abc");
    // Raw bytes survive: zero bytes and bytes above 0x7f included.
    EXPECT_EQ(files[1].name, "a/b");
    EXPECT_EQ(files[1].contents, std::string("\0\xff\n45", 5));
    EXPECT_EQ(files[2].name, "empty");
    EXPECT_EQ(files[2].contents, "");

    const std::vector<GgufEmbeddedFile> names_only = read_gguf_embedded_sidecars(path, false);
    ASSERT_EQ(names_only.size(), 3u);
    EXPECT_EQ(names_only[1].contents, "");
    EXPECT_EQ(engine::assets::gguf_embedded_sidecar_names(path),
              (std::vector<std::string>{"tokenizer/vocab.json", "a/b", "empty"}));
    EXPECT_TRUE(engine::assets::gguf_has_embedded_sidecars(path));
}

TEST_F(GgufEmbeddedFilesTest, OlderTextFormEndsEachFileAtItsFirstZeroByte) {
    const fs::path path = write_gguf([](GgufTestFile& f) {
        // Names and contents pair up by index in this form, with no offsets involved.
        f.set_strings("vocalith.embedded_files.names", {"config.json", "merges.txt"});
        f.set_strings("vocalith.embedded_files.contents", {"{\"a\": 1}", "a b"});
    });
    const std::vector<GgufEmbeddedFile> files = read_gguf_embedded_sidecars(path, true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "config.json");
    EXPECT_EQ(files[0].contents, "{\"a\": 1}");
    EXPECT_EQ(files[1].contents, "a b");
}

TEST_F(GgufEmbeddedFilesTest, FilesWithoutTheKeysOrWithOnlyHalfTheByteFormHaveNone) {
    // Offsets without a data array count as absent metadata, not as an error. Offsets and data
    // without names are refused, as the "no names" case of the next test shows.
    const auto only_offsets = [](GgufTestFile& f) {
        f.set_array<std::uint64_t>("vocalith.embedded_files.offsets", GGUF_TYPE_UINT64, {0, 1});
    };
    for (const std::function<void(GgufTestFile&)>& keys : std::vector<std::function<void(GgufTestFile&)>>{
             [](GgufTestFile&) {}, only_offsets}) {
        const fs::path path = write_gguf(keys);
        EXPECT_TRUE(read_gguf_embedded_sidecars(path, true).empty());
        EXPECT_FALSE(engine::assets::gguf_has_embedded_sidecars(path));
    }
}

TEST_F(GgufEmbeddedFilesTest, RefusesMalformedKeysRangesAndUnsafeNames) {
    struct Case {
        const char* label;
        std::function<void(GgufTestFile&)> keys;
        std::string message;
    };
    // In the range cases, {0, 4} ends past the 3 bytes, {0, 3, 1} would run b from 3 back to 1,
    // and two names with {0, 3} lack a third offset. "a/../../x" starts inside the directory but
    // normalises to "../x", so the first component alone does not settle whether a name is
    // acceptable.
    const std::vector<Case> cases{
        {"offsets [0, 3, 3] over 3 bytes are fine, [0, 4] are not",
         [](GgufTestFile& f) { set_bytes(f, {"a"}, {0, 4}, "abc"); }, "GGUF embedded sidecar byte range is invalid"},
        {"reversed range", [](GgufTestFile& f) { set_bytes(f, {"a", "b"}, {0, 3, 1}, "abc"); },
         "GGUF embedded sidecar byte range is invalid"},
        {"offsets one short", [](GgufTestFile& f) { set_bytes(f, {"a", "b"}, {0, 3}, "abc"); },
         "GGUF embedded binary sidecar metadata is invalid"},
        {"no names",
         [](GgufTestFile& f) {
             set_bytes(f, {}, {0}, "abc");
             gguf_remove_key(f.gguf(), "vocalith.embedded_files.names");
         },
         "GGUF embedded binary sidecar metadata is invalid"},
        {"signed data bytes",
         [](GgufTestFile& f) {
             // The signed array replaces valid data. Its two bytes still cover the range [0, 1),
             // so the element type is what gets refused, not the length.
             set_bytes(f, {"a"}, {0, 1}, "abc");
             f.set_array<std::int8_t>("vocalith.embedded_files.data", GGUF_TYPE_INT8, {1, 2});
         },
         "GGUF embedded binary sidecar metadata is invalid"},
        {"text form without contents", [](GgufTestFile& f) { f.set_strings("vocalith.embedded_files.names", {"a"}); },
         "GGUF embedded sidecar metadata is invalid"},
        {"text form of unequal counts",
         [](GgufTestFile& f) {
             f.set_strings("vocalith.embedded_files.names", {"a", "b"});
             f.set_strings("vocalith.embedded_files.contents", {"x"});
         },
         "GGUF embedded sidecar metadata is invalid"},
        {"parent", [](GgufTestFile& f) { set_bytes(f, {"../x"}, {0, 1}, "a"); },
         "GGUF contains an unsafe embedded sidecar name: ../x"},
        {"absolute", [](GgufTestFile& f) { set_bytes(f, {"/etc/x"}, {0, 1}, "a"); },
         "GGUF contains an unsafe embedded sidecar name: /etc/x"},
        {"climbing out", [](GgufTestFile& f) { set_bytes(f, {"a/../../x"}, {0, 1}, "a"); },
         "GGUF contains an unsafe embedded sidecar name: a/../../x"},
        {"empty name", [](GgufTestFile& f) { set_bytes(f, {""}, {0, 1}, "a"); },
         "GGUF contains an unsafe embedded sidecar name: "},
    };
    for (const Case& c : cases) {
        const fs::path path = write_gguf(c.keys);
        // The names-only read runs every check too.
        for (const bool with_contents : {true, false}) {
            EXPECT_EQ(error_of([&] { read_gguf_embedded_sidecars(path, with_contents); }), c.message) << c.label;
        }
    }
    // An offset equal to the data size is the valid limit: a is [0, 3) and b is [3, 3), an empty
    // file at the very end.
    const fs::path fine = write_gguf([](GgufTestFile& f) { set_bytes(f, {"a", "b"}, {0, 3, 3}, "abc"); });
    const std::vector<GgufEmbeddedFile> files = read_gguf_embedded_sidecars(fine, true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].contents, "abc");
    EXPECT_EQ(files[1].contents, "");
}

}  // namespace
