/*
 * Checks how BackendWeightStore declares weights, converts them and uploads them to a back end.
 * The fixture writes a safetensors file and opens it as a source; each test then declares weights
 * from it, from floats, from raw bytes or from writer callbacks. A declaration returns a
 * TensorValue whose type and shape are already settled, while its data can be read back only after
 * upload. Upload runs once per store and closes it to further declarations, so tests check types
 * first and contents afterwards. Expected bytes come from the shared ggml helpers, and failures
 * are compared by their exact message.
 */
#include "engine/core/backend_weight_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <span>
#include <stdexcept>

#include <unistd.h>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/load_progress.h"
#include "engine/debug/logging.h"
#include "ggml-cpu.h"
#include "tests/engine/assets/assets_test_support.h"

namespace engine::core {
namespace {

using assets::TensorStorageType;
using assets_test::bf16_bytes;
using assets_test::error_of;
using assets_test::f16_bytes;
using assets_test::f32_bytes;
using assets_test::ramp;
using assets_test::reference_quantized;
using ::testing::ElementsAre;

// This budget pays for tensor descriptors and not for weight data: the "big" tensor alone holds 2
// MiB of floats and still loads into a store of this size.
constexpr std::uint64_t k_context_bytes = 64 * 1024;

// The file, source and back end are rebuilt for each test, so no test depends on what another one
// loaded.
class BackendWeightStoreTest : public assets_test::SafetensorsFileTest {
protected:
    // The base SetUp runs first because write_file builds its path from the scratch directory
    // root.
    void SetUp() override {
        SafetensorsFileTest::SetUp();
        // The shapes are picked for the rules they trigger. Rows of 64, 256 or 512 fill whole
        // 32-value q8_0 blocks, while the rows of 100 in "odd" and "tall" do not, and "bias" has
        // rank 1. "big" and "small" share a row length, so they can be packed together, whereas
        // "narrow" cannot join them.
        source_ = assets::open_tensor_source(
            write_file("weights.safetensors", {{"w32", "F32", {4, 64}, f32_bytes(ramp(256))},
                                               {"w16", "F16", {2, 64}, f16_bytes(ramp(128, 0.05f))},
                                               {"wbf", "BF16", {2, 32}, bf16_bytes(ramp(64))},
                                               {"odd", "F32", {3, 100}, f32_bytes(ramp(300))},
                                               {"bias", "F32", {64}, f32_bytes(ramp(64))},
                                               {"big", "F32", {1024, 512}, f32_bytes(ramp(1024 * 512, 0.001f))},
                                               {"small", "F32", {512, 512}, f32_bytes(ramp(512 * 512, 0.002f))},
                                               {"narrow", "F32", {8, 256}, f32_bytes(ramp(2048))},
                                               {"tall", "F32", {4, 100}, f32_bytes(ramp(400))}}));
    }

    // The type argument changes what the store believes it is loading for, but the back end
    // underneath is always the CPU one. That lets the Metal and Vulkan rules be tested on a
    // machine without a GPU. The name "talker" is the prefix expected in messages and progress
    // lines.
    BackendWeightStore store(BackendType type = BackendType::cpu, std::uint64_t bytes = k_context_bytes) {
        return BackendWeightStore(backend_.get(), type, "talker", bytes);
    }

