#include "engine/io/safetensors.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

using io_test::error_of;

namespace fs = std::filesystem;
using namespace engine::io;

std::string le64(std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    }
    return bytes;
}

std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(SafetensorsHeader, ReadsEntriesAndMetadata) {
    const SafeTensorIndex index = scan_safetensors_header(
        R"( { "__metadata__" : { "format" : "pt", "format": "second", "note":"a\"b", } ,)"
        R"( "w" : { "dtype" : "F32", "shape" : [ 2 , 3, ], "data_offsets" : [ 0 , 24 ] },)"
        R"("b":{"data_offsets":[24,32],"dtype":"BF16","shape":[],"dtype":"F16"},)"
        R"("w":{"dtype":"I8","shape":[1],"data_offsets":[0,1]},)"
        R"("q\"uote\\d":{"dtype":"U8","shape":[1],"data_offsets":[32,33]}, }   trailing padding is not read)");
    EXPECT_EQ(index.metadata, (std::unordered_map<std::string, std::string>{{"format", "pt"}, {"note", "a\"b"}}));
    ASSERT_EQ(index.tensors.size(), 3u);
    const SafeTensorInfo& w = index.tensors.at("w");  // the first of the two keeps its entry
    EXPECT_EQ(w.name, "w");
    EXPECT_EQ(w.dtype, "F32");
    EXPECT_EQ(w.shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(w.data_begin, 0u);
    EXPECT_EQ(w.data_end, 24u);
    const SafeTensorInfo& b = index.tensors.at("b");  // a repeated field keeps its last value
    EXPECT_EQ(b.dtype, "F16");
    EXPECT_TRUE(b.shape.empty());
    EXPECT_EQ(b.data_begin, 24u);
    EXPECT_EQ(index.tensors.count("q\"uote\\d"), 1u);
    EXPECT_EQ(index.tensors.at("w").name, "w");

    EXPECT_TRUE(scan_safetensors_header("{}").tensors.empty());
    const SafeTensorIndex partial = scan_safetensors_header(R"({"only_dtype":{"dtype":"F32"}})");
    EXPECT_TRUE(partial.tensors.at("only_dtype").shape.empty());
    EXPECT_EQ(partial.tensors.at("only_dtype").data_end, 0u);
}

TEST(SafetensorsHeader, MetadataThatIsNotAnObjectIsSkipped) {
    const struct {
        std::string metadata;
        std::string error;  // empty: skipped without error
    } cases[] = {
        {"[[1, 2], [3, -4]]", ""},
        {R"({"a": [true, false, null, "x\"]"], "b": {},})", "expected json string"},  // an object is a text map
        {"[1, {\"k\": [null,], }, ]", ""},
        {"\"text\"", ""},
        {"-12", ""},
        {"true", ""},
        {nested_arrays(128), ""},
        {nested_arrays(129), "json value nested too deeply while skipping value"},
        {"[1 2]", "invalid json array while skipping value"},
        {"[1.5]", "invalid json array while skipping value"},
        {"[{\"k\" 1}]", "invalid json object while skipping value"},
        {"[{1: 2}]", "invalid json object while skipping value"},
        {"nul", "unsupported json value while skipping"},
        {"[", "unexpected end of json while skipping value"},
        {"", "unexpected end of json while skipping value"},
    };
    for (const auto& c : cases) {
        // Failing cases end right after the value, so a truncated value meets the end of the text.
        const std::string header =
            "{\"__metadata__\":" + c.metadata + (c.error.empty() ? ",\"t\":{\"dtype\":\"F32\"}}" : "");
        if (c.error.empty()) {
            const SafeTensorIndex index = scan_safetensors_header(header);
            EXPECT_TRUE(index.metadata.empty()) << c.metadata;
            EXPECT_EQ(index.tensors.size(), 1u) << c.metadata;
        } else {
            EXPECT_EQ(error_of([&] { scan_safetensors_header(header); }), c.error) << c.metadata;
        }
    }
    // A later "__metadata__" replaces an earlier one.
    const SafeTensorIndex twice =
        scan_safetensors_header(R"({"__metadata__":{"a":"1"},"__metadata__":{"b":"2"}})");
    EXPECT_EQ(twice.metadata, (std::unordered_map<std::string, std::string>{{"b", "2"}}));
}

