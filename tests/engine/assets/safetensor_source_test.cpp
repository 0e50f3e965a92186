/*
 * Checks the source that serves tensors from a single safetensors file: header metadata, raw
 * bytes, float and integer reads, and writes into backend tensors. Metadata is answered from the
 * parsed header, while data reads go to storage that release_storage can drop and a later read
 * brings back. The tests therefore mix reads with damaged headers, shortened files, files changed
 * behind an open source, and several threads releasing while others read.
 */
#include "engine/assets/safetensor_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/io/path_changes.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

using assets_test::bf16_bytes;
using assets_test::error_of;
using assets_test::f16_bytes;
using assets_test::f32_bytes;
using assets_test::i64_bytes;
using assets_test::ramp;
using assets_test::reference_quantized;
using ::testing::ElementsAre;

class SafeTensorSourceTest : public assets_test::SafetensorsFileTest {
protected:
    // Overriding SetUp replaces the base version, so it is called explicitly before the file is
    // written.
    void SetUp() override {
        SafetensorsFileTest::SetUp();
        // Several entries are chosen for later tests: small and alias fill 8 bytes like one I64
        // but have other types, count has no dimensions, and alias comes last so that cutting the
        // end of the file damages it and leaves w whole.
        path_ = write_file("model.safetensors",
                           {{"w", "F32", {2, 64}, f32_bytes(ramp(128))},
                            {"h", "F16", {2, 64}, f16_bytes(ramp(128))},
                            {"b", "BF16", {3}, bf16_bytes({1.0f, -2.5f, 1e-3f})},
                            {"step", "I64", {1}, i64_bytes(-42)},
                            {"count", "I64", {}, i64_bytes(7)},
                            {"pair", "I64", {2}, std::vector<std::uint8_t>(16)},
                            {"small", "I32", {2}, std::vector<std::uint8_t>(8)},
                            {"alias", "float32", {2}, f32_bytes({0.5f, 2.0f})}});
    }

    TensorSourcePtr open(bool thread_safe = false) const { return open_safetensor_source(path_, {thread_safe}); }

    fs::path path_;
};

