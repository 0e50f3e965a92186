/*
 * Checks the view that shows one namespace of a packed tensor source under shortened names.
 * packed_source builds an in-memory source with neighbouring names, make_prefixed_tensor_source
 * wraps it, and the tests then follow calls down and back: a local name gains the prefix on the
 * way in, and returned records carry the local name again. Error text shows which layer refused a
 * request.
 */
#include "engine/assets/prefixed_tensor_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/assets/assets_test_support.h"

namespace engine::assets {
namespace {

using assets_test::error_of;
using assets_test::f32_bytes;
using ::testing::ElementsAre;

std::shared_ptr<assets_test::MemoryTensorSource> packed_source() {
    auto source = std::make_shared<assets_test::MemoryTensorSource>();
    source->add("enc/w", "F32", {2}, f32_bytes({1, 2}));
    source->add("enc/sub/b", "F32", {1}, f32_bytes({3}));
    // Shares the letters enc with the namespace but not the separator, so it must stay out of a
    // view on enc.
    source->add("encoder/w", "F32", {1}, f32_bytes({4}));
    source->add("dec/w", "F32", {1}, f32_bytes({5}));
    source->add("flat", "F32", {1}, f32_bytes({6}));
    return source;
}

std::vector<std::string> names_of(const TensorSource& source) {
    std::vector<std::string> names;
    for (const TensorMetadata& record : source.tensors()) {
        names.push_back(record.name);
    }
    return names;
}

TEST(PrefixedTensorSource, ExposesOneNamespaceUnderLocalNames) {
    const TensorSourcePtr source = packed_source();
    // Leading and trailing slashes and backslashes are stripped, so all four spellings mean enc.
    for (const char* prefix : {"enc", "/enc/", "enc\\", "\\enc//"}) {
        const TensorSourcePtr view = make_prefixed_tensor_source(source, prefix);
        EXPECT_THAT(names_of(*view), ElementsAre("sub/b", "w")) << prefix;
        EXPECT_EQ(view->source_path(), source->source_path());
    }
    EXPECT_EQ(make_prefixed_tensor_source(source, ""), source);
    EXPECT_THAT(names_of(*make_prefixed_tensor_source(source, "enc/sub")), ElementsAre("b"));
}

TEST(PrefixedTensorSource, ForwardsUnderTheFullName) {
    const TensorSourcePtr view = make_prefixed_tensor_source(packed_source(), "enc");
    EXPECT_EQ(view->require_metadata("w").name, "w");
    EXPECT_EQ(view->require_tensor_data("w").name, "w");
    EXPECT_THAT(view->require_f32("w", {2}), ElementsAre(1, 2));
    EXPECT_FALSE(view->optional_f32("encoder/w", std::nullopt).has_value());
    // Errors raised beneath name the tensor as the packed source knows it.
    EXPECT_EQ(error_of([&] { view->require_f32("w", {3}); }), "tensor shape mismatch for enc/w");
    // A name the view cannot find is refused by the view itself, with the namespace and the local
    // name.
    EXPECT_EQ(error_of([&] { view->require_metadata("x"); }), "missing tensor in namespace enc: x");

    assets_test::CpuTensors cpu;
    ggml_tensor* f32 = cpu.tensor(GGML_TYPE_F32, {1});
    ggml_tensor* f16 = cpu.tensor(GGML_TYPE_F16, {2});
    cpu.allocate();
    view->set_backend_f32_tensor(f32, "sub/b", {1});
    EXPECT_THAT(core::read_tensor_f32(f32), ElementsAre(3));
    // The stored F32 values are converted on the way; 1 and 2 are exact in half precision, so they
    // can be compared directly.
    view->set_backend_tensor(f16, "w", TensorStorageType::f16, {2});
    EXPECT_THAT(core::read_tensor_f16(f16), ElementsAre(1, 2));
}

TEST(PrefixedTensorSource, Failures) {
    EXPECT_EQ(error_of([] { make_prefixed_tensor_source(nullptr, "enc"); }), "prefixed tensor source requires a source");
    EXPECT_EQ(error_of([] { make_prefixed_tensor_source(packed_source(), "///"); }),
              "packed tensor source prefix is empty");
    EXPECT_EQ(error_of([] { make_prefixed_tensor_source(packed_source(), "/missing/"); }),
              "packed GGUF namespace does not exist: missing");
    // The letters fla begin the name flat, but a namespace has to end at a separator.
    EXPECT_EQ(error_of([] { make_prefixed_tensor_source(packed_source(), "fla"); }),
              "packed GGUF namespace does not exist: fla");
}

}  // namespace
}  // namespace engine::assets
