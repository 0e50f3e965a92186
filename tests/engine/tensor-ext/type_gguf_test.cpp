// The added types through ggml's GGUF writer and reader: ids, sizes with the scale trailer, bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-ext-types.h"
#include "ggml.h"
#include "gguf.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::GgmlContext;
using tensor_ext_test::make_context;

// Lets Gguf free its gguf_context on every way out of a test, the early return of a failed ASSERT
// included.
struct GgufFree {
    void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using Gguf = std::unique_ptr<gguf_context, GgufFree>;

struct Entry {
    const char* name;
    ggml_type type;
    int64_t ne0;
    int64_t ne1;
    // Expected size of the whole tensor, any trailer included. A 128 x 3 nvfp4 tensor has three
    // rows of two 64-value blocks at 36 bytes, so 216; a 7 x 3 i8_s tensor has 21 one-byte values
    // and 32 bytes more, so 53.
    size_t nbytes;
};

// i8_s and i2_s carry their 32-byte trailer; the others are whole rows.
const Entry kEntries[] = {
    {"w.nvfp4", GGML_TYPE_NVFP4, 128, 3, 3 * 2 * 36},
    {"w.q1_0", GGML_TYPE_Q1_0, 256, 2, 2 * 2 * 18},
    {"w.i8_s", GGML_TYPE_I8_S, 7, 3, 21 + 32},
    {"w.i2_s", GGML_TYPE_I2_S, 256, 2, 4 * 32 + 32},
    {"w.tq2_1", GGML_TYPE_TQ2_1, 512, 2, 2 * 2 * 68},
};

std::string temp_path(const char* name) { return ::testing::TempDir() + name; }

// Stream buffer iterators do not skip white space, so an index into the result is also an offset
// in the file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Fills a tensor through its type's own conversion, so the trailer holds a real scale.
void fill(ggml_tensor* t, std::mt19937& rng) {
    std::normal_distribution<float> dist(0.0f, 1.5f);
    std::vector<float> x(static_cast<size_t>(ggml_nelements(t)));
    for (float& v : x) {
        v = dist(rng);
    }
    const int64_t n = static_cast<int64_t>(x.size());
    // The two in-band types convert all n values in one call; the others take ne[1] rows of ne[0]
    // values. Each call returns the bytes it wrote, which must come to ggml_nbytes. A fatal ASSERT
    // needs a function returning void, so it can stand here but not in write_all_types.
    if (t->type == GGML_TYPE_I8_S) {
        ASSERT_EQ(ggml_i8_s_from_float(x.data(), t->data, n), ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_I2_S) {
        ASSERT_EQ(ggml_i2_s_from_float(x.data(), t->data, n), ggml_nbytes(t));
    } else {
        ASSERT_EQ(ggml_quantize_chunk(t->type, x.data(), t->data, 0, t->ne[1], t->ne[0], nullptr), ggml_nbytes(t));
    }
}

// The tensors stay in the caller's context, where the round-trip test looks them up again for
// comparison. They are added in the order of kEntries, which the offset check relies on.
std::string write_all_types(GgmlContext& ctx) {
    std::mt19937 rng(99);
    Gguf out(gguf_init_empty());
    for (const Entry& e : kEntries) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), e.type, e.ne0, e.ne1);
        ggml_set_name(t, e.name);
        EXPECT_EQ(ggml_nbytes(t), e.nbytes) << e.name;
        fill(t, rng);
        gguf_add_tensor(out.get(), t);
    }
    const std::string path = temp_path("tensor_types.gguf");
    EXPECT_TRUE(gguf_write_to_file(out.get(), path.c_str(), /*only_meta=*/false));
    return path;
}

