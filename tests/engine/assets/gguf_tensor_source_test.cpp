/*
 * Checks that a GGUF opened through open_tensor_source reports the right names and shapes, decodes
 * its stored bytes, fills backend tensors and refuses malformed or altered files. GgufTestFile
 * takes dimensions in ggml order, fastest-varying first, while the source reports them reversed,
 * so {3, 2} is read as [2, 3]. Headers that ggml would not write are put together byte by byte.
 * The last tests open a source, release its storage, alter the file and read again; the order of
 * these steps and the file size decide whether a read comes from memory or from the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/assets/gguf_tensor_source.h"
#include "engine/assets/open_tensor_source.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/gguf_test_file.h"
#include "tests/engine/io/path_changes.h"
#include "tests/support/file_changes.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using assets_test::f32_bytes;
using assets_test::GgufTestFile;
using assets_test::ramp;
using engine::assets::open_tensor_source;
using engine::assets::TensorSourceOptions;
using engine::assets::TensorSourcePtr;
using engine::assets::TensorStorageType;
using Dims = std::vector<std::int64_t>;

class GgufTensorSourceTest : public io_test::ScratchDirectoryTest {};

// Gives the low bytes of value, least significant first: -5 in 8 bytes is fb followed by seven ff.
// The cast to unsigned makes the shift bring in zeros, and width must not exceed 8, because
// shifting a 64-bit value by 64 is undefined. Read as 32-bit integers, the 8 bytes of a small
// positive value are that value and a 0.
std::vector<std::uint8_t> i_bytes(std::int64_t value, std::size_t width) {
    std::vector<std::uint8_t> bytes(width);
    for (std::size_t i = 0; i < width; ++i) {
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    return bytes;
}

TEST_F(GgufTensorSourceTest, PlainGgufExposesItsOwnNamesAndGgmlShapes) {
    GgufTestFile file;
    const std::vector<float> w = ramp(512);
    file.add_tensor("w", GGML_TYPE_F32, {512, 1}, f32_bytes(w));
    file.add_tensor("b", GGML_TYPE_F32, {3, 2}, f32_bytes({1, 2, 3, 4, 5, 6}));
    const fs::path path = file.write(root_ / "plain.gguf");

    const TensorSourcePtr source = open_tensor_source(path);
    EXPECT_EQ(source->source_path(), fs::weakly_canonical(path));
    // ggml drops the trailing 1: without exact shapes [1, 512] cannot be told from [512].
    EXPECT_EQ(source->require_metadata("w").shape, Dims{512});
    EXPECT_EQ(source->require_metadata("w").dtype, "f32");
    EXPECT_EQ(source->require_metadata("b").shape, (Dims{2, 3}));
    const auto records = source->tensors();
    // Records come sorted by name and not in file order: w was added first but is listed second.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "b");
    EXPECT_EQ(records[1].name, "w");
    EXPECT_EQ(source->require_f32("w", {512}), w);
    EXPECT_EQ(error_of([&] { source->require_metadata("nope"); }), "missing tensor: nope");
}

TEST_F(GgufTensorSourceTest, LogicalNamesAndExactShapesReplaceTheGgufOnes) {
    // 64 characters are one too many for a ggml tensor name, whose buffer of 64 includes the
    // terminator. The tensor is therefore stored under a short name, and the full one lives in the
    // metadata.
    const std::string long_name(64, 'n');
    GgufTestFile file;
    const std::vector<float> w = ramp(512);
    file.add_tensor("enc.w", GGML_TYPE_F32, {512, 1}, f32_bytes(w));
    file.add_tensor("_vocalith.1", GGML_TYPE_F32, {4}, f32_bytes({1, 2, 3, 4}));
    file.add_tensor("s", GGML_TYPE_F32, {1}, f32_bytes({2.5f}));
    // Names and ranks are matched to tensors by the order in which the tensors were added.
    file.set_strings("vocalith.tensor_names", {"encoder/w", long_name, "scalar"});
    file.set_array<std::int32_t>("vocalith.tensor_ranks", GGUF_TYPE_INT32, {2, 1, 0});
    // The shapes of all tensors are joined into one list, and the ranks say how many dimensions
    // each takes: rank 2 takes 1 and 512, rank 1 takes 4, rank 0 takes none.
    file.set_array<std::int64_t>("vocalith.tensor_shapes", GGUF_TYPE_INT64, {1, 512, 4});
    const TensorSourcePtr source = open_tensor_source(file.write(root_ / "exact.gguf"));

    EXPECT_FALSE(source->has_tensor("enc.w"));
    EXPECT_FALSE(source->has_tensor("_vocalith.1"));
    EXPECT_EQ(source->require_metadata("encoder/w").shape, (Dims{1, 512}));
    EXPECT_EQ(source->require_f32("encoder/w", {1, 512}), w);
    EXPECT_EQ(source->require_f32(long_name, {4}), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(source->require_metadata("scalar").shape, Dims{});
    // A scalar has an empty shape but still holds one value, stored by ggml as a single element.
    // Passing no expected shape skips the comparison.
    EXPECT_EQ(source->require_f32("scalar", std::nullopt), std::vector<float>{2.5f});
    EXPECT_EQ(error_of([&] { source->require_f32_tensor("scalar"); }), "tensor rank must be between 1 and 4");
    // [512] has as many values as [1, 512], yet it is refused: shapes must match dimension by
    // dimension, not just in total.
    EXPECT_EQ(error_of([&] { source->require_f32("encoder/w", {512}); }), "tensor shape mismatch for encoder/w");
}

TEST_F(GgufTensorSourceTest, RefusesInvalidNameAndShapeMetadata) {
    struct Case {
        const char* label;
        std::function<void(GgufTestFile&)> keys;
        std::string message;
    };
    // The tensors under test are a, shaped [2, 3], and b, shaped [2]. Metadata that fits them
    // would be ranks {2, 1} with shapes {2, 3, 2}; the cases below depart from that.
    const auto ranks = [](GgufTestFile& f, std::vector<std::int32_t> r) {
        f.set_array("vocalith.tensor_ranks", GGUF_TYPE_INT32, r);
    };
    const auto shapes = [](GgufTestFile& f, std::vector<std::int64_t> s) {
        f.set_array("vocalith.tensor_shapes", GGUF_TYPE_INT64, s);
    };
    const std::vector<Case> cases{
        {"one name for two tensors", [](GgufTestFile& f) { f.set_strings("vocalith.tensor_names", {"a"}); },
         "GGUF vocalith.tensor_names metadata is invalid"},
        {"names as integers",
         [](GgufTestFile& f) { f.set_array<std::int32_t>("vocalith.tensor_names", GGUF_TYPE_INT32, {1, 2}); },
         "GGUF vocalith.tensor_names metadata is invalid"},
        {"ranks without shapes", [&](GgufTestFile& f) { ranks(f, {1, 1}); },
         "GGUF vocalith exact tensor shape metadata is invalid"},
        {"shapes without ranks", [&](GgufTestFile& f) { shapes(f, {2, 2}); },
         "GGUF vocalith exact tensor shape metadata is invalid"},
        {"shapes as 32-bit",
         [&](GgufTestFile& f) {
             ranks(f, {1, 1});
             f.set_array<std::int32_t>("vocalith.tensor_shapes", GGUF_TYPE_INT32, {2, 2});
         },
         "GGUF vocalith exact tensor shape metadata is invalid"},
        {"one rank for two tensors",
         [&](GgufTestFile& f) {
             ranks(f, {1});
             shapes(f, {2});
         },
         "GGUF vocalith exact tensor shape metadata is invalid"},
        {"rank 5",
         [&](GgufTestFile& f) {
             // Six dimensions are exactly what ranks 5 and 1 ask for, so the rank above 4 is the
             // reason for the refusal and not a wrong count.
             ranks(f, {5, 1});
             shapes(f, {1, 1, 1, 1, 2, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"negative rank",
         [&](GgufTestFile& f) {
             ranks(f, {-1, 1});
             shapes(f, {2, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"too few dims",
         [&](GgufTestFile& f) {
             // Ranks 2 and 2 need four dimensions and three are given, so the second tensor runs
             // off the end of the list.
             ranks(f, {2, 2});
             shapes(f, {2, 3, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"count past 64 bits",
         [&](GgufTestFile& f) {
             // 2^48 times 2^16 is 2^64, which wraps to 0 in 64 bits. The overflow has to be
             // noticed before the product is used as an element count.
             ranks(f, {2, 1});
             shapes(f, {std::int64_t{1} << 48, std::int64_t{1} << 16, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"negative dims",
         [&](GgufTestFile& f) {
             // The product of -2 and -1 is a harmless looking 2, so the sign must be checked on
             // each dimension and not on the product.
             ranks(f, {2, 1});
             shapes(f, {-2, -1, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"zero dim",
         [&](GgufTestFile& f) {
             ranks(f, {1, 1});
             shapes(f, {0, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"one dim left over",
         [&](GgufTestFile& f) {
             // The ranks use up 2, 3 and 2, which fit both tensors; the 7 left at the end is what
             // gets refused.
             ranks(f, {2, 1});
             shapes(f, {2, 3, 2, 7});
         },
         "GGUF exact tensor shape metadata has trailing dimensions"},
        {"two tensors, one logical name", [](GgufTestFile& f) { f.set_strings("vocalith.tensor_names", {"x", "x"}); },
         "GGUF contains duplicate logical tensor name: x"},
        // The recorded shapes must be the tensors' own ggml dims reversed: a [2, 3] matrix
        // stored as ne {3, 2} and a [2] vector.
        {"matrix recorded with its dims swapped",
         [&](GgufTestFile& f) {
             // [3, 2] also has six elements, so comparing counts would not notice the swap.
             ranks(f, {2, 1});
             shapes(f, {3, 2, 2});
         },
         "GGUF tensor dimensions do not match the recorded shape: a"},
        {"matrix recorded with a trailing rank of 1",
         [&](GgufTestFile& f) {
             // [2, 3, 1] has six elements too, but reversed it is {1, 3, 2}, and the tensor is
             // stored as {3, 2}.
             ranks(f, {3, 1});
             shapes(f, {2, 3, 1, 2});
         },
         "GGUF tensor dimensions do not match the recorded shape: a"},
        {"matrix recorded one row short",
         [&](GgufTestFile& f) {
             ranks(f, {2, 1});
             shapes(f, {1, 3, 2});
         },
         "GGUF tensor dimensions do not match the recorded shape: a"},
        {"vector recorded as a scalar",
         [&](GgufTestFile& f) {
             // Rank 0 takes nothing from the list and stands for one element, while b holds two.
             ranks(f, {2, 0});
             shapes(f, {2, 3});
         },
         "GGUF tensor dimensions do not match the recorded shape: b"},
        {"vector recorded one longer",
         [&](GgufTestFile& f) {
             ranks(f, {2, 1});
             shapes(f, {2, 3, 3});
         },
         "GGUF tensor dimensions do not match the recorded shape: b"},
    };
    for (const Case& c : cases) {
        GgufTestFile file;
        // Both tensors are the same in each case, so the keys set after them are what makes a file
        // invalid.
        file.add_tensor("a", GGML_TYPE_F32, {3, 2}, f32_bytes({1, 2, 3, 4, 5, 6}));
        file.add_tensor("b", GGML_TYPE_F32, {2}, f32_bytes({3, 4}));
        c.keys(file);
        const fs::path path = file.write(root_ / "bad.gguf");
        EXPECT_EQ(error_of([&] { open_tensor_source(path); }), c.message) << c.label;
    }

    const fs::path not_gguf = write("not.gguf", "this is not a GGUF file");
    EXPECT_EQ(error_of([&] { open_tensor_source(not_gguf); }),
              "failed to read GGUF tensor source: " + fs::weakly_canonical(not_gguf).native());
}

// GGUF bytes written field by field, little-endian, for headers ggml's writer cannot make.
class GgufBytes {
public:
    // Writes the fixed start of a header: the magic, format version 3, then the tensor count
    // before the key count. That is 4 + 4 + 8 + 8 = 24 bytes. The counts are taken as given and
    // not compared with what is appended later, so the caller must keep them in step.
    GgufBytes(std::uint64_t tensors, std::uint64_t keys) {
        bytes_ = "GGUF";
        u32(3);
        u64(tensors);
        u64(keys);
    }
    GgufBytes& u8(std::uint8_t value) { return put(value, 1); }
    GgufBytes& u32(std::uint32_t value) { return put(value, 4); }
    GgufBytes& u64(std::uint64_t value) { return put(value, 8); }
    // A GGUF string is a 64-bit length followed by the bytes, without a terminator. An empty
    // string therefore still takes 8 bytes.
    GgufBytes& text(const std::string& value) {
        u64(value.size());
        bytes_ += value;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    // Appends the lowest byte first, so 32 in four bytes becomes 20 00 00 00 in hexadecimal.
    // Returning the object lets a whole header be written as one chain of calls.
    GgufBytes& put(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes_.push_back(static_cast<char>(value >> (8 * i)));
        }
        return *this;
    }
    std::string bytes_;
};

TEST_F(GgufTensorSourceTest, MalformedHeadersAreRefusedWithAnError) {
    constexpr std::uint32_t k_u8 = 0;
    constexpr std::uint32_t k_u32 = 4;
    constexpr std::uint32_t k_f32 = 0;
    struct Case {
        const char* label;
        std::string bytes;
    };
    // A key is its name, a value type and the value; an array value adds an element type and a
    // 64-bit count before its elements. A tensor is its name, the number of dimensions, the
    // dimensions, a type and a data offset. The tensor cases end in 64 zero bytes so that there is
    // data after the header and the bad field is what counts. The alignment of 32 is a usual value
    // stored with the wrong type.
    const std::vector<Case> cases{
        {"empty key", GgufBytes(0, 1).text("").u32(k_u8).u8(7).bytes()},
        {"u8 alignment", GgufBytes(0, 1).text("general.alignment").u32(k_u8).u8(32).bytes()},
        {"array of u32 alignments",
         GgufBytes(0, 1).text("general.alignment").u32(9).u32(k_u32).u64(2).u32(32).u32(32).bytes()},
        {"zero dimension",
         GgufBytes(1, 0).text("t").u32(2).u64(4).u64(0).u32(k_f32).u64(0).bytes() + std::string(64, '\0')},
        {"value type past the last", GgufBytes(0, 1).text("k").u32(1000).u32(0).bytes()},
        {"negative value type", GgufBytes(0, 1).text("k").u32(0xffffffffu).u32(0).bytes()},
        {"array element type past the last", GgufBytes(0, 1).text("k").u32(9).u32(13).u64(1).u32(0).bytes()},
        {"tensor type past the last",
         GgufBytes(1, 0).text("t").u32(1).u64(4).u32(100000).u64(0).bytes() + std::string(64, '\0')},
    };
    // Checks the builder itself: 24 bytes of header, 8 for the length of the empty key, 4 for the
    // type and 1 for the value make 37. If a field had the wrong width, the cases could be refused
    // for another reason than their label says.
    EXPECT_EQ(cases[0].bytes.size(), 37u);
    for (const Case& c : cases) {
        const fs::path path = write("hostile.gguf", c.bytes);
        // The same bytes go through three readers. The tensor source names the canonical path in
        // its message, while the two metadata readers name the path they were given.
        EXPECT_EQ(error_of([&] { open_tensor_source(path); }),
                  "failed to read GGUF tensor source: " + fs::weakly_canonical(path).native())
            << c.label;
        EXPECT_EQ(error_of([&] { engine::assets::read_gguf_embedded_model_spec(path); }),
                  "failed to read GGUF metadata: " + path.native())
            << c.label;
        EXPECT_EQ(error_of([&] { engine::assets::gguf_embedded_sidecar_names(path); }),
                  "failed to read GGUF metadata: " + path.native())
            << c.label;
    }
}

TEST_F(GgufTensorSourceTest, ReadsStoredBytesAndDecodesWithTheStoredType) {
    const std::vector<float> values = ramp(6);
    const std::vector<float> q_values = ramp(64, 0.1f);
    // Q8_0 packs 32 values into a block, so 64 values in rows of 32 give one block per row.
    const std::vector<std::uint8_t> q_bytes = assets_test::reference_quantized(GGML_TYPE_Q8_0, q_values, 32);
    GgufTestFile file;
    file.add_tensor("h", GGML_TYPE_F16, {3, 2}, assets_test::f16_bytes(values));
    file.add_tensor("q", GGML_TYPE_Q8_0, {32, 2}, q_bytes);
    const TensorSourcePtr source = open_tensor_source(file.write(root_ / "data.gguf"));

    const engine::assets::RawTensorData raw = source->require_tensor_data("h");
    EXPECT_EQ(raw.name, "h");
    EXPECT_EQ(raw.dtype, "f16");
    EXPECT_EQ(raw.shape, (Dims{2, 3}));
    // Raw reads return the stored half-precision bytes without converting them; the float read
    // below is what decodes them.
    EXPECT_EQ(raw.data, assets_test::f16_bytes(values));
    EXPECT_EQ(source->require_f32("h", {2, 3}), assets_test::f16_rounded(values));

    EXPECT_EQ(source->require_metadata("q").dtype, "q8_0");
    std::vector<float> expected(64);
    // The expected values come from ggml's own decoder run on the same bytes. Quantizing loses
    // precision, so comparing with the input values would fail.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q_bytes.data(), expected.data(), 64);
    EXPECT_EQ(source->require_f32("q", {2, 32}), expected);
}

TEST_F(GgufTensorSourceTest, WritesBackendTensorsDirectlyOrConverted) {
    const std::vector<float> values = ramp(6);
    GgufTestFile file;
    file.add_tensor("h", GGML_TYPE_F16, {3, 2}, assets_test::f16_bytes(values));
    // The 8 bytes make up two 32-bit integers, 7 and 0.
    file.add_tensor("n", GGML_TYPE_I32, {2}, i_bytes(7, 8));
    const TensorSourcePtr source = open_tensor_source(file.write(root_ / "upload.gguf"));

    assets_test::CpuTensors tensors;
    ggml_tensor* same = tensors.tensor(GGML_TYPE_F16, {2, 3});
    ggml_tensor* widened = tensors.tensor(GGML_TYPE_F32, {2, 3});
    ggml_tensor* f32 = tensors.tensor(GGML_TYPE_F32, {2, 3});
    ggml_tensor* ints = tensors.tensor(GGML_TYPE_I32, {2});
    // The tensors get their memory here, after the last one has been declared and before the first
    // write to any of them.
    tensors.allocate();

    // Native storage copies the bytes as they are in the file, which works because the target has
    // the same type, F16.
    source->set_backend_tensor(same, "h", TensorStorageType::native, {2, 3});
    std::vector<std::uint8_t> same_bytes(ggml_nbytes(same));
    ggml_backend_tensor_get(same, same_bytes.data(), 0, same_bytes.size());
    EXPECT_EQ(same_bytes, assets_test::f16_bytes(values));

    source->set_backend_tensor(widened, "h", TensorStorageType::f32, {2, 3});
    source->set_backend_f32_tensor(f32, "h", {2, 3});
    for (ggml_tensor* tensor : {widened, f32}) {
        std::vector<float> read(6);
        // Six floats take 24 bytes. Both ways of asking for F32 must give the same values, rounded
        // once to half precision.
        ggml_backend_tensor_get(tensor, read.data(), 0, 24);
        EXPECT_EQ(read, assets_test::f16_rounded(values));
    }

    // {6} has as many elements as {2, 3}; the refusal shows that a matching count is not enough.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(f32, "h", TensorStorageType::f32, {6}); }),
              "tensor shape mismatch for h");
    // Types outside the storage table cannot be asked for as they are stored.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(ints, "n", TensorStorageType::native, {2}); }),
              "unsupported native tensor dtype: i32");
}

// Files of a megabyte and more are mapped, and float reads then decode pieces read from the
// file by several workers: every piece must land at its own place, the last one short.
TEST_F(GgufTensorSourceTest, FloatReadsOfAMappedFileDecodeEveryPieceInPlace) {
    constexpr std::int64_t rows = 600;
    constexpr std::int64_t row_length = 1024;  // 600 Ki values: two whole conversion chunks and a short one
    // 600 times 1024 values at 4 bytes are about 2.4 MB for f alone, well above the size at which
    // files are mapped.
    const std::vector<float> values = ramp(static_cast<std::size_t>(rows * row_length), 1e-4f);
    const std::vector<std::uint8_t> q_bytes = assets_test::reference_quantized(GGML_TYPE_Q8_0, values, row_length);
    std::vector<float> q_values(values.size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q_bytes.data(), q_values.data(), rows * row_length);
    GgufTestFile file;
    // These 12 bytes push the large tensors away from the start of the data, so a read that
    // ignored a tensor's offset would return wrong values.
    file.add_tensor("lead", GGML_TYPE_F32, {3}, f32_bytes({1, 2, 3}));  // no tensor starts the data
    file.add_tensor("f", GGML_TYPE_F32, {row_length, rows}, f32_bytes(values));
    file.add_tensor("h", GGML_TYPE_F16, {row_length, rows}, assets_test::f16_bytes(values));
    file.add_tensor("q", GGML_TYPE_Q8_0, {row_length, rows}, q_bytes);
    const TensorSourcePtr source = open_tensor_source(file.write(root_ / "mapped.gguf"));

    const struct {
        const char* name;
        std::vector<float> expected;
    } cases[] = {{"f", values}, {"h", assets_test::f16_rounded(values)}, {"q", q_values}};
    for (const auto& c : cases) {
        EXPECT_EQ(source->require_f32(c.name, {rows, row_length}), c.expected) << c.name;
    }
    EXPECT_EQ(source->require_f32("lead", {3}), (std::vector<float>{1, 2, 3}));
    // The swapped shape has the same number of values and is refused all the same.
    EXPECT_EQ(error_of([&] { source->require_f32("q", {row_length, rows}); }), "tensor shape mismatch for q");
}

TEST_F(GgufTensorSourceTest, ReadsOnlyEightByteI64TensorsAsScalars) {
    GgufTestFile file;
    file.add_tensor("step", GGML_TYPE_I64, {1}, i_bytes(-5, 8));
    file.add_tensor("pair", GGML_TYPE_I64, {2}, std::vector<std::uint8_t>(16));
    // This tensor also holds 8 bytes, but as two 32-bit integers. Its size fits a single I64, so
    // the type has to be checked as well.
    file.add_tensor("narrow", GGML_TYPE_I32, {2}, i_bytes(3, 8));
    const TensorSourcePtr source = open_tensor_source(file.write(root_ / "scalars.gguf"));
    EXPECT_EQ(source->require_i64_scalar("step"), -5);
    for (const char* name : {"pair", "narrow"}) {
        EXPECT_EQ(error_of([&] { source->require_i64_scalar(name); }),
                  "tensor is not an I64 scalar: " + std::string(name));
    }
}

TEST_F(GgufTensorSourceTest, ReadsAgainAfterReleaseFromSeveralThreads) {
    // Large enough to be mapped rather than read.
    const std::vector<float> values = ramp(300'000);
    GgufTestFile file;
    file.add_tensor("w", GGML_TYPE_F32, {300'000}, f32_bytes(values));
    // The upper-case extension must be recognised too.
    const TensorSourcePtr source = open_tensor_source(file.write(root_ / "Model.GGUF"), TensorSourceOptions{true});

    std::vector<std::thread> readers;
    // Each thread adds to its own element, so the counters need no lock, and they are read only
    // after the joins. The type is int because neighbouring elements of a vector of bool can share
    // a byte.
    std::vector<int> matches(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // One thread may release the storage while another is still reading. A read in
                // progress must finish with correct values, and the next one must load the data
                // again, which gives 5 matches per thread.
                matches[t] += source->require_f32("w", {300'000}) == values ? 1 : 0;
                source->release_storage();
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(matches, std::vector<int>(4, 5));
}

TEST_F(GgufTensorSourceTest, AFileCutOffBeforeItsLastTensorEndsIsRefusedWhenOpened) {
    GgufTestFile file;
    file.add_tensor("a", GGML_TYPE_F32, {8}, f32_bytes(ramp(8)));
    file.add_tensor("b", GGML_TYPE_F32, {8}, f32_bytes(ramp(8)));
    const fs::path path = file.write(root_ / "cut_before_open.gguf");
    // Eight floats are 32 bytes, the default GGUF alignment, so no padding follows b and losing
    // one byte already cuts into it. Opening compares the tensor ranges with the file size, so no
    // read is needed to find this.
    fs::resize_file(path, fs::file_size(path) - 1);
    EXPECT_EQ(error_of([&] { open_tensor_source(path); }), "GGUF tensor data range is out of bounds: b");
}

TEST_F(GgufTensorSourceTest, AFileCutShortAfterItWasOpenedIsRefusedOnceReleased) {
    GgufTestFile file;
    file.add_tensor("a", GGML_TYPE_F32, {8}, f32_bytes(ramp(8)));
    file.add_tensor("b", GGML_TYPE_F32, {8}, f32_bytes(ramp(8)));
    const fs::path path = file.write(root_ / "cut.gguf");
    const TensorSourcePtr source = open_tensor_source(path);
    fs::resize_file(path, fs::file_size(path) - 4);
    // The file is small enough to be held in memory since opening, so the cut does not show until
    // that copy is released.
    EXPECT_EQ(source->require_f32("a", {8}), ramp(8)) << "read before the release";
    source->release_storage();
    // Both lie in the block the cut shortened, which no longer matches what was hashed.
    for (const char* name : {"a", "b"}) {
        EXPECT_EQ(error_of([&] { source->require_tensor_data(name); }),
                  "binary file changed since it was hashed: " + fs::weakly_canonical(path).native());
    }
}

TEST_F(GgufTensorSourceTest, ReleasedStorageIsReadAgainFromTheFileThatWasOpened) {
    // Large enough to be mapped rather than read.
    const std::vector<float> values = ramp(300'000);
    // Writes a complete GGUF and returns its bytes. The scale changes the tensor values but not
    // their count, so both results have the same layout and length, and a read from the wrong one
    // gives wrong numbers instead of an error.
    const auto bytes_of = [&](float scale) {
        GgufTestFile file;
        file.add_tensor("w", GGML_TYPE_F32, {300'000}, f32_bytes(ramp(300'000, scale)));
        const fs::path path = file.write(root_ / "written.gguf");
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string original = bytes_of(0.01f);
    const std::string other = bytes_of(0.02f);
    int folder = 0;
    for (const io_test::PathChange& change : io_test::k_path_changes) {
        // Each change gets a folder of its own, so whatever it leaves behind cannot affect the
        // next one.
        const fs::path path = root_ / std::to_string(folder++) / "model.gguf";
        fs::create_directories(path.parent_path());
        io_test::write_bytes(path, original);
        const TensorSourcePtr source = open_tensor_source(path, TensorSourceOptions{true});
        // Releasing before the change matters: the read that follows has to go back to storage and
        // cannot be answered from bytes already held.
        source->release_storage();
        change.apply(path, other);
        EXPECT_EQ(source->require_f32("w", {300'000}), values) << change.name;
        // Opening the path afresh gives the new values, which proves that the change took effect
        // and that the older source is the one still reading the original.
        EXPECT_EQ(open_tensor_source(path)->require_f32("w", {300'000}), ramp(300'000, 0.02f)) << change.name;
    }
}

// A source's file is judged by its bytes once sealed (at opening, outside a load): whatever
// happens to the file, a tensor read before or after a release is the one that was there, or
// refused with the error that says the bytes changed; metadata alone never refuses it. A small
// file's bytes are held in memory from the opening until a release, and read from there.
TEST_F(GgufTensorSourceTest, ATensorIsReadAsItWasOrRefusedWhateverHappensToTheFile) {
    // 1000 floats are 4000 bytes, far below a megabyte, and 300,000 are 1.2 MB, above it.
    for (const std::int64_t count : {std::int64_t{1000}, std::int64_t{300'000}}) {  // read into memory, mapped
        const std::vector<float> values = ramp(count);
        int folder = 0;
        for (const test_support::FileChange& change : test_support::k_file_changes) {
            for (const bool released : {false, true}) {
                const fs::path path =
                    root_ / (std::to_string(count) + "-" + std::to_string(folder++)) / "model.gguf";
                fs::create_directories(path.parent_path());
                GgufTestFile file;
                file.add_tensor("w", GGML_TYPE_F32, {count}, f32_bytes(values));
                file.write(path);
                // Some changes need something in place before the source is opened; the others
                // leave this null.
                if (change.prepare != nullptr) change.prepare(path);
                const TensorSourcePtr source = open_tensor_source(path, TensorSourceOptions{true});
                if (released) source->release_storage();
                test_support::wait_past_change_time(path);
                change.apply(path);
                const std::string context = std::string(change.name) + (released ? ", released" : ", held") +
                                            ", " + std::to_string(count) + " values";
                // Of the four combinations of size and release, this is the one in which a change
                // to the bytes goes unnoticed by the reads. A mapped file still depends on the
                // file behind it, even without a release.
                const bool held_in_memory = count == 1000 && !released;
                if (change.changes_bytes && !held_in_memory) {
                    const std::string changed =
                        "binary file changed since it was hashed: " + fs::weakly_canonical(path).native();
                    EXPECT_EQ(error_of([&] { source->require_f32("w", {count}); }), changed) << context;
                    EXPECT_EQ(error_of([&] { source->require_tensor_data("w"); }), changed) << context;
                } else {
                    // This branch also covers changes that leave the bytes alone, for both sizes,
                    // released or not. New metadata on the same bytes must not cause a refusal.
                    EXPECT_EQ(source->require_f32("w", {count}), values) << context;
                    EXPECT_EQ(source->require_tensor_data("w").data, f32_bytes(values)) << context;
                }
            }
        }
    }
}

}  // namespace