TEST_F(SafeTensorSourceTest, ServesHeaderMetadataAndBytes) {
    const TensorSourcePtr source = open();
    EXPECT_EQ(source->source_path(), fs::weakly_canonical(path_));
    EXPECT_TRUE(source->has_tensor("h"));
    EXPECT_FALSE(source->has_tensor("H"));
    std::vector<std::string> names;
    for (const TensorMetadata& record : source->tensors()) {
        names.push_back(record.name);
    }
    // The order is by name, not the order in which the entries were written.
    EXPECT_THAT(names, ElementsAre("alias", "b", "count", "h", "pair", "small", "step", "w"));
    const TensorMetadata b = source->require_metadata("b");
    EXPECT_EQ(b.dtype, "BF16");
    EXPECT_EQ(b.shape, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(source->require_tensor_data("h").data, f16_bytes(ramp(128)));
    EXPECT_EQ(error_of([&] { source->require_metadata("x"); }), "missing tensor: x");
    EXPECT_EQ(error_of([&] { source->require_tensor_data("x"); }), "missing tensor: x");
}

TEST_F(SafeTensorSourceTest, FloatReads) {
    const TensorSourcePtr source = open();
    EXPECT_EQ(source->require_f32("w", {2, 64}), ramp(128));
    // Without an expected shape the check is skipped; the result carries the rounding that storing
    // as half precision caused.
    EXPECT_EQ(source->require_f32("h", std::nullopt), assets_test::f16_rounded(ramp(128)));
    EXPECT_THAT(source->require_f32("b", {3}), ElementsAre(1.0f, -2.5f, ggml_bf16_to_fp32(ggml_fp32_to_bf16(1e-3f))));
    EXPECT_THAT(source->require_f32("alias", {2}), ElementsAre(0.5f, 2.0f));
    // Shapes are compared by dimension: 2 by 64 also holds 128 values, but is not {128}.
    EXPECT_EQ(error_of([&] { source->require_f32("w", {128}); }), "tensor shape mismatch for w");
    EXPECT_EQ(error_of([&] { source->require_f32("step", {1}); }), "tensor type is not readable as F32 data: step");
    EXPECT_FALSE(source->optional_f32("x", std::nullopt).has_value());
    EXPECT_EQ(source->optional_f32("w", std::nullopt)->size(), 128u);
}

TEST_F(SafeTensorSourceTest, I64Scalars) {
    const TensorSourcePtr source = open();
    EXPECT_EQ(source->require_i64_scalar("step"), -42);
    // Both one dimension of 1 and no dimensions at all count as a scalar.
    EXPECT_EQ(source->require_i64_scalar("count"), 7);
    // pair has the type but two elements; small and alias have the 8 bytes of an I64 but the wrong
    // type, so a check on size alone would let them through.
    for (const char* name : {"pair", "small", "alias"}) {
        EXPECT_EQ(error_of([&] { source->require_i64_scalar(name); }), std::string("tensor is not an I64 scalar: ") + name);
    }
    EXPECT_EQ(error_of([&] { source->require_i64_scalar("x"); }), "missing tensor: x");
}

TEST_F(SafeTensorSourceTest, BackendWritesCopyMatchingBytesAndConvertTheRest) {
    const TensorSourcePtr source = open();
    assets_test::CpuTensors cpu;
    ggml_tensor* h16 = cpu.tensor(GGML_TYPE_F16, {2, 64});
    ggml_tensor* h32 = cpu.tensor(GGML_TYPE_F32, {2, 64});
    ggml_tensor* q8 = cpu.tensor(GGML_TYPE_Q8_0, {2, 64});
    ggml_tensor* b16 = cpu.tensor(GGML_TYPE_F16, {3});
    ggml_tensor* alias = cpu.tensor(GGML_TYPE_F32, {2});
    cpu.allocate();

    source->set_backend_tensor(h16, "h", TensorStorageType::native, {2, 64});
    EXPECT_EQ(core::read_tensor_bytes(h16), f16_bytes(ramp(128)));
    source->set_backend_tensor(h32, "h", TensorStorageType::f32, {2, 64});
    EXPECT_EQ(core::read_tensor_f32(h32), assets_test::f16_rounded(ramp(128)));
    source->set_backend_tensor(q8, "w", TensorStorageType::q8_0, {2, 64});
    EXPECT_EQ(core::read_tensor_bytes(q8), reference_quantized(GGML_TYPE_Q8_0, ramp(128), 64));
    // BF16 to F16 goes through float, so 1e-3 is rounded twice: first to BF16 when stored, then to
    // half precision.
    source->set_backend_tensor(b16, "b", TensorStorageType::f16, {3});
    EXPECT_EQ(core::read_tensor_bytes(b16),
              f16_bytes({1.0f, -2.5f, ggml_bf16_to_fp32(ggml_fp32_to_bf16(1e-3f))}));
    source->set_backend_f32_tensor(alias, "alias", {2});
    EXPECT_THAT(core::read_tensor_f32(alias), ElementsAre(0.5f, 2.0f));

    EXPECT_EQ(error_of([&] { source->set_backend_tensor(h16, "h", TensorStorageType::native, {128}); }),
              "tensor shape mismatch for h");
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(h16, "x", TensorStorageType::native, {2, 64}); }),
              "missing tensor: x");
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(h16, "step", TensorStorageType::native, {1}); }),
              "unsupported native tensor dtype: I64");
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(h16, "step", TensorStorageType::f16, {1}); }),
              "unsupported native tensor dtype: I64");
    // Native keeps the stored F16 form of 128 * 2 = 256 bytes, while q8 holds 4 blocks of 34
    // bytes, 136 in all.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(q8, "h", TensorStorageType::native, {2, 64}); }),
              "backend tensor byte size mismatch for h");
    EXPECT_EQ(core::read_tensor_bytes(q8), reference_quantized(GGML_TYPE_Q8_0, ramp(128), 64));
}

TEST_F(SafeTensorSourceTest, StoredSizesAndRangesAreChecked) {
    // Six F32 values need 24 bytes and each entry stores 20. The spelling float32 ends in the
    // decoder's size error rather than the one for raw copies, so both routes check the size.
    const fs::path odd = write_file("odd.safetensors", {{"w", "F32", {2, 3}, std::vector<std::uint8_t>(20)},
                                                        {"a", "float32", {2, 3}, std::vector<std::uint8_t>(20)}});
    const TensorSourcePtr source = open_safetensor_source(odd, {});
    assets_test::CpuTensors cpu;
    ggml_tensor* w = cpu.tensor(GGML_TYPE_F32, {2, 3});
    cpu.allocate();
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(w, "w", TensorStorageType::native, {2, 3}); }),
              "tensor byte size mismatch for w");
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(w, "a", TensorStorageType::f32, {2, 3}); }),
              "invalid F32 tensor byte size: a");

    // Drops the last 4 of the 8 bytes of alias. Opening still succeeds and w stays readable,
    // because a data range is checked when that tensor is read.
    fs::resize_file(path_, fs::file_size(path_) - 4);
    const TensorSourcePtr truncated = open();
    EXPECT_EQ(error_of([&] { truncated->require_tensor_data("alias"); }), "tensor data range is out of bounds: alias");
    EXPECT_EQ(truncated->require_tensor_data("w").data, f32_bytes(ramp(128)));
}