    // Stores receive this as a raw pointer. They are locals or temporaries of a test body, so they
    // are gone before the fixture releases the back end.
    BackendPtr backend_ = init_backend({BackendType::cpu, 0, 0, ""});
    assets::TensorSourcePtr source_;
};

// Every row of a q8_0 tensor dequantises to within half a step of its block's scale.
void expect_within_q8_0_error(const std::vector<float>& decoded, const std::vector<float>& source) {
    // A fatal assertion leaves this function at once, so the loops below never index past a
    // shorter decoded vector.
    ASSERT_EQ(decoded.size(), source.size());
    // The inner loops read 32 values per block without a bound check, so the source length must be
    // a multiple of 32.
    for (std::size_t block = 0; block < source.size(); block += 32) {
        float amax = 0;
        for (std::size_t i = block; i < block + 32; ++i) {
            amax = std::max(amax, std::fabs(source[i]));
        }
        // q8_0 maps the largest magnitude in a block to 127. With a maximum of 2.54 the step is
        // 0.02, so rounding may move a value by up to 0.01.
        const float step = amax / 127.0f;
        for (std::size_t i = block; i < block + 32; ++i) {
            // The extra thousandth of the maximum allows for the block's scale being stored in
            // half precision, which adds a small relative error on top of the rounding.
            EXPECT_NEAR(decoded[i], source[i], step * 0.5f + amax * 1e-3f) << i;
        }
    }
}

// Decodes with the function from ggml's type traits, so the tensor's type must have one, as q8_0
// does. The whole tensor is decoded as one run, which works because each row ends on a block
// boundary.
std::vector<float> dequantised(const ggml_tensor* tensor) {
    const std::vector<std::uint8_t> bytes = read_tensor_bytes(tensor);
    std::vector<float> out(static_cast<std::size_t>(ggml_nelements(tensor)));
    ggml_get_type_traits(tensor->type)->to_float(bytes.data(), out.data(), ggml_nelements(tensor));
    return out;
}

// Declares every weight before the single upload, because a store takes no declarations
// afterwards. One source tensor may be declared several times with different storage types; "w32"
// appears as F32, F16 and q8_0 in the same store.
TEST_F(BackendWeightStoreTest, UploadsEveryKindOfDeclaration) {
    BackendWeightStore weights = store();
    const TensorValue native32 = weights.load_tensor(*source_, "w32", TensorStorageType::native, {4, 64});
    const TensorValue native16 = weights.load_tensor(*source_, "w16", TensorStorageType::native, {2, 64});
    const TensorValue nativebf = weights.load_tensor(*source_, "wbf", TensorStorageType::native, {2, 32});
    const TensorValue as16 = weights.load_tensor(*source_, "w32", TensorStorageType::f16, std::vector<std::int64_t>{4, 64});
    const TensorValue q8 = weights.load_tensor(*source_, "w32", TensorStorageType::q8_0, {4, 64});
    const TensorValue odd = weights.load_tensor(*source_, "odd", TensorStorageType::q8_0, {3, 100});
    const TensorValue bias = weights.load_tensor(*source_, "bias", TensorStorageType::q8_0, {64});
    const TensorValue f32 = weights.load_f32_tensor(*source_, "w16", {2, 64});
    // Both shapes hold 128 elements, so the bytes stay as they are and only the row length
    // changes, from 64 to 32.
    const TensorValue reshaped =
        weights.load_tensor_as_shape(*source_, "w16", TensorStorageType::native, {2, 64}, TensorShape::from_dims({4, 32}));
    const std::vector<std::uint8_t> raw{1, 2, 3, 4, 5, 6};
    // Six bytes match the 2 by 3 shape of one-byte elements exactly; a different size would be
    // rejected.
    const TensorValue bytes = weights.make_tensor(TensorShape::from_dims({2, 3}), GGML_TYPE_I8, raw.data(), raw.size());
    const TensorValue derived = weights.make_from_f32(TensorShape::from_dims({2, 64}), TensorStorageType::q8_0, ramp(128));
    const TensorValue derived_native = weights.make_from_f32(TensorShape::from_dims({3}), TensorStorageType::native, {1, 2, 3});
    const TensorValue derived_1d = weights.make_from_f32(TensorShape::from_dims({64}), TensorStorageType::q8_0, ramp(64));
    const TensorValue plain = weights.make_f32(TensorShape::from_dims({2}), {7, 8});

    // These checks come before upload on purpose: callers may build on the chosen type and shape
    // as soon as a weight is declared. A q8_0 request is a preference here, since unsuitable
    // tensors fall back to F32 without an error.
    EXPECT_EQ(native32.type, GGML_TYPE_F32);
    EXPECT_EQ(native16.type, GGML_TYPE_F16);
    EXPECT_EQ(nativebf.type, GGML_TYPE_BF16);  // bf16 stays on the CPU
    EXPECT_EQ(as16.type, GGML_TYPE_F16);
    EXPECT_EQ(q8.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(odd.type, GGML_TYPE_F32);  // rows of 100 do not fill 32-blocks
    EXPECT_EQ(bias.type, GGML_TYPE_F32);  // rank 1
    EXPECT_EQ(reshaped.shape, TensorShape::from_dims({4, 32}));
    EXPECT_EQ(derived.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(derived_native.type, GGML_TYPE_F32);
    // 64 values would fill two blocks, so it is the rank and not the length that keeps this weight
    // in F32, as with "bias".
    EXPECT_EQ(derived_1d.type, GGML_TYPE_F32);
    EXPECT_EQ(native32.shape, TensorShape::from_dims({4, 64}));
    // The logical shape {4, 64} is reversed inside ggml, so the row length sits in ne[0].
    EXPECT_EQ(native32.tensor->ne[0], 64);
    EXPECT_FALSE(weights.uploaded());

    weights.upload();
    EXPECT_TRUE(weights.uploaded());
    EXPECT_EQ(read_tensor_f32(native32.tensor), ramp(256));
    EXPECT_EQ(read_tensor_bytes(native16.tensor), f16_bytes(ramp(128, 0.05f)));
    EXPECT_EQ(read_tensor_bytes(nativebf.tensor), bf16_bytes(ramp(64)));
    EXPECT_EQ(read_tensor_bytes(as16.tensor), f16_bytes(ramp(256)));
    // Bytes must equal those of one direct ggml call, however the store divides the work. The next
    // check is independent of that reference: it compares the decoded values with the original
    // floats.
    EXPECT_EQ(read_tensor_bytes(q8.tensor), reference_quantized(GGML_TYPE_Q8_0, ramp(256), 64));
    expect_within_q8_0_error(dequantised(q8.tensor), ramp(256));
    EXPECT_EQ(read_tensor_f32(odd.tensor), ramp(300));
    EXPECT_EQ(read_tensor_f32(bias.tensor), ramp(64));
    // Widening F16 to F32 cannot restore lost precision, so the expected values are the rounded
    // ones and not the plain ramp.
    EXPECT_EQ(read_tensor_f32(f32.tensor), assets_test::f16_rounded(ramp(128, 0.05f)));
    EXPECT_EQ(read_tensor_bytes(reshaped.tensor), f16_bytes(ramp(128, 0.05f)));
    EXPECT_EQ(read_tensor_bytes(bytes.tensor), raw);
    EXPECT_EQ(read_tensor_bytes(derived.tensor), reference_quantized(GGML_TYPE_Q8_0, ramp(128), 64));
    EXPECT_THAT(read_tensor_f32(derived_native.tensor), ElementsAre(1, 2, 3));
    EXPECT_EQ(read_tensor_f32(derived_1d.tensor), ramp(64));
    EXPECT_THAT(read_tensor_f32(plain.tensor), ElementsAre(7, 8));
}

TEST_F(BackendWeightStoreTest, BfloatBecomesHalfOnMetalAndVulkanUnlessAskedFor) {
    for (const BackendType type : {BackendType::metal, BackendType::vulkan}) {
        BackendWeightStore weights = store(type);
        const TensorValue native = weights.load_tensor(*source_, "wbf", TensorStorageType::native, {2, 32});
        const TensorValue asked = weights.load_tensor(*source_, "wbf", TensorStorageType::bf16, {2, 32});
        EXPECT_EQ(native.type, GGML_TYPE_F16);
        EXPECT_EQ(asked.type, GGML_TYPE_BF16);
        weights.upload();
        // The file already holds bf16, so the values are rounded twice: first to bf16 and then to
        // half precision. Converting the ramp straight to F16 could give different bits.
        EXPECT_EQ(read_tensor_bytes(native.tensor), f16_bytes(assets_test::bf16_rounded(ramp(64))));
        EXPECT_EQ(read_tensor_bytes(asked.tensor), bf16_bytes(ramp(64)));
    }
}

// Parts are joined along the first dimension: 1024 rows and 512 rows of 512 values become 1536
// rows, with the first listed part on top.
TEST_F(BackendWeightStoreTest, PackedPartsLieOneAfterAnother) {
    for (const TensorStorageType storage : {TensorStorageType::native, TensorStorageType::q8_0}) {
        BackendWeightStore weights = store();
        const TensorValue packed = weights.load_tensor(*source_, {{"big", {1024, 512}}, {"small", {512, 512}}}, storage);
        EXPECT_EQ(packed.shape, TensorShape::from_dims({1536, 512}));
        weights.upload();
        std::vector<float> expected = ramp(1024 * 512, 0.001f);
        const std::vector<float> second = ramp(512 * 512, 0.002f);
        expected.insert(expected.end(), second.begin(), second.end());
        if (storage == TensorStorageType::native) {
            EXPECT_EQ(packed.type, GGML_TYPE_F32);
            EXPECT_EQ(read_tensor_f32(packed.tensor), expected);
        } else {
            EXPECT_EQ(packed.type, GGML_TYPE_Q8_0);
            // Quantising the joined floats in one call is a valid reference because each row of
            // 512 is exactly 16 blocks, so no block spans two parts.
            EXPECT_EQ(read_tensor_bytes(packed.tensor), reference_quantized(GGML_TYPE_Q8_0, expected, 512));
        }
    }
}

TEST_F(BackendWeightStoreTest, PackedPartsMustAgree) {
    // Each case breaks one packing rule: no parts, different row lengths, different ranks, a
    // declared shape that differs from the source, F16 beside F32, rows that do not fill blocks,
    // and a rank above 4. Note the contrast with a single load: "odd" alone falls back to F32 when
    // q8_0 is requested, but inside a pack it is an error.
    const struct {
        std::vector<BackendWeightStore::TensorPart> parts;
        TensorStorageType storage;
        const char* message;
    } cases[] = {
        {{}, TensorStorageType::native, "talker packed tensor requires at least one source"},
        {{{"big", {1024, 512}}, {"narrow", {8, 256}}}, TensorStorageType::native,
         "talker packed tensor source shapes are incompatible: narrow"},
        {{{"big", {1024, 512}}, {"small", {512}}}, TensorStorageType::native,
         "talker packed tensor source shapes are incompatible: small"},
        {{{"big", {1024, 512}}, {"small", {256, 512}}}, TensorStorageType::native,
         "talker packed tensor source shape mismatch: small"},
        {{{"w16", {2, 64}}, {"w32", {4, 64}}}, TensorStorageType::native,
         "talker packed tensor sources resolved to different storage types"},
        {{{"odd", {3, 100}}, {"tall", {4, 100}}}, TensorStorageType::q8_0,
         "talker packed tensor source is not block-aligned: odd"},
        {{{"big", {1024, 512, 1, 1, 1}}}, TensorStorageType::native, "weight tensor rank must be between 1 and 4"},
    };
    // A new store per case keeps whatever a failed load leaves behind from affecting the next one.
    for (const auto& c : cases) {
        BackendWeightStore weights = store();
        EXPECT_EQ(error_of([&] { weights.load_tensor(*source_, c.parts, c.storage); }), c.message);
    }
}

TEST_F(BackendWeightStoreTest, DeclarationFailures) {
    // Constructor arguments are checked at once, and the messages carry the name given to that
    // store, here "voc".
    EXPECT_EQ(error_of([&] { BackendWeightStore(nullptr, BackendType::cpu, "voc", 1024); }),
              "voc backend is not initialized");
    EXPECT_EQ(error_of([&] { BackendWeightStore(backend_.get(), BackendType::cpu, "voc", 0); }),
              "voc context bytes must be non-zero");

    // All the cases below share this store, so a rejected declaration must leave it able to give
    // the next case its own error.
    BackendWeightStore weights = store();
    // Three F32 values need 12 bytes, so these eight are too few for the last case.
    const std::vector<std::uint8_t> eight_bytes(8);
    // Each call fails for one reason while its other arguments fit. Reshaping {64} to {8, 8} keeps
    // the element count but changes the rank, and {4, 64} to {2, 64} keeps the rank but drops from
    // 256 elements to 128. A missing tensor with native storage fails here already, because its
    // type has to come from the source.
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { weights.load_tensor(*source_, "w32", TensorStorageType::f32, {}); }, "weight tensor rank must be between 1 and 4"},
        {[&] { weights.load_f32_tensor(*source_, "w32", {1, 1, 1, 1, 4}); }, "weight tensor rank must be between 1 and 4"},
        {[&] { weights.load_tensor(*source_, "missing", TensorStorageType::native, {2}); }, "missing tensor: missing"},
        {[&] {
             // The five dimensions still multiply to 256, so only the rank of the source shape is
             // at fault.
             weights.load_tensor_as_shape(*source_, "w32", TensorStorageType::f32, {1, 1, 1, 4, 64},
                                          TensorShape::from_dims({256}));
         },
         "talker source tensor rank must be between 1 and 4"},
        {[&] { weights.load_tensor_as_shape(*source_, "bias", TensorStorageType::f32, {64}, TensorShape::from_dims({8, 8})); },
         "talker unsupported tensor reshape rank"},
        {[&] { weights.load_tensor_as_shape(*source_, "w32", TensorStorageType::f32, {4, 64}, TensorShape::from_dims({2, 64})); },
         "tensor source shape element count mismatch for w32"},
        {[&] { weights.make_from_f32(TensorShape::from_dims({2, 32}), TensorStorageType::q8_0, ramp(63)); },
         "talker derived tensor value count does not match shape"},
        {[&] { weights.make_from_f32(TensorShape::from_dims({2, 256}), TensorStorageType::iq2_xxs, ramp(512)); },
         "talker derived tensor storage type requires an importance matrix"},
        {[&] { weights.make_from_f32(TensorShape::from_dims({2, 256}), TensorStorageType::iq2_xs, ramp(512)); },
         "talker derived tensor storage type requires an importance matrix"},
        {[&] { weights.make_from_f32(TensorShape::from_dims({2, 32}), TensorStorageType::i8, ramp(64)); },
         "talker unsupported derived tensor storage type"},
        {[&] { weights.make_f32(TensorShape::from_dims({3}), {1, 2}); }, "talker F32 tensor value count does not match shape"},
        {[&] { weights.make_tensor(TensorShape::from_dims({3}), GGML_TYPE_F32, eight_bytes.data(), 8); },
         "talker tensor byte size mismatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.call), c.message);
    }
}

TEST_F(BackendWeightStoreTest, OneUploadThenNoMoreDeclarations) {
    // An upload with nothing declared is reported as a failed allocation and not treated as a
    // success with no work.
    BackendWeightStore empty = store();
    EXPECT_EQ(error_of([&] { empty.upload(); }), "failed to allocate talker backend weight buffer");

    BackendWeightStore weights = store();
    weights.make_f32(TensorShape::from_dims({1}), {1});
    weights.upload();
    EXPECT_EQ(error_of([&] { weights.upload(); }), "talker weights were already uploaded");
    EXPECT_EQ(error_of([&] { weights.make_f32(TensorShape::from_dims({1}), {1}); }),
              "talker cannot add weights after upload");
    // The tensor does not exist either, so this message shows that the closed store is noticed
    // before the source is asked.
    EXPECT_EQ(error_of([&] { weights.load_tensor(*source_, "missing", TensorStorageType::native, {1}); }),
              "talker cannot add weights after upload");

    // Source errors of non-native loads surface at upload; the store then counts as uploaded.
    BackendWeightStore failing = store();
    // With an explicit storage type the declaration succeeds without finding the tensor, so the
    // error waits until the data is read.
    failing.load_tensor(*source_, "missing", TensorStorageType::f32, {2});
    EXPECT_EQ(error_of([&] { failing.upload(); }), "missing tensor: missing");
    // A failed upload cannot be retried on the same store; the caller has to build a new one and
    // declare the weights again.
    EXPECT_EQ(error_of([&] { failing.upload(); }), "talker weights were already uploaded");
}

TEST_F(BackendWeightStoreTest, AllocatesFromAGivenBufferType) {
    // The optional last argument chooses the buffer type that the weights are allocated from. The
    // buffer must also be marked as holding weights, which is checked below through its usage
    // flag.
    BackendWeightStore weights(backend_.get(), BackendType::cpu, "talker", k_context_bytes,
                               ggml_backend_cpu_buffer_type());
    const TensorValue w = weights.load_tensor(*source_, "w16", TensorStorageType::native, {2, 64});
    weights.upload();
    EXPECT_EQ(ggml_backend_buffer_get_type(w.tensor->buffer), ggml_backend_cpu_buffer_type());
    EXPECT_EQ(ggml_backend_buffer_get_usage(w.tensor->buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(read_tensor_bytes(w.tensor), f16_bytes(ramp(128, 0.05f)));
}

// Reads the first two fields of Linux's statm, total and resident size, both counted in pages.
// With 4096-byte pages, 2560 resident pages give 10 MiB. If the file cannot be read, the result is
// 0.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    std::uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Components that do not count their tensors take the default capacity: it must cost
// address space only, not 4 GiB of memory per store.
TEST_F(BackendWeightStoreTest, TheDefaultCapacityCostsNoResidentMemory) {
    // The baseline is taken before the store exists, so its descriptor context counts towards the
    // growth measured at the end.
    const std::uint64_t before = resident_bytes();
    BackendWeightStore weights = store(BackendType::cpu, kDefaultWeightStoreBytes);
    const TensorValue w = weights.load_tensor(*source_, "w16", TensorStorageType::native, {2, 64});
    weights.upload();
    EXPECT_EQ(read_tensor_bytes(w.tensor), f16_bytes(ramp(128, 0.05f)));
    // 64 MiB leaves room for unrelated allocations by the process, yet is far below the default
    // capacity, so touching all of that capacity would fail the check.
    EXPECT_LT(resident_bytes(), before + (std::uint64_t{64} << 20));
}

TEST_F(BackendWeightStoreTest, AFullDescriptorContextIsReportedNotFatal) {
    // The context has room for two descriptors, so two one-element weights fit and the third must
    // throw instead of ending the process.
    BackendWeightStore weights = store(BackendType::cpu, 2 * ggml_tensor_overhead());
    weights.make_f32(TensorShape::from_dims({1}), {1});
    weights.make_f32(TensorShape::from_dims({1}), {2});
    EXPECT_EQ(error_of([&] { weights.make_f32(TensorShape::from_dims({1}), {3}); }),
              "failed to create talker weight tensor");
    // Two separate weights fit in this space but one weight packed from two parts does not, so a
    // packed weight takes up more than a single descriptor.
    BackendWeightStore packing = store(BackendType::cpu, 2 * ggml_tensor_overhead());
    EXPECT_EQ(error_of([&] { packing.load_tensor(*source_, {{"big", {1024, 512}}, {"small", {512, 512}}},
                                                TensorStorageType::native); }),
              "failed to create talker weight tensor");
}

TEST_F(BackendWeightStoreTest, WritersFillTheirOwnTensorsAtUpload) {
    BackendWeightStore weights = store();
    const TensorValue plain = weights.make_f32(TensorShape::from_dims({2}), {7, 8});
    std::vector<TensorValue> written;
    // 24 tensors of growing size give the upload threads uneven work. Tensor n has n rows of 3
    // values, from 12 bytes up to 288.
    for (std::int64_t n = 1; n <= 24; ++n) {
        written.push_back(weights.make_written(TensorShape::from_dims({n, 3}), GGML_TYPE_F32,
                                               [n](std::span<std::uint8_t> bytes) {
                                                   // The span must cover exactly the writer's own
                                                   // tensor: 60 bytes for n = 5. The lambda captures n
                                                   // by value because it runs during upload, after the
                                                   // loop has ended.
                                                   ASSERT_EQ(bytes.size(), static_cast<std::size_t>(n * 3) * sizeof(float));
                                                   auto* values = reinterpret_cast<float*>(bytes.data());
                                                   // Tensor n holds n * 100 up to n * 100 + 3n - 1, at
                                                   // most 71 above its start, so no two tensors share a
                                                   // value and a writer given the wrong buffer would
                                                   // show up.
                                                   for (std::int64_t i = 0; i < n * 3; ++i) values[i] = static_cast<float>(n * 100 + i);
                                               }));
    }
    EXPECT_FALSE(weights.uploaded());
    // Four threads share the work, and the plain weight declared earlier must still arrive intact
    // beside the written ones.
    weights.upload(4);
    EXPECT_THAT(read_tensor_f32(plain.tensor), ElementsAre(7, 8));
    for (std::int64_t n = 1; n <= 24; ++n) {
        std::vector<float> expected;
        for (std::int64_t i = 0; i < n * 3; ++i) expected.push_back(static_cast<float>(n * 100 + i));
        EXPECT_EQ(read_tensor_f32(written[static_cast<std::size_t>(n - 1)].tensor), expected) << "tensor " << n;
    }

    // A writer's failure is the upload's, whichever thread ran it.
    BackendWeightStore failing = store();
    // Only the sixth of eight writers throws; its message must reach the caller of upload
    // unchanged even though three threads are used.
    for (int n = 0; n < 8; ++n) {
        failing.make_written(TensorShape::from_dims({4}), GGML_TYPE_F32, [n](std::span<std::uint8_t>) {
            if (n == 5) throw std::runtime_error("talker weight 5 could not be decoded");
        });
    }
    EXPECT_EQ(error_of([&] { failing.upload(3); }), "talker weight 5 could not be decoded");
    // An empty callback is refused when it is declared, so the mistake does not wait until upload.
    EXPECT_EQ(error_of([&] { store().make_written(TensorShape::from_dims({4}), GGML_TYPE_F32, {}); }),
              "talker weight writer is empty");
}

TEST_F(BackendWeightStoreTest, ReportsUploadProgressUnderItsName) {
    // The log callback is a plain function pointer, so its lambda cannot capture locals; a static
    // can be used without capture. It is cleared because it would keep its lines if the test ran
    // again in the same process.
    static std::vector<std::string> lines;
    lines.clear();
    debug::reset_logging();
    debug::set_log_callback([](debug::LogLevel, const char* text, void*) { lines.push_back(text); }, nullptr);
    // Progress is switched on and a model load opened before any weight is declared, so the upload
    // below falls inside that load.
    set_load_progress_enabled(true);
    begin_model_load(0);

    BackendWeightStore weights = store();
    weights.load_tensor(*source_, "big", TensorStorageType::native, {1024, 512});
    weights.load_tensor(*source_, "small", TensorStorageType::native, {512, 512});
    weights.upload();
    end_model_load();
    // These settings are made through free functions and not on the store, so they are put back
    // before other tests run.
    set_load_progress_enabled(false);
    debug::reset_logging();

    std::vector<std::string> progress;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("talker.weights.upload_progress ");
        if (at != std::string::npos) {
            // The searched text is 31 characters long, so the value starts 31 past the match.
            // Subtracting 32 from the remaining length also drops the line's last character,
            // leaving just the number.
            progress.push_back(line.substr(at + 31, line.size() - at - 32));
        }
    }
    // Progress is weighted by bytes and not by tensor count: "big" is 2 MiB of 3 MiB in total,
    // which gives two thirds and not one half. The value before the final 1 is 0.99, so a full 1
    // appears only once.
    EXPECT_THAT(progress, ElementsAre("0", "0.6666666666666666", "0.99", "1"));
}

}  // namespace
}  // namespace engine::core