TEST(TypesInGguf, EveryTypeRoundTripsWithItsTrailer) {
    auto src = make_context();
    const std::string path = write_all_types(src);

    ggml_context* data_ctx = nullptr;
    gguf_init_params params{};
    // With no_alloc false and a ctx to fill, the reader also creates a ggml context that holds the
    // tensor data.
    params.no_alloc = false;
    params.ctx = &data_ctx;
    Gguf in(gguf_init_from_file(path.c_str(), params));
    ASSERT_NE(in, nullptr);
    GgmlContext data(data_ctx);
    ASSERT_EQ(gguf_get_n_tensors(in.get()), static_cast<int64_t>(std::size(kEntries)));

    const size_t alignment = gguf_get_alignment(in.get());
    // Each tensor starts where the one before it ends, padded to the alignment. At an alignment of
    // 32 the 216 bytes of the first entry would put the second at 224.
    size_t expected_offset = 0;
    for (const Entry& e : kEntries) {
        const int64_t id = gguf_find_tensor(in.get(), e.name);
        ASSERT_GE(id, 0) << e.name;
        EXPECT_EQ(gguf_get_tensor_type(in.get(), id), e.type) << e.name;
        EXPECT_EQ(gguf_get_tensor_size(in.get(), id), e.nbytes) << e.name;
        EXPECT_EQ(gguf_get_tensor_offset(in.get(), id), expected_offset) << e.name;
        expected_offset += GGML_PAD(e.nbytes, alignment);

        const ggml_tensor* original = ggml_get_tensor(src.get(), e.name);
        const ggml_tensor* loaded = ggml_get_tensor(data.get(), e.name);
        ASSERT_NE(loaded, nullptr) << e.name;
        EXPECT_EQ(loaded->type, e.type);
        EXPECT_EQ(loaded->ne[0], e.ne0);
        EXPECT_EQ(loaded->ne[1], e.ne1);
        ASSERT_EQ(ggml_nbytes(loaded), e.nbytes) << e.name;
        EXPECT_EQ(std::memcmp(loaded->data, original->data, e.nbytes), 0) << e.name;
        if (ggml_type_extra_bytes(e.type) > 0) {
            EXPECT_EQ(ggml_get_in_band_scale(loaded), ggml_get_in_band_scale(original)) << e.name;
            // Equal scales alone would also pass if both trailers were zero.
            EXPECT_GT(ggml_get_in_band_scale(loaded), 0.0f) << e.name;
        }
    }
    std::remove(path.c_str());
}

TEST(TypesInGguf, ReaderRejectsTypeIdsFromTheCountOn) {
    auto src = make_context();
    const std::string path = write_all_types(src);
    std::vector<uint8_t> bytes = read_file(path);
    std::remove(path.c_str());

    // tensor info: name (u64 length + bytes), u32 dims, i64 per dim, i32 type
    const std::string name = "w.tq2_1";
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    // From the start of the name, skip its 7 bytes, the 4-byte dimension count and two 8-byte
    // dimensions: the type id lies 27 bytes on. The ASSERT on the value read there confirms the
    // position before anything is overwritten.
    const size_t type_pos = static_cast<size_t>(at - bytes.begin()) + name.size() + 4 + 2 * 8;
    int32_t type = 0;
    std::memcpy(&type, bytes.data() + type_pos, sizeof(type));
    ASSERT_EQ(type, GGML_TYPE_TQ2_1);

    // The count itself is the first id without a type. Both passes patch the same four bytes, so
    // the second replaces the first and the rest of the file stays valid.
    for (int32_t bad : {int32_t{GGML_TYPE_COUNT}, int32_t{GGML_TYPE_COUNT} + 1}) {
        std::memcpy(bytes.data() + type_pos, &bad, sizeof(bad));
        const std::string bad_path = temp_path("tensor_types_bad.gguf");
        write_file(bad_path, bytes);
        gguf_init_params params{};
        // No tensor data is asked for, so the refusal has to come from reading the metadata.
        params.no_alloc = true;
        params.ctx = nullptr;
        EXPECT_EQ(gguf_init_from_file(bad_path.c_str(), params), nullptr) << bad;
        std::remove(bad_path.c_str());
    }
}

}  // namespace