TEST(SafetensorsHeader, DecodesJsonEscapesInNamesAndTexts) {
    const SafeTensorIndex index = scan_safetensors_header(
        R"({"__metadata__":{"k\tey":"line\nbreak \/ \u00e9 \ud83d\ude00 \q"},)"
        R"("layer\u0001\b\f\r.weight":{"dtype":"F32"}})");
    EXPECT_EQ(index.metadata.at("k\tey"), "line\nbreak / \xC3\xA9 \xF0\x9F\x98\x80 q");
    EXPECT_EQ(index.tensors.count("layer\x01\b\f\r.weight"), 1u);
}

TEST(SafetensorsHeader, RejectsWithExactMessages) {
    const struct {
        std::string header;
        std::string message;
    } cases[] = {
        {"", "expected '{'"},
        {"[]", "expected '{'"},
        {"{", "expected json string"},
        {R"({"t" {}})", "expected ':'"},
        {R"({"t":[]})", "expected '{'"},
        {R"({"t":{"data_offsets":[8,4]}})", "safetensors data_offsets must be ordered begin <= end: t"},
        {R"({"t":{"data_offsets":[0,4,8]}})", "safetensors data_offsets must contain 2 entries"},
        {R"({"t":{"data_offsets":[]}})", "safetensors data_offsets must contain 2 entries"},
        {R"({"t":{"data_offsets":[-1,4]}})", "safetensors data_offsets must be non-negative: t"},
        {R"({"t":{"dtype":"F32","offset":[0,4]}})", "unsupported safetensors header field: offset"},
        {R"({"t":{"dtype":"F32",}})", "expected json string"},
        {R"({"t":{}})", "expected json string"},
        {R"({"t":{"dtype":"F32" "shape":[]}})", "invalid safetensors tensor object"},
        {R"({"t":{"dtype":"F32")", "invalid safetensors tensor object"},
        {R"({"t":{"dtype":"F32"} "u":{}})", "expected json string"},
        {R"({"t":{"dtype":3}})", "expected json string"},
        {R"({"t":{"shape":3}})", "expected '['"},
        {R"({"t":{"shape":[1 2]}})", "invalid integer array"},
        {R"({"t":{"shape":[1.5]}})", "invalid integer array"},
        {R"({"t":{"shape":[1)", "invalid integer array"},
        {R"({"t":{"shape":[a]}})", "expected integer"},
        {R"({"__metadata__":{"n":1}})", "expected json string"},
        {R"({"__metadata__":{"a":"b" "c":"d"}})", "invalid string map object"},
        {R"({"__metadata__":{"a":"b"} x})", "invalid safetensors metadata object"},
        {R"({"__metadata__":{"a":"b"})", "invalid safetensors metadata object"},
        {R"({"t)", "unterminated json string"},
        {"{\"t\\", "invalid string escape"},
        {R"({"\u12":{}})", "invalid string escape"},
        {R"({"\u12zz":{}})", "invalid string escape"},
        {R"({"\ud83d":{}})", "invalid string escape"},
        {R"({"\ude00":{}})", "invalid string escape"},
        {R"({"\ud83d\u0041":{}})", "invalid string escape"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { scan_safetensors_header(c.header); }), c.message) << c.header;
    }
    // Integers outside the run's rules fail with the standard library's conversion errors.
    EXPECT_THROW(scan_safetensors_header(R"({"t":{"shape":[-]}})"), std::invalid_argument);
    EXPECT_THROW(scan_safetensors_header(R"({"t":{"shape":[99999999999999999999]}})"), std::out_of_range);
}