TEST_F(SafeTensorSourceTest, HeaderShapesPastSixtyFourBitsOrBelowZeroAreRefused) {
    // Unchecked, each shape's byte count would match the stored bytes: 2^64 elements wrap to
    // none, 2^62 F32 elements to 0 bytes, and [-2, -3] multiplies to 6 elements.
    const std::string header =
        R"({"huge":{"dtype":"F32","shape":[281474976710656,65536],"data_offsets":[0,0]},)"
        R"("wide":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]},)"
        R"("negative":{"dtype":"F32","shape":[-2,-3],"data_offsets":[0,24]}})";
    std::string bytes;
    for (int i = 0; i < 8; ++i) {
        // The format begins with the header length as 8 bytes, lowest first; a length of 300 would
        // be stored as 44, 1 and six zeros.
        bytes.push_back(static_cast<char>(header.size() >> (8 * i)));
    }
    bytes += header + std::string(24, '\0');
    const TensorSourcePtr source = open_safetensor_source(write("hostile.safetensors", bytes), {});
    assets_test::CpuTensors cpu;
    // Has the 24 bytes that [-2, -3] would multiply out to, so the negative case cannot be refused
    // merely for the destination's size.
    ggml_tensor* destination = cpu.tensor(GGML_TYPE_F32, {6});
    cpu.allocate();
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"huge", "Tensor element count overflows"},
        {"wide", "tensor byte size overflows"},
        {"negative", "Tensor dimensions must be positive"},
    };
    for (const Case& c : cases) {
        // The stored shape is passed back as the expected one, so a mismatch between the two
        // cannot be the reason for the refusal.
        const std::vector<std::int64_t> shape = source->require_metadata(c.name).shape;
        EXPECT_EQ(error_of([&] { source->require_f32(c.name, std::nullopt); }), c.message) << c.name;
        EXPECT_EQ(error_of([&] { source->set_backend_tensor(destination, c.name, TensorStorageType::native, shape); }),
                  c.message)
            << c.name;
    }
}

TEST_F(SafeTensorSourceTest, ReleasedStorageIsReadAgainFromTheFileThatWasOpened) {
    const std::vector<io::SafeTensorWriteEntry> entries{{"w", "F32", {2, 64}, f32_bytes(ramp(128))},
                                                        {"step", "I64", {1}, i64_bytes(-42)}};
    // Same names, types and shapes with different values: a read from the wrong file would succeed
    // but show step as 5 instead of -42.
    const std::vector<std::uint8_t> other =
        io::encode_safetensors({{"w", "F32", {2, 64}, f32_bytes(ramp(128, 0.02f))}, {"step", "I64", {1}, i64_bytes(5)}},
                               {});
    int folder = 0;
    for (const io_test::PathChange& change : io_test::k_path_changes) {
        // Each change gets a folder of its own, so what one does to the path cannot reach the
        // next.
        const fs::path path = root_ / std::to_string(folder++) / "model.safetensors";
        io::write_safetensors_file(path, entries);
        const TensorSourcePtr source = open_safetensor_source(path, {});
        // Dropped before the path changes, so the reads below cannot be served from bytes already
        // held.
        source->release_storage();
        change.apply(path, std::string(other.begin(), other.end()));
        EXPECT_EQ(source->tensors().size(), 2u);  // metadata never touches the file
        EXPECT_EQ(source->require_f32("w", {2, 64}), ramp(128)) << change.name;
        source->release_storage();
        // A second release with no read in between is allowed.
        source->release_storage();
        EXPECT_EQ(source->require_i64_scalar("step"), -42) << change.name;
        EXPECT_EQ(open_safetensor_source(path, {})->require_i64_scalar("step"), 5) << "the path leads elsewhere";
    }
}

// Many readers with releases in between: thread-safe sources serialise, and even without
// the option a release never unmaps bytes another reader is still copying, nor do two
// readers remapping at once race.
TEST_F(SafeTensorSourceTest, ConcurrentReadsAndReleases) {
    for (const bool thread_safe : {true, false}) {
        const TensorSourcePtr source = open(thread_safe);
        std::vector<std::jthread> readers;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    if (source->require_f32("w", {2, 64}) != ramp(128) || source->require_i64_scalar("step") != -42) {
                        ++wrong;
                    }
                    // The t offset staggers the releases: thread 0 releases at i = 0, 10, 20 and
                    // thread 1 at 9, 19, 29, ten times each.
                    if ((i + t) % 10 == 0) {
                        source->release_storage();
                    }
                }
            });
        }
        // Destroying a jthread joins it, so every reader is done before wrong is read and source
        // goes away.
        readers.clear();
        EXPECT_EQ(wrong.load(), 0) << thread_safe;
    }
}

}  // namespace
}  // namespace engine::assets