class SafetensorsFileTest : public io_test::ScratchDirectoryTest {
protected:
    static std::string file_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SafetensorsFileTest, ReadsLengthAndHeaderOnly) {
    const SafeTensorIndex empty = load_safetensors_index(write("empty_header.safetensors", le64(2) + "{}"));
    EXPECT_TRUE(empty.tensors.empty());
    EXPECT_TRUE(empty.metadata.empty());
    EXPECT_EQ(empty.data_start, 10u);
    EXPECT_EQ(empty.path, fs::weakly_canonical(root_ / "empty_header.safetensors"));

    const std::string header = R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    const SafeTensorIndex one =
        load_safetensors_index(write("one.safetensors", le64(header.size()) + header + std::string(4, '\x7f')));
    EXPECT_EQ(one.data_start, 8 + header.size());
    EXPECT_EQ(one.tensors.at("x").data_end, 4u);
}

TEST_F(SafetensorsFileTest, RefusesShortAndOversizedFilesBeforeAllocating) {
    const fs::path missing = root_ / "missing.safetensors";
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {missing, "failed to open safetensors file: " + missing.native() +
                      "; the file may be missing, malformed, or placed in the wrong location"},
        {write("short.safetensors", "\x02\0\0"), "failed to read safetensors header length: "},
        {write("cut.safetensors", le64(40) + "{}"), "failed to read safetensors header: "},
        // A length of 2^62 would exhaust memory if it were trusted.
        {write("huge.safetensors", le64(1ull << 62) + "{}"), "failed to read safetensors header: "},
        {write("wrap.safetensors", le64(~0ull) + "{}"), "failed to read safetensors header: "},
    };
    for (const auto& c : cases) {
        const std::string message = error_of([&] { load_safetensors_index(c.path); });
        if (c.path == missing) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_EQ(message, c.message + c.path.native());
        }
    }
}

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first) {
    std::vector<std::uint8_t> data(count);
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = static_cast<std::uint8_t>(first + i);
    }
    return data;
}

TEST_F(SafetensorsFileTest, WritesBackToBackDataAfterAPaddedHeader) {
    const std::vector<SafeTensorWriteEntry> tensors = {
        {"a", "U8", {2, 3}, bytes(6, 1)},
        {"b", "F16", {5}, bytes(10, 100)},
    };
    const fs::path path = root_ / "nested" / "dir" / "two.safetensors";
    write_safetensors_file(path, tensors);
    const std::string file = file_bytes(path);

    const std::string expected_header = R"({"a":{"dtype":"U8","shape":[2,3],"data_offsets":[0,6]},)"
                                        R"("b":{"dtype":"F16","shape":[5],"data_offsets":[6,16]}})";
    const std::size_t padded = (expected_header.size() + 7) / 8 * 8;
    ASSERT_EQ(file.size(), 8 + padded + 16);
    EXPECT_EQ(file.substr(0, 8), le64(padded));
    EXPECT_EQ(file.substr(8, padded), expected_header + std::string(padded - expected_header.size(), ' '));
    EXPECT_EQ(file.substr(8 + padded, 6), std::string("\1\2\3\4\5\6"));
    EXPECT_EQ(static_cast<unsigned char>(file.back()), 109);

    const SafeTensorIndex index = load_safetensors_index(path);
    EXPECT_EQ(index.data_start, 8 + padded);
    EXPECT_EQ(index.tensors.at("b").data_begin, 6u);
    EXPECT_EQ(index.tensors.at("b").data_end, 16u);
    EXPECT_EQ(index.tensors.at("a").shape, (std::vector<std::int64_t>{2, 3}));

    const std::vector<std::uint8_t> image = encode_safetensors(tensors, {});
    EXPECT_EQ(std::string(image.begin(), image.end()), file);
}

TEST_F(SafetensorsFileTest, EncodesMetadataAndEscapedNamesThatReadBackUnchanged) {
    const std::string odd_name = "q\"b\\s/t\tn\nc\x01\x1f\x7f \xC3\xA9";
    const std::vector<SafeTensorWriteEntry> tensors = {
        {odd_name, "F32", {}, bytes(4, 0)},
        {"empty", "F32", {0}, {}},
    };
    const std::vector<std::pair<std::string, std::string>> metadata = {{"format", "pt"}, {"k\"", "v\n"}};
    const std::vector<std::uint8_t> image = encode_safetensors(tensors, metadata);
    const std::string text(image.begin(), image.end());
    EXPECT_THAT(text, testing::HasSubstr(R"({"__metadata__":{"format":"pt","k\"":"v\n"},)"
                                         R"("q\"b\\s/t\tn\nc\u0001\u001f)"
                                         "\x7f \xC3\xA9"
                                         R"(":{"dtype":"F32","shape":[],"data_offsets":[0,4]},)"
                                         R"("empty":{"dtype":"F32","shape":[0],"data_offsets":[4,4]}})"));
    const fs::path path = write("escaped.safetensors", text);
    const SafeTensorIndex index = load_safetensors_index(path);
    EXPECT_EQ(index.tensors.count(odd_name), 1u);
    EXPECT_EQ(index.tensors.at(odd_name).name, odd_name);
    EXPECT_EQ(index.metadata,
              (std::unordered_map<std::string, std::string>{{"format", "pt"}, {"k\"", "v\n"}}));
    EXPECT_EQ((image.size() - 8 - 4) % 8, 0u);
}

TEST_F(SafetensorsFileTest, WriterRefusesBadTensorsBeforeAnyOutput) {
    const struct {
        std::vector<SafeTensorWriteEntry> tensors;
        std::string message;
    } cases[] = {
        {{}, "safetensors writer requires at least one tensor"},
        {{{"", "F32", {1}, bytes(4, 0)}}, "safetensors writer received an unnamed tensor or dtype"},
        {{{"a", "", {1}, bytes(4, 0)}}, "safetensors writer received an unnamed tensor or dtype"},
        {{{"a", "F32", {1}, bytes(4, 0)}, {"a", "F32", {1}, bytes(4, 0)}},
         "safetensors writer received duplicate tensor: a"},
        {{{"a", "F32", {2, -1}, {}}}, "safetensors writer received negative shape dimension: a"},
        {{{"__metadata__", "F32", {1}, bytes(4, 0)}},
         "safetensors writer received a tensor named like the metadata: __metadata__"},
    };
    for (const auto& c : cases) {
        const fs::path path = root_ / "refused.safetensors";
        EXPECT_EQ(error_of([&] { write_safetensors_file(path, c.tensors); }), c.message);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(error_of([&] { encode_safetensors(c.tensors, {}); }), c.message);
    }
}

TEST_F(SafetensorsFileTest, WriterReportsFailedOpensAndShortWrites) {
    const std::vector<SafeTensorWriteEntry> tensors = {{"a", "U8", {1}, bytes(1, 0)}};
    fs::create_directories(root_ / "taken");
    EXPECT_EQ(error_of([&] { write_safetensors_file(root_ / "taken", tensors); }),
              "failed to open safetensors output file: " + (root_ / "taken").native());
    // Every write to /dev/full fails as on a full disk.
    if (fs::exists("/dev/full")) {
        const std::vector<SafeTensorWriteEntry> large = {{"a", "U8", {1 << 20}, bytes(1 << 20, 0)}};
        EXPECT_EQ(error_of([&] { write_safetensors_file("/dev/full", large); }),
                  "failed to write safetensors output file: /dev/full");
        EXPECT_EQ(error_of([&] { write_safetensors_file("/dev/full", tensors); }),
                  "failed to write safetensors output file: /dev/full");
    }
}

}  // namespace
